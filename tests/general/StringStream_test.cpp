// Building texts: the value kinds, the bad state after a null text, and the
// life of the texts str() gives.
#include "general/StringStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(StringStream, WritesEveryKindOfValue) {
    StringStream stream;
    stream << 'c' << -5 << 7u << -123456789L << std::string("str") << "text" << INT_MIN << UINT_MAX << LONG_MAX;
    EXPECT_STREQ(stream.str(),
                 ("c-57-123456789strtext" + std::to_string(INT_MIN) + std::to_string(UINT_MAX) +
                  std::to_string(LONG_MAX))
                     .c_str());
    EXPECT_FALSE(stream.bad());
}

TEST(StringStream, Manipulators) {
    StringStream stream;
    stream << "line" << std::endl << "ends here" << std::ends << "hidden";
    EXPECT_STREQ(stream.str(), "line\nends here");
}

TEST(StringStream, NullTextStopsFurtherOutput) {
    StringStream stream;
    stream << "kept " << static_cast<const char*>(nullptr) << "lost" << 1 << 'x' << std::endl;
    EXPECT_TRUE(stream.bad());
    EXPECT_STREQ(stream.str(), "kept ");
}

TEST(StringStream, EveryTextGivenStaysValid) {
    StringStream empty;
    EXPECT_STREQ(empty.str(), "");

    StringStream stream;
    stream << "first";
    const char* first = stream.str();
    EXPECT_EQ(stream.str(), first);  // nothing written in between
    // Enough output to move any buffer the stream grows.
    for (int i = 0; i < 1000; ++i) stream << "more text ";
    const char* second = stream.str();
    EXPECT_STREQ(first, "first");
    EXPECT_EQ(std::string(second).size(), 5u + 1000u * 10u);
    EXPECT_EQ(std::string(second).rfind("firstmore text ", 0), 0u);
}

}  // namespace
