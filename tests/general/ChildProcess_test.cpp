// The child-process helper that every exit-status test relies on.
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

using testsupport::runInChild;
using testsupport::runProgram;

TEST(ChildProcess, ReportsExitStatusAndStreams) {
    auto r = runInChild([] {
        std::fputs("to out", stdout);
        std::fputs("to err", stderr);
        std::exit(7);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "to out");
    EXPECT_EQ(r.err, "to err");
}

TEST(ChildProcess, ReportsSignal) {
    auto r = runInChild([] { std::raise(SIGTERM); });
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.signal, SIGTERM);
}

TEST(ChildProcess, RunsProgramWithEnvironmentAndInput) {
    auto r = runProgram("/bin/sh", {"-c", "cat; echo \"$TOLVA_X\" >&2; exit 3"}, {"TOLVA_X=hello"}, "in");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "in");
    EXPECT_EQ(r.err, "hello\n");
}

TEST(ChildProcess, MissingProgramExits127) {
    auto r = runProgram("/nonexistent/program", {});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 127);
}
