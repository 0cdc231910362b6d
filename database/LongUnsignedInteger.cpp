// The 64-bit counter in two words and its hexadecimal text.
#include "database/LongUnsignedInteger.h"

#include "database/DatabaseMessages.h"
#include "general/Assertions.h"

#include <cstdio>

namespace {

// The source name under which the assertion entries of this unit are logged.
const char kAssertionSource[] = "../database/LongUnsignedInteger.cpp";

void reportInvalidText(unsigned line) {
    zek_assert_fn(Internal_InvalidHexStringPassedToLongUnsignedIntegerSet_Mess_EN_PRIVATE, kAssertionSource, line);
}

// Reads one part as scanf reads "%x": leading blanks, a sign and "0x" are
// allowed, reading stops at the first byte that is no hexadecimal digit.
bool readHexPart(const std::string& part, uint32_t& word) {
    // sscanf stores through an unsigned int, and the result is handed over only after a number was
    // found, so word keeps its old value on failure.
    unsigned int value = 0;
    if (std::sscanf(part.c_str(), "%x", &value) != 1) return false;
    word = value;
    return true;
}

}  // namespace

// The result of setBase16 is not passed on: a text of the wrong length leaves the counter at 0,
// just as an empty one does, and only the logged assertion tells them apart.
LongUnsignedInteger::LongUnsignedInteger(const std::string& text) {
    if (!text.empty()) setBase16(text);
}

void LongUnsignedInteger::setValue(uint64_t value) {
    high_ = static_cast<uint32_t>(value >> 32);
    low_ = static_cast<uint32_t>(value);
}

LongUnsignedInteger& LongUnsignedInteger::operator+=(const LongUnsignedInteger& other) {
    // Adding the joined 64-bit values carries from the low word into the high one: high 0, low
    // 0xffffffff plus 1 gives high 1, low 0.
    setValue(value() + other.value());
    return *this;
}

LongUnsignedInteger& LongUnsignedInteger::operator-=(const LongUnsignedInteger& other) {
    // The borrow crosses the words in the same way, and 0 minus 1 wraps to all bits set in both.
    setValue(value() - other.value());
    return *this;
}

LongUnsignedInteger LongUnsignedInteger::operator+(const LongUnsignedInteger& other) const {
    LongUnsignedInteger sum(*this);
    return sum += other;
}

LongUnsignedInteger LongUnsignedInteger::operator-(const LongUnsignedInteger& other) const {
    LongUnsignedInteger difference(*this);
    return difference -= other;
}

// The 1 becomes a counter through the one-word constructor, so the carry is left to operator+=.
LongUnsignedInteger& LongUnsignedInteger::operator++() { return *this += 1; }

LongUnsignedInteger LongUnsignedInteger::operator++(int) {
    LongUnsignedInteger before(*this);
    ++*this;
    return before;
}

LongUnsignedInteger& LongUnsignedInteger::operator>>=(unsigned int bits) {
    // C++ leaves a shift of a 64-bit value by 64 or more undefined, so that case is answered
    // before shifting.
    setValue(bits >= 64 ? 0 : value() >> bits);
    return *this;
}

// Comparing joined values lets the high word decide first: high 1, low 0 is greater than high 0,
// low 0xffffffff.
bool LongUnsignedInteger::operator==(const LongUnsignedInteger& other) const { return value() == other.value(); }
bool LongUnsignedInteger::operator!=(const LongUnsignedInteger& other) const { return value() != other.value(); }
bool LongUnsignedInteger::operator<(const LongUnsignedInteger& other) const { return value() < other.value(); }
bool LongUnsignedInteger::operator>(const LongUnsignedInteger& other) const { return value() > other.value(); }
bool LongUnsignedInteger::operator<=(const LongUnsignedInteger& other) const { return value() <= other.value(); }
bool LongUnsignedInteger::operator>=(const LongUnsignedInteger& other) const { return value() >= other.value(); }

std::string LongUnsignedInteger::getBase16() const {
    char text[maximumBase16Length + 1];
    // The low word must be padded to 8 digits once a high word precedes it: high 1, low 0x2a gives
    // "10000002a", which setBase16 can split again; unpadded it would read "12a".
    if (high_ != 0)
        std::snprintf(text, sizeof text, "%x%.8x", static_cast<unsigned>(high_), static_cast<unsigned>(low_));
    else
        std::snprintf(text, sizeof text, "%.8x", static_cast<unsigned>(low_));
    return text;
}

bool LongUnsignedInteger::setBase16(const std::string& text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(maximumBase16Length)) {
        reportInvalidText(__LINE__);
        return false;
    }
    constexpr std::size_t lowDigits = 8;
    if (text.size() <= lowDigits) {
        // The high word is cleared before the low part is read, so a short text without a number
        // still leaves high at 0 beside the old low word.
        high_ = 0;
        if (readHexPart(text, low_)) return true;
    } else {
        // For the 9 characters of "10000002a" this is 1, so "1" goes to the high word and
        // "0000002a" to the low one.
        std::size_t highDigits = text.size() - lowDigits;
        if (readHexPart(text.substr(0, highDigits), high_) && readHexPart(text.substr(highDigits), low_))
            return true;
    }
    reportInvalidText(__LINE__);
    return false;
}
