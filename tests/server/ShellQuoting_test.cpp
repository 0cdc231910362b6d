/*
 * Checks that text quoted for the POSIX shell has the exact expected form, and that a real /bin/sh
 * turns it back into the original bytes.
 */
#include "server/ShellQuoting.h"

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"

namespace {

using TolvadProtocol::escapeSystemArgUnix;

struct QuotingCase {
    const char* text;
    const char* quoted;
};

TEST(ShellQuoting, QuotesForThePosixShell) {
    // A quote inside the text closes the quoting, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'. Empty text stays empty and gets no quotes.
    const QuotingCase cases[] = {
        {"", ""},
        {"plain", "'plain'"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"a b\tc", "'a b\tc'"},
        {"$HOME `id` \"x\" \\n ; | & *", "'$HOME `id` \"x\" \\n ; | & *'"},
        {"line\nfeed", "'line\nfeed'"},
    };
    for (const QuotingCase& c : cases) {
        EXPECT_EQ(escapeSystemArgUnix(c.text), c.quoted) << c.text;
    }
}

// What the shell makes of a quoted text is the text itself, whatever it holds.
TEST(ShellQuoting, TheShellReadsTheQuotedTextBack) {
    const std::string hostile = "it's $(touch /tmp/never) `x` \"q\" \\ ; *";
    // printf '%s' adds no newline, so the output can be compared byte for byte.
    testsupport::ChildResult result =
        testsupport::runProgram("/bin/sh", {"-c", "printf '%s' " + escapeSystemArgUnix(hostile)});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, hostile);
}

}  // namespace
