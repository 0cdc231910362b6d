// The owned copy of a text.
#include "general/ZekString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

// Builds ZekString objects from a char array, a std::string, a null pointer and a moved object,
// and reads the text back.
TEST(ZekString, HoldsItsOwnCopy) {
    char text[] = "scoped text";
    ZekString fromText(text);
    std::string source = "from a string";
    ZekString fromString(source);
    // Changing both sources afterwards would show up in an object that still pointed at them.
    text[0] = 'X';
    source[0] = 'X';
    EXPECT_STREQ(fromText.c_str(), "scoped text");
    EXPECT_NE(fromText.c_str(), text);
    EXPECT_STREQ(static_cast<const char*>(fromString), "from a string");
    EXPECT_EQ(fromText.size(), std::strlen("scoped text"));
}

TEST(ZekString, NullAndEmptyTexts) {
    // A null text reads as an empty string of size 0.
    ZekString null(static_cast<const char*>(nullptr));
    ZekString empty("");
    EXPECT_STREQ(null.c_str(), "");
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(null.size(), 0u);
}

TEST(ZekString, MovedCopyKeepsTheText) {
    ZekString original(std::string("moved"));
    const char* text = original.c_str();
    ZekString moved(std::move(original));
    // The same address proves that the buffer was handed over, not copied.
    EXPECT_EQ(moved.c_str(), text);
    EXPECT_STREQ(moved.c_str(), "moved");
}

}  // namespace
