// The strict number readers over tables of texts, rounding of reals, hex digit
// pairs and the number-to-text helpers.
#include "general/NumberText.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <string>

namespace {

// The value counts only when valid is true; a refused row holds 0 as a filler and its output is
// never compared.
struct IntegerCase {
    const char* text;
    bool valid;
    int value;
};

TEST(NumberText, StrtointTable) {
    // Null, empty and all-blank texts read as 0, while a sign with no digit behind it is refused.
    // Blanks may stand at either end but not inside, so "- 5" fails. The limit is on the value,
    // not the length: 000000000002147483647 passes, 2147483648 does not.
    const IntegerCase cases[] = {
        {nullptr, true, 0},
        {"", true, 0},
        {" \t\n\v\f\r", true, 0},
        {"0", true, 0},
        {"42", true, 42},
        {"  42  ", true, 42},
        {"\t42\n", true, 42},
        {"+7", true, 7},
        {"-7", true, -7},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT_MIN},
        {"000000000002147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999", false, 0},
        {"21474836470", false, 0},
        {"12a", false, 0},
        {"12 3", false, 0},
        {"1.0", false, 0},
        {"- 5", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-5", false, 0},
        {"0x10", false, 0},
        {"a12", false, 0},
    };
    for (const auto& c : cases) {
        // No valid row expects -1, so a reader that returned true without writing would fail even
        // on the rows that expect 0.
        int value = -1;
        const char* shown = c.text ? c.text : "(null)";
        EXPECT_EQ(strtoint(c.text, &value), c.valid) << '"' << shown << '"';
        if (c.valid) {
            EXPECT_EQ(value, c.value) << '"' << shown << '"';
        }
    }
}

struct RealCase {
    const char* text;
    bool valid;
    double value;
};

TEST(NumberText, StrtorealTable) {
    // The text after the e follows the integer rules of the table above: empty gives exponent 0,
    // "- 3" and "3.0" are refused, and 99999999999 is too large for an int. The part before it is
    // looser than an integer, since a lone "-" or "." reads as 0.
    const RealCase cases[] = {
        {nullptr, true, 0.0},
        {"", true, 0.0},
        {"   ", true, 0.0},
        {"1.5e3", true, 1500.0},
        {"1.5E3", true, 1500.0},
        {"1.5e-3", true, 0.0015},
        {"1.5e+3", true, 1500.0},
        {" 2. ", true, 2.0},
        {".25", true, 0.25},
        {"-0.5", true, -0.5},
        {"+3", true, 3.0},
        {"1.5e", true, 1.5},     // an empty exponent is a valid integer text
        {"1.5e  ", true, 1.5},
        {"1.5e 3", true, 1500.0},  // blanks before the exponent do not drop it
        {"1.5e -3 ", true, 0.0015},
        {"-", true, 0.0},
        {".", true, 0.0},
        {"1e-400", true, 0.0},  // underflow reads as zero
        {"1e400", false, 0.0},  // beyond a double
        {"1.5x", false, 0.0},
        {"1.5 2", false, 0.0},
        {"1..5", false, 0.0},
        {"1.5e3.0", false, 0.0},
        {"1.5e- 3", false, 0.0},
        {"1.5e99999999999", false, 0.0},
        {"inf", false, 0.0},
        {"nan", false, 0.0},
        {"0x1p3", false, 0.0},
        {"1,5", false, 0.0},
    };
    for (const auto& c : cases) {
        double value = -1.0;
        const char* shown = c.text ? c.text : "(null)";
        EXPECT_EQ(strtoreal(c.text, &value), c.valid) << '"' << shown << '"';
        if (c.valid) {
            // This comparison tolerates a few units in the last place, so a value such as 0.0015
            // may be built from mantissa and exponent without matching the literal bit for bit.
            EXPECT_DOUBLE_EQ(value, c.value) << '"' << shown << '"';
        }
    }
}

struct RoundingCase {
    double x;
    int realtoint;
    int nearest;
};

TEST(NumberText, RoundingTable) {
    // Both functions take halves away from zero (2.5 to 3, -2.5 to -3), clamp to the int range and
    // turn NaN into 0. They part only between -1 and 0: for -0.7 realtoint gives 0 and
    // realtointRoundtoNearest gives -1.
    const RoundingCase cases[] = {
        {0.0, 0, 0},
        {2.4, 2, 2},
        {2.5, 3, 3},
        {-2.5, -3, -3},
        {-2.4, -2, -2},
        {0.5, 1, 1},
        {-0.4, 0, 0},
        {-0.5, 0, -1},  // the integer part of -0.5 is not negative
        {-0.7, 0, -1},
        {-1.5, -2, -2},
        {1e12, INT_MAX, INT_MAX},
        {-1e12, INT_MIN, INT_MIN},
        {2147483647.6, INT_MAX, INT_MAX},
        {INFINITY, INT_MAX, INT_MAX},
        {NAN, 0, 0},
    };
    for (const auto& c : cases) {
        // No row expects 99, so an output left unwritten shows up as a mismatch.
        int out = 99;
        realtoint(&out, c.x);
        EXPECT_EQ(out, c.realtoint) << "realtoint " << c.x;
        int nearest = 99;
        EXPECT_EQ(realtointRoundtoNearest(&nearest, c.x), &nearest);
        EXPECT_EQ(nearest, c.nearest) << "realtointRoundtoNearest " << c.x;
    }
    // A null target must be tolerated by both; here the test is simply that the call returns.
    realtoint(nullptr, 1.0);
    EXPECT_EQ(realtointRoundtoNearest(nullptr, 1.0), nullptr);
}

TEST(NumberText, HexDigitPairs) {
    // The first digit is the high one: 4 * 16 + 15 = 79.
    EXPECT_EQ(getHexChar('4', 'f'), 79);
    EXPECT_EQ(getHexChar('F', 'F'), 255);
    EXPECT_EQ(getHexChar('a', '0'), 160);
    EXPECT_EQ(getHexChar('0', '0'), 0);
    // One bad digit in either place makes the whole pair 0, so '1' with 'G' does not give 16. A
    // caller cannot tell this from a genuine "00".
    EXPECT_EQ(getHexChar('g', '0'), 0);
    EXPECT_EQ(getHexChar('1', 'G'), 0);
    EXPECT_EQ(getHexChar('1', '\0'), 0);
}

TEST(NumberText, NumbersToText) {
    // The string forms append, so the "n=" already there must survive both calls.
    std::string text = "n=";
    inttostr(text, -42);
    text += ' ';
    realtostr(text, 1.5);
    EXPECT_EQ(text, "n=-42 1.500000");

    char buffer[RealTextRoom];
    // The buffer forms return the length without the terminator: a sign and ten digits make 11.
    EXPECT_EQ(inttostr(buffer, INT_MIN), 11);
    EXPECT_STREQ(buffer, "-2147483648");
    EXPECT_EQ(realtostr(buffer, -0.25), 9);
    EXPECT_STREQ(buffer, "-0.250000");
    // The largest negative double fills the buffer exactly, with the one remaining place taken by
    // the terminator. A longer number format would need a larger RealTextRoom.
    EXPECT_EQ(realtostr(buffer, -DBL_MAX), RealTextRoom - 1);

    // What the writer gives, the reader takes back.
    double back = 0;
    ASSERT_TRUE(strtoreal(buffer, &back));
    EXPECT_EQ(back, -DBL_MAX);
}

}  // namespace
