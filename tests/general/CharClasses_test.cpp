// Byte classes by the library's own tables, whatever the process locale.
#include "general/CharClasses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the byte class tables and the two function families that read them. The char_ functions
// use a table in force, chosen at the first lookup and then kept for the process, while the zek_
// functions stay with the standard table. Each table has 257 entries, and byte b is found at b +
// 1, so that -1 has an entry of its own. Expected values come from the rows and difference lists
// below.
struct Range {
    int first, last;
    unsigned char bits;
};

// The standard table as published: every byte in exactly one row.
const Range kStandardRows[] = {
    {0x00, 0x08, 0x20}, {0x09, 0x0D, 0x30}, {0x0E, 0x1F, 0x20}, {0x20, 0x20, 0x90}, {0x21, 0x2F, 0xC0},
    {0x30, 0x39, 0x8C}, {0x3A, 0x40, 0xC0}, {0x41, 0x46, 0x89}, {0x47, 0x5A, 0x81}, {0x5B, 0x60, 0xC0},
    {0x61, 0x66, 0x8A}, {0x67, 0x7A, 0x82}, {0x7B, 0x7E, 0xC0}, {0x7F, 0x7F, 0x20}, {0x80, 0x9F, 0x00},
    {0xA0, 0xA0, 0x80}, {0xA1, 0xBF, 0xC0}, {0xC0, 0xD6, 0x81}, {0xD7, 0xD7, 0xC0}, {0xD8, 0xDE, 0x81},
    {0xDF, 0xF6, 0x82}, {0xF7, 0xF7, 0xC0}, {0xF8, 0xFF, 0x82},
};

// Where the Central European table differs from the standard one.
std::vector<int> centralEuropeanDifferences(unsigned char bits) {
    // 0x81 stands for upper-case letters and 0x82 for lower-case ones. The default serves 0xC0,
    // the printable signs, which is the only other value the test passes.
    switch (bits) {
    case 0x81: return {0x8A, 0x8C, 0x8D, 0x8E, 0x8F, 0xA3, 0xA5, 0xAA, 0xAF, 0xBC};
    case 0x82: return {0x9A, 0x9C, 0x9D, 0x9E, 0x9F, 0xB3, 0xB9, 0xBA, 0xBE, 0xBF};
    default:
        return {0x82, 0x84, 0x85, 0x86, 0x87, 0x89, 0x8B, 0x91, 0x92, 0x93,
                0x94, 0x95, 0x96, 0x97, 0x99, 0x9B, 0xFF};
    }
}

struct CharClassesTest : ::testing::Test {
    // Reset on both sides, so a table chosen by an earlier test is not inherited and none is left
    // behind.
    void SetUp() override { char_classes_reset(); }
    void TearDown() override { char_classes_reset(); }
};

struct ClassFunction {
    const char* name;
    int (*inForce)(int);
    int (*standard)(int);
    int mask;
};

// Each mask joins the bits that make up a class: alnum is upper 0x01, lower 0x02 and digit 0x04,
// thus 0x07. Graph adds punct 0x40 but not print 0x80, which the space has as well.
const ClassFunction kFunctions[] = {
    {"alpha", char_isalpha, zek_iswalpha, 0x03},   {"upper", char_isupper, zek_iswupper, 0x01},
    {"lower", char_islower, zek_iswlower, 0x02},   {"digit", char_isdigit, zek_iswdigit, 0x04},
    {"xdigit", char_isxdigit, zek_iswxdigit, 0x08}, {"space", char_isspace, zek_iswspace, 0x10},
    {"punct", char_ispunct, zek_iswpunct, 0x40},   {"alnum", char_isalnum, zek_iswalnum, 0x07},
    {"print", char_isprint, zek_iswprint, 0x80},   {"graph", char_isgraph, zek_iswgraph, 0x47},
    {"cntrl", char_iscntrl, zek_iswcntrl, 0x20},
};

}  // namespace

TEST_F(CharClassesTest, StandardTableMatchesTheIso88591Classes) {
    EXPECT_EQ(_BType_[0], 0);
    // Counts the bytes compared, so a row missing from the list cannot go unnoticed.
    int covered = 0;
    for (const Range& row : kStandardRows) {
        for (int b = row.first; b <= row.last; ++b, ++covered) {
            SCOPED_TRACE(b);
            EXPECT_EQ(_BType_[b + 1], row.bits);
        }
    }
    EXPECT_EQ(covered, 256);
}

TEST_F(CharClassesTest, CentralEuropeanTableDiffersOnlyWhereWindows1250PlacesLettersAndSigns) {
    unsigned char expected[257];
    for (int i = 0; i < 257; ++i) expected[i] = _BType_[i];
    // These six have no class in either table; the standard rows already give 0 for 0x80 to 0x9F.
    for (int b : {0x80, 0x81, 0x83, 0x88, 0x90, 0x98}) expected[b + 1] = 0;
    for (unsigned char bits : {0x81, 0x82, 0xC0})
        for (int b : centralEuropeanDifferences(bits)) expected[b + 1] = bits;
    for (int i = 0; i < 257; ++i) {
        SCOPED_TRACE(i - 1);
        EXPECT_EQ(_BTypeCE_[i], expected[i]);
    }
}

TEST_F(CharClassesTest, FunctionsTestTheirBitsForEveryByte) {
    for (const ClassFunction& f : kFunctions) {
        for (int b = -1; b <= 0xFF; ++b) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(b));
            const int bits = b < 0 ? 0 : _BType_[b + 1];
            // The char_ functions return the masked bits themselves, the zek_ functions 1 or 0.
            // For 'a' with bits 0x8A, alpha gives 2 in the first family and 1 in the second.
            EXPECT_EQ(f.inForce(b), bits & f.mask);
            EXPECT_EQ(f.standard(b), (bits & f.mask) ? 1 : 0);
        }
        // Values that are no byte have no class and are never read past the table.
        for (int outside : {-2, -129, 0x100, 0x141, 1 << 20}) {
            EXPECT_EQ(f.inForce(outside), 0);
            EXPECT_EQ(f.standard(outside), 0);
        }
    }
}

TEST_F(CharClassesTest, NotableBytes) {
    // The table classes 0xE9 as a lower-case letter, yet the case functions convert ASCII letters
    // only and return it unchanged.
    EXPECT_NE(zek_iswlower(0xE9), 0);
    EXPECT_EQ(zek_towupper(0xE9), 0xE9);
    EXPECT_EQ(zek_towlower(0xC9), 0xC9);
    EXPECT_EQ(zek_towupper('q'), 'Q');
    EXPECT_EQ(zek_towlower('Q'), 'q');
    EXPECT_EQ(zek_towlower(-1), -1);
    EXPECT_EQ(zek_towupper(0x1000), 0x1000);
    // Keeps the low seven bits: 0xE9 & 0x7F is 0x69.
    EXPECT_EQ(zek_towascii(0xE9), 0x69);

    // 0xA0 has the print bit alone, so it is neither space nor punctuation.
    EXPECT_NE(char_isprint(0xA0), 0);
    EXPECT_EQ(char_isspace(0xA0), 0);
    EXPECT_EQ(char_ispunct(0xA0), 0);
    EXPECT_EQ(_BType_[0x85 + 1], 0);
    EXPECT_EQ(char_isgraph(' '), 0);
    EXPECT_NE(char_isgraph('!'), 0);

    std::vector<int> spaces;
    for (int b = 0; b <= 0xFF; ++b)
        if (zek_iswspace(b)) spaces.push_back(b);
    EXPECT_EQ(spaces, (std::vector<int>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20}));
}

TEST_F(CharClassesTest, TableInForceIsChosenAtFirstUseAndKept) {
    // Null until the first lookup makes the choice.
    EXPECT_EQ(_BTypeDefault_, nullptr);
    EXPECT_EQ(char_isupper(0x8A), 0);
    EXPECT_EQ(_BTypeDefault_, _BType_);
    system_default_charset = 238;
    EXPECT_EQ(char_isupper(0x8A), 0);  // the choice holds

    char_classes_reset();
    // Has to be set after the reset and before the next lookup, which reads it to pick the table.
    system_default_charset = 238;
    EXPECT_NE(char_isupper(0x8A), 0);
    EXPECT_EQ(_BTypeDefault_, _BTypeCE_);
    // 0xFF is a sign in the Central European table but a lower-case letter in the standard one, so
    // it tells the families apart.
    EXPECT_NE(char_ispunct(0xFF), 0);
    EXPECT_EQ(zek_iswpunct(0xFF), 0);  // the zek_ family keeps the standard table
    EXPECT_EQ(zek_iswupper(0x8A), 0);
}
