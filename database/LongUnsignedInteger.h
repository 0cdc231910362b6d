#pragma once
// LongUnsignedInteger: a 64-bit unsigned counter kept in two 32-bit words
// (value = high * 2^32 + low), with a hexadecimal text form. Arithmetic is
// modulo 2^64. It is polymorphic only through its destructor, so that types
// such as a directory version can derive from it.
#include <cstdint>
#include <string>

class LongUnsignedInteger {
public:
    // The longest hexadecimal text setBase16 accepts.
    static constexpr int maximumBase16Length = 16;

    LongUnsignedInteger() = default;
    LongUnsignedInteger(uint32_t low) : low_(low) {}
    LongUnsignedInteger(uint32_t high, uint32_t low) : high_(high), low_(low) {}
    // 0, then setBase16(text) when the text is not empty.
    explicit LongUnsignedInteger(const std::string& text);
    virtual ~LongUnsignedInteger() = default;
    LongUnsignedInteger(const LongUnsignedInteger&) = default;
    LongUnsignedInteger& operator=(const LongUnsignedInteger&) = default;

    uint32_t MSInteger() const { return high_; }
    uint32_t LSInteger() const { return low_; }

    LongUnsignedInteger& operator+=(const LongUnsignedInteger& other);
    LongUnsignedInteger& operator-=(const LongUnsignedInteger& other);
    LongUnsignedInteger operator+(const LongUnsignedInteger& other) const;
    LongUnsignedInteger operator-(const LongUnsignedInteger& other) const;
    LongUnsignedInteger& operator++();
    LongUnsignedInteger operator++(int);
    // A shift by 64 or more bits gives 0.
    LongUnsignedInteger& operator>>=(unsigned int bits);

    bool operator==(const LongUnsignedInteger& other) const;
    bool operator!=(const LongUnsignedInteger& other) const;
    bool operator<(const LongUnsignedInteger& other) const;
    bool operator>(const LongUnsignedInteger& other) const;
    bool operator<=(const LongUnsignedInteger& other) const;
    bool operator>=(const LongUnsignedInteger& other) const;

    // The high word as "%x" when it is not 0, then the low word as "%.8x":
    // 0 is "00000000", 2^32 is "100000000".
    std::string getBase16() const;
    // Parses up to 16 hexadecimal characters: the last 8 into the low word,
    // the ones before into the high word (0 when there are none), each part
    // read as scanf reads "%x". An empty or too long text, or a part without
    // a number, logs an assertion and gives false; the value is unchanged for
    // a text of the wrong length, and a part read before the failing one keeps
    // its new value.
    bool setBase16(const std::string& text);

private:
    uint64_t value() const { return (uint64_t{high_} << 32) | low_; }
    void setValue(uint64_t value);

    uint32_t high_ = 0;
    uint32_t low_ = 0;
};
