// Product versions: the accepted forms, what an invalid text leaves, and the
// ordering by the four numbers alone.
#include "general/ProductVersionID.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using Numbers = std::array<int32_t, 4>;

// Gathering the numbers in one array lets a single comparison cover all four.
Numbers numbersOf(const ProductVersionID& id) {
    return {id.getMajor(), id.getMinor(), id.getRelease(), id.getPatch()};
}

TEST(ProductVersionID, ValidTextsKeepTheirText) {
    struct Case {
        const char* text;
        Numbers numbers;
    };
    // Two to four numbers are accepted and those not given become 0. Each may carry leading
    // blanks, a sign or leading zeros, so " 9.+7" reads as 9 and 7, yet getString returns the text
    // exactly as given.
    for (const Case& c : {Case{"9.7", {9, 7, 0, 0}}, Case{"9.7.2", {9, 7, 2, 0}}, Case{"9.7.2.7", {9, 7, 2, 7}},
                          Case{"10.07.0.1", {10, 7, 0, 1}}, Case{" 9.+7", {9, 7, 0, 0}},
                          Case{"-1.2", {-1, 2, 0, 0}}, Case{"2147483647.0", {2147483647, 0, 0, 0}}}) {
        ProductVersionID id{std::string(c.text)};
        EXPECT_TRUE(id.isValid()) << c.text;
        EXPECT_TRUE(ProductVersionID::validString(c.text)) << c.text;
        EXPECT_EQ(numbersOf(id), c.numbers) << c.text;
        EXPECT_EQ(id.getString(), c.text);
    }
}

TEST(ProductVersionID, InvalidTexts) {
    // Refused are a single number, a fifth one, an empty field at any place, trailing letters and
    // a number one past the int range.
    for (const char* text : {"", "9", "9.7.2.7.1", "9..7", "9.x", "9.7.", ".7", "x.7", "9.7.2.7.", "9.2147483648",
                             "9,7", "9.7a"}) {
        EXPECT_FALSE(ProductVersionID{std::string(text)}.isValid()) << text;
        EXPECT_FALSE(ProductVersionID::validString(text)) << text;
    }
}

TEST(ProductVersionID, AFailedParseKeepsTheNumbersReadAndTheOldText) {
    ProductVersionID id(1, 2, 3, 4);
    EXPECT_FALSE(id.setString("8.x.5"));
    EXPECT_FALSE(id.isValid());
    // Numbers are stored as they are read: 8 replaces 1, then x stops the parse, so 2, 3 and 4
    // remain and the 5 is never reached. Until the next valid text, the numbers and getString
    // disagree.
    EXPECT_EQ(numbersOf(id), (Numbers{8, 2, 3, 4}));
    EXPECT_EQ(id.getString(), "1.2.3.4");

    // A valid text after an invalid one fills in the missing numbers.
    EXPECT_TRUE(id.setString("5.6"));
    // The 3 and 4 from the constructor are cleared to 0, not carried over into the shorter
    // version.
    EXPECT_EQ(numbersOf(id), (Numbers{5, 6, 0, 0}));
    EXPECT_EQ(id.getString(), "5.6");
}

TEST(ProductVersionID, ConstructedForms) {
    ProductVersionID none;
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.getString(), "");
    EXPECT_EQ(numbersOf(none), (Numbers{0, 0, 0, 0}));

    ProductVersionID built(9, 7, 2, 7);
    EXPECT_TRUE(built.isValid());
    EXPECT_EQ(built.getString(), "9.7.2.7");
    // The text is built from all four numbers, zeros included, so this form never yields a short
    // text such as "9.7".
    EXPECT_EQ(ProductVersionID(-1, 0, 10, 2147483647).getString(), "-1.0.10.2147483647");
}

TEST(ProductVersionID, OrderedByTheFourNumbers) {
    auto v = [](const char* text) { return ProductVersionID{std::string(text)}; };
    // Fields compare as numbers: 2 is below 10, though as text "10" would sort before "2".
    EXPECT_LT(v("9.7.2.7"), v("9.7.10.0"));
    EXPECT_GT(v("9.8.0.0"), v("9.7.99.99"));
    // Equal ids may still differ in getString, so equality does not mean the same text.
    EXPECT_EQ(v("9.7"), v("9.7.0.0"));
    EXPECT_LE(v("9.7"), v("9.7.0.0"));
    EXPECT_GE(v("9.7"), v("9.7.0.0"));
    EXPECT_FALSE(v("9.7") != v("9.7.0.0"));
    EXPECT_FALSE(v("9.7") < v("9.7.0.0"));
    EXPECT_FALSE(v("9.7") > v("9.7.0.0"));
    EXPECT_NE(v("9.7.2.7"), v("9.7.2.8"));
    EXPECT_LT(v("9.7.2.7"), v("9.7.2.8"));
    EXPECT_LE(v("9.7.2.7"), v("9.7.2.8"));
    EXPECT_FALSE(v("9.7.2.8") <= v("9.7.2.7"));
    EXPECT_FALSE(v("9.7.2.7") >= v("9.7.2.8"));
    // An earlier field decides alone: 8 is below 9 whatever follows.
    EXPECT_LT(v("8.99.99.99"), v("9.0"));
    // Validity plays no part: an invalid id compares by its numbers.
    EXPECT_EQ(ProductVersionID(), v("0.0"));
}

}  // namespace
