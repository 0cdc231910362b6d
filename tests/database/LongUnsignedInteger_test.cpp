// The 64-bit counter in two words: arithmetic across the word boundary and
// at the ends of the range, shifts, ordering, and the hexadecimal text form
// with its assertion entries for texts that do not parse.
#include "database/LongUnsignedInteger.h"

#include "tests/support/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using testing::HasSubstr;

namespace {

// The largest value of one word; adding 1 to it carries into the high word.
constexpr uint32_t kAll = 0xffffffffu;

::testing::AssertionResult hasWords(const LongUnsignedInteger& value, uint32_t high, uint32_t low) {
    // Compares the two words directly, so the arithmetic tests do not depend on the class's own
    // comparison operators.
    if (value.MSInteger() == high && value.LSInteger() == low) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hex << "got " << value.MSInteger() << ":" << value.LSInteger()
                                         << ", expected " << high << ":" << low;
}

// Results wrap modulo 2 to the 64th: 0 - 1 gives all ones and the largest value + 1 gives 0.
TEST(LongUnsignedIntegerArithmetic, CarryAndBorrowPassBetweenTheWords) {
    EXPECT_TRUE(hasWords(LongUnsignedInteger(0, kAll) + 1, 1, 0));
    EXPECT_TRUE(hasWords(LongUnsignedInteger(0) - 1, kAll, kAll));
    EXPECT_TRUE(hasWords(LongUnsignedInteger(1, 0) - 1, 0, kAll));
    EXPECT_TRUE(hasWords(LongUnsignedInteger(kAll, kAll) + 1, 0, 0));
    // The low words add up to exactly 2 to the 32nd, leaving 0 and a carry, so the high word is 2
    // + 3 + 1 = 6.
    EXPECT_TRUE(hasWords(LongUnsignedInteger(2, 0x80000000u) + LongUnsignedInteger(3, 0x80000000u), 6, 0));
    EXPECT_TRUE(hasWords(LongUnsignedInteger(2, 0) - LongUnsignedInteger(0, 1), 1, kAll));
    // 5 - 6 borrows and leaves ffffffff below; above, 0 - 1 - 1 gives fffffffe.
    EXPECT_TRUE(hasWords(LongUnsignedInteger(0, 5) - LongUnsignedInteger(1, 6), kAll - 1, kAll));

    LongUnsignedInteger value(7, 8);
    // 8 + ffffffff leaves 7 and a carry, so the high word becomes 7 + 1 + 1 = 9.
    value += LongUnsignedInteger(1, kAll);
    EXPECT_TRUE(hasWords(value, 9, 7));
    value -= LongUnsignedInteger(9, 8);
    EXPECT_TRUE(hasWords(value, kAll, kAll));
}

TEST(LongUnsignedIntegerArithmetic, IncrementPrefixAndPostfix) {
    LongUnsignedInteger value(0, kAll);
    // The postfix form returns the value from before the step, while the carry into the high word
    // shows in value itself.
    LongUnsignedInteger before = value++;
    EXPECT_TRUE(hasWords(before, 0, kAll));
    EXPECT_TRUE(hasWords(value, 1, 0));
    EXPECT_TRUE(hasWords(++value, 1, 1));
    EXPECT_TRUE(hasWords(value, 1, 1));
}

TEST(LongUnsignedIntegerArithmetic, ShiftRight) {
    struct Case {
        unsigned bits;
        uint32_t high, low;
    };
    // A shift by 4 moves the last digit of the high word, 8, to the front of the low word. 36 is a
    // full word plus one digit. C++ leaves shifting a built-in integer by its width or more
    // undefined, so 64 and 100 check that the class gives 0 of its own accord.
    const Case cases[] = {
        {0, 0x12345678u, 0x9abcdef0u}, {4, 0x01234567u, 0x89abcdefu}, {32, 0, 0x12345678u},
        {36, 0, 0x01234567u},          {63, 0, 0},                    {64, 0, 0},
        {100, 0, 0},
    };
    for (const Case& c : cases) {
        LongUnsignedInteger value(0x12345678u, 0x9abcdef0u);
        value >>= c.bits;
        EXPECT_TRUE(hasWords(value, c.high, c.low)) << c.bits;
    }
    // 63 is the largest shift that can leave anything: it brings the top bit down to the lowest
    // place.
    LongUnsignedInteger top(0x80000000u, 0);
    top >>= 63;
    EXPECT_TRUE(hasWords(top, 0, 1));
}

TEST(LongUnsignedIntegerOrdering, HighWordFirstThenLowWord) {
    // Must stay strictly ascending, because the loops take the order of the indexes as the
    // expected answer. Values with the top bit of a word set would sort wrongly if a word were
    // compared as signed.
    const LongUnsignedInteger ascending[] = {
        {0, 0}, {0, 1}, {0, 0x80000000u}, {0, kAll}, {1, 0}, {1, kAll}, {0x80000000u, 0}, {kAll, kAll},
    };
    const int count = sizeof ascending / sizeof ascending[0];
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < count; ++j) {
            const LongUnsignedInteger& a = ascending[i];
            const LongUnsignedInteger& b = ascending[j];
            EXPECT_EQ(a == b, i == j) << i << " " << j;
            EXPECT_EQ(a != b, i != j) << i << " " << j;
            EXPECT_EQ(a < b, i < j) << i << " " << j;
            EXPECT_EQ(a > b, i > j) << i << " " << j;
            EXPECT_EQ(a <= b, i <= j) << i << " " << j;
            EXPECT_EQ(a >= b, i >= j) << i << " " << j;
        }
    }
}

TEST(LongUnsignedIntegerText, HexadecimalForms) {
    struct Case {
        uint32_t high, low;
        const char* text;
    };
    // The low word is padded to eight digits, while the high word appears only when it is not zero
    // and without padding: abc and def give abc00000def.
    const Case cases[] = {
        {0, 0, "00000000"},
        {0, 1, "00000001"},
        {0, 255, "000000ff"},
        {0, kAll, "ffffffff"},
        {1, 0, "100000000"},
        {0xabc, 0xdef, "abc00000def"},
        {kAll, kAll, "ffffffffffffffff"},
    };
    for (const Case& c : cases) {
        LongUnsignedInteger value(c.high, c.low);
        EXPECT_EQ(value.getBase16(), c.text);
        LongUnsignedInteger parsed;
        EXPECT_TRUE(parsed.setBase16(c.text)) << c.text;
        EXPECT_EQ(parsed, value) << c.text;
        EXPECT_EQ(LongUnsignedInteger(std::string(c.text)), value) << c.text;
    }
}

TEST(LongUnsignedIntegerText, PartsAreReadAsScanfReadsHex) {
    struct Case {
        const char* text;
        uint32_t high, low;
    };
    // The last eight characters form the low word and whatever precedes them the high word, so
    // "0x100000005" splits into "0x1" and "00000005". A part ends at its first character that is
    // not a hex digit, and a minus sign wraps the value, so "-1" gives ffffffff.
    const Case cases[] = {
        {"ff", 0, 255},
        {"FF", 0, 255},
        {"0x1f", 0, 0x1f},
        {" 12", 0, 0x12},
        {"12zz", 0, 0x12},
        {"-1", 0, kAll},
        {"1 00000002", 1, 2},
        {"0x100000005", 1, 5},
        {"00000000ffffffff", 0, kAll},
    };
    for (const Case& c : cases) {
        // Starts from 7:7 so that a high word of 0 must have been stored by the call.
        LongUnsignedInteger value(7, 7);
        EXPECT_TRUE(value.setBase16(c.text)) << c.text;
        EXPECT_TRUE(hasWords(value, c.high, c.low)) << c.text;
    }
    EXPECT_EQ(LongUnsignedInteger::maximumBase16Length, 16);
}

TEST(LongUnsignedIntegerText, TextsThatDoNotParse) {
    struct Case {
        const char* text;
        uint32_t high, low;  // the value afterwards, starting from 7:7
    };
    // The high word is stored before the low word is read. So "1zzzzzzzz" leaves 1:7, whereas
    // "zz00000001" fails at the high word and changes nothing.
    const Case cases[] = {
        {"", 7, 7},
        {"10000000000000000", 7, 7},  // 17 characters
        {"zz", 0, 7},                 // the high word was already set to 0
        {"zz00000001", 7, 7},
        {"1zzzzzzzz", 1, 7},
    };
    for (const Case& c : cases) {
        // A failed parse writes an assertion entry to the error output, so it runs in a child
        // process whose output can be captured. The value is printed because the parent cannot see
        // the child's variables.
        testsupport::ChildResult result = testsupport::runInChild([&c] {
            LongUnsignedInteger value(7, 7);
            bool parsed = value.setBase16(c.text);
            std::printf("%d %x %x", parsed, value.MSInteger(), value.LSInteger());
        });
        EXPECT_TRUE(result.exited) << c.text;
        char expected[64];
        // The leading 0 is the false that setBase16 returned.
        std::snprintf(expected, sizeof expected, "0 %x %x", c.high, c.low);
        EXPECT_EQ(result.out, expected) << c.text;
        EXPECT_THAT(result.err, HasSubstr("ASSERTION FAILED, Line ")) << c.text;
        // Checked apart from the start of the entry so that the line number between them may
        // change.
        EXPECT_THAT(result.err,
                    HasSubstr(", ../database/LongUnsignedInteger.cpp: "
                              "Invalid hexString passed to LongUnsignedInteger::set()\n"))
            << c.text;
    }
}

TEST(LongUnsignedIntegerText, EmptyTextConstructsZeroWithoutAssertion) {
    testsupport::ChildResult result = testsupport::runInChild([] {
        // The braces matter: with parentheses this would declare a function. Unlike setBase16, the
        // constructor accepts an empty text without an entry.
        LongUnsignedInteger value{std::string()};
        std::printf("%s", value.getBase16().c_str());
    });
    EXPECT_EQ(result.out, "00000000");
    EXPECT_EQ(result.err, "");
}

}  // namespace
