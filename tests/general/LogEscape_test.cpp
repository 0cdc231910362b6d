// Client-chosen text in the log: control bytes cannot start a line.
#include "general/LogEscape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks that control bytes come out as a backslash, x and two uppercase hex digits, while
// printable and high bytes pass unchanged.
TEST(LogEscape, ControlBytesBecomeHexAndOthersStay) {
    struct Case {
        std::string text;
        const char* escaped;
    };
    const Case cases[] = {
        {"alice@host-1", "alice@host-1"},
        {"bob\n12/31/99 00:00:00 (PID 1): forged", "bob\\x0A12/31/99 00:00:00 (PID 1): forged"},
        {"a\rb\tc\x1b[0m\x7f", "a\\x0Db\\x09c\\x1B[0m\\x7F"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"caf\xc3\xa9 \\x0A", "caf\xc3\xa9 \\x0A"},
        {"", ""},
    };
    // The size is passed because a text may contain a zero byte: "nul\0byte" has 8 characters.
    for (const Case& c : cases) EXPECT_EQ(logEscape(c.text.data(), c.text.size()), c.escaped);
    EXPECT_EQ(logEscape("line\nfeed"), "line\\x0Afeed");
    EXPECT_EQ(logEscape(nullptr), "(null)");
}

}  // namespace
