// Failed assertions are logged and the program goes on.
#include "general/Assertions.h"

#include "tests/support/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

using testing::EndsWith;

namespace {

// The calls run in a child process, so its output and exit status can be checked. "went on" and
// status 0 show that neither call ended the program, and a null message is logged with a fixed
// text in its place.
TEST(Assertions, LoggedWithLineSourceAndMessage) {
    testsupport::ChildResult result = testsupport::runInChild([] {
        zek_assert_fn("counter out of range", "../general/Counter.cpp", 42);
        zek_assert_fn(nullptr, "../general/Other.cpp", 7);
        std::fputs("went on", stdout);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "went on");
    EXPECT_THAT(result.err, testing::HasSubstr("ASSERTION FAILED, Line 42, ../general/Counter.cpp: counter out of range\n"));
    EXPECT_THAT(result.err, EndsWith("ASSERTION FAILED, Line 7, ../general/Other.cpp: No information available.\n"));
}

}  // namespace
