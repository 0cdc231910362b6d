// The child-process helper that every exit-status test relies on.
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

using testsupport::runInChild;
using testsupport::runProgram;

// Checks that runInChild and runProgram report how a child ended, by exit status or by signal, and
// what it wrote to each stream. The first runs a callable in a child process, the second a program
// with arguments, environment and input. The remaining tests cover the limits set for the child
// and the effects on the test process itself.
TEST(ChildProcess, ReportsExitStatusAndStreams) {
    auto r = runInChild([] {
        // Neither text ends in a newline or is flushed by hand; std::exit flushes stdout.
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
    // cat copies the input to stdout and echo sends the variable to stderr, so one run covers
    // input, environment, both streams and the status.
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

TEST(ChildProcess, CoreFilesAreOffInTheChild) {
    auto r = runInChild([] {
        rlimit limit{};
        getrlimit(RLIMIT_CORE, &limit);
        std::printf("%llu %llu", static_cast<unsigned long long>(limit.rlim_cur),
                    static_cast<unsigned long long>(limit.rlim_max));
    });
    EXPECT_EQ(r.out, "0 0");
    auto p = runProgram("/bin/sh", {"-c", "ulimit -c"});
    EXPECT_EQ(p.out, "0\n");
}

TEST(ChildProcess, ThrowingBodyEndsTheChildLikeAnUncaughtException) {
    auto r = runInChild([] { throw std::runtime_error("thrown in the child"); });
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_NE(r.err.find("thrown in the child"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[ RUN"), std::string::npos) << "the child ran further tests";
}

TEST(ChildProcess, InputTheProgramNeverReadsDoesNotEndTheTestProcess) {
    // One mebibyte is more than a pipe holds by default on Linux, so the writer is still writing
    // when the program ends.
    auto r = runProgram("/bin/true", {}, {}, std::string(1 << 20, 'x'));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    sigset_t blocked;
    // With a null set this only reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    EXPECT_FALSE(sigismember(&blocked, SIGPIPE)) << "the signal mask is not restored";
}
