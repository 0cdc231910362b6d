/*
 * Checks single Process objects outside the process table: their defaults, options, log
 * description, reconnect wait, deferred commit and temporary directories. The fixture freezes the
 * server's clock, so deadlines and the remaining time in descriptions come out exact. The objects
 * are locals, so what they still hold is released at the end of their scope; the test of temporary
 * directories relies on that.
 */
#include "server/Process.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TolvadProtocol;
using testsupport::TempDir;

constexpr int64_t Now = 1800000000;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerTime::setTimeSource([] { return Now; });
    }
    void TearDown() override {
        ServerTime::reset();
        Debug::Logger::getLogger().reset();
    }
};

TEST_F(ProcessTest, StateNames) {
    EXPECT_STREQ(procStateName(PROC_INITIALIZING), "PROC_INITIALIZING");
    EXPECT_STREQ(procStateName(PROC_WAIT_RECONNECT), "PROC_WAIT_RECONNECT");
    EXPECT_STREQ(procStateName(PROC_SHUTDOWN), "PROC_SHUTDOWN");
    // A number outside the known states gives a fixed text, so any value can be logged.
    EXPECT_STREQ(procStateName(9), "UNKNOWN");
    EXPECT_STREQ(procStateName(-1), "UNKNOWN");
}

TEST_F(ProcessTest, ANewConnectionHasNoIdAndMustAnswerItsChallenge) {
    Process process;
    EXPECT_EQ(process.connId, -1);
    EXPECT_EQ(process.state, PROC_INITIALIZING);
    EXPECT_EQ(process.challengePending, 1);
    EXPECT_EQ(process.challengeRequired, 0);
    EXPECT_EQ(process.interopMode, -1);
    EXPECT_EQ(process.challenge[0], '\0');
}

TEST_F(ProcessTest, OptionsOfOneConnection) {
    Process process;
    Process other;
    // Filled beforehand to show that a failed lookup clears the output instead of leaving the old
    // text.
    std::string value = "left over";
    EXPECT_STREQ(process.getOptionValue("ReceiveBroadcastMessages", value), "No such option");
    EXPECT_EQ(value, "");

    process.setOptionValue("ReceiveBroadcastMessages", "True");
    process.setOptionValue("Empty", "");
    EXPECT_EQ(process.getOptionValue("ReceiveBroadcastMessages", value), nullptr);
    EXPECT_EQ(value, "True");
    // An option set to the empty string is found, while one that was never set is not. The output
    // is empty in both cases, so callers must go by the result.
    EXPECT_EQ(process.getOptionValue("Empty", value), nullptr);
    EXPECT_EQ(value, "");
    // Option names are compared with their case.
    EXPECT_STREQ(process.getOptionValue("receivebroadcastmessages", value), "No such option");
    EXPECT_STREQ(other.getOptionValue("ReceiveBroadcastMessages", value), "No such option");

    EXPECT_EQ(process.deleteOptionValue("Empty"), nullptr);
    EXPECT_STREQ(process.deleteOptionValue("Empty"), "No such option");
}

TEST_F(ProcessTest, DescriptionWithoutAStreamEscapesClientText) {
    Process process;
    process.connId = 42;
    // The line break comes out as the four characters \x0A, so a name chosen by the client cannot
    // begin a log line of its own.
    process.user = Str_Save_Ex(nullptr, "eve\nFAKE LOG LINE");
    EXPECT_EQ(process.getLogDescription(),
              "eve\\x0AFAKE LOG LINE@void, void, connId:42, PROC_INITIALIZING, exp:-1, no stream info.");
}

TEST_F(ProcessTest, TheReconnectWaitDropsTheStreamAndRearmsTheChallenge) {
    Process process;
    // A listening socket is enough here, since the test only needs a stream that the process owns
    // and can drop.
    IPC* listener = nullptr;
    ASSERT_EQ(ipcServerSocket(nullptr, 0, &listener, true), nullptr);
    process.stream = listener;
    process.connId = 7;
    process.challengeRequired = 1;
    process.challengePending = 0;
    std::strcpy(process.challenge, "OLD");

    process.setReconnectState("test", 60);
    EXPECT_EQ(process.stream, nullptr);
    EXPECT_EQ(process.state, PROC_WAIT_RECONNECT);
    // The deadline is kept as an absolute time, 1800000060 here, while the description shows the
    // 60 seconds that remain.
    EXPECT_EQ(process.reconnectDeadline, Now + 60);
    EXPECT_EQ(process.challengePending, 1);
    ASSERT_EQ(std::strlen(process.challenge), 64u);
    for (const char* c = process.challenge; *c; ++c) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(*c)) || (*c >= 'A' && *c <= 'F')) << process.challenge;
    }
    EXPECT_NE(process.getLogDescription().find("PROC_WAIT_RECONNECT, exp:60, no stream info."), std::string::npos);

    // A connection that does not require a challenge gets none when it starts to wait.
    Process plain;
    plain.challengePending = 0;
    plain.setReconnectState("test", 5);
    EXPECT_EQ(plain.challengePending, 0);
    EXPECT_EQ(plain.challenge[0], '\0');
}

TEST_F(ProcessTest, ASecondDeferredCommitDiscardsTheLockName) {
    TempDir dir;
    ASSERT_EQ(Debug::Logger::getLogger().start(dir.file("log").c_str(), 1), nullptr);
    Process process;
    process.connId = 3;
    SetDeferredCloseCache(&process, 1, "<first/>");
    // The name is copied: the pointer kept in the pending data differs from this array, so the
    // caller's buffer need not outlive the call.
    char name[] = "/data/x.lck";
    SetDeferredCacheLockfile(&process, name);
    EXPECT_STREQ(process.pendingData.lockName, "/data/x.lck");
    EXPECT_NE(process.pendingData.lockName, name);

    // The second commit replaces the pending data as a whole. The lock name survives only in the
    // log line checked below.
    SetDeferredCloseCache(&process, 0, nullptr);
    EXPECT_EQ(process.pendingKind, PendingCacheCommit);
    EXPECT_EQ(process.pendingData.commitFlag, 0u);
    EXPECT_EQ(process.pendingData.lockName, nullptr);
    EXPECT_EQ(process.pendingData.notification, nullptr);
    EXPECT_NE(TempDir::read(dir.file("log")).find("Lock name discarded (/data/x.lck): Connection 3"),
              std::string::npos);
}

TEST_F(ProcessTest, TemporaryDirectories) {
    TempDir dir;
    const std::string kept = dir.file("kept");
    const std::string removed = dir.file("removed");
    {
        // The inner scope ends the process, so the effect of its destructor can be checked after
        // it.
        Process process;
        EXPECT_STREQ(Process::deleteDirectory(nullptr), "No directory");
        // A directory that is not there counts as deleted; only a null path is an error.
        EXPECT_EQ(Process::deleteDirectory(dir.file("missing").c_str()), nullptr);

        for (const std::string& path : {kept, removed}) {
            // TempDir::write gets the path relative to its directory, so the base path and the
            // slash after it are cut off.
            dir.write(path.substr(dir.path().size() + 1) + "/inner/file", "x");
            process.addTmpDir(path.c_str());
        }
        process.addTmpDir(kept.c_str());  // listed once
        // Removal deletes the directory at once, contents included, and leaves the other listed
        // one alone.
        EXPECT_EQ(process.removeTmpDir(removed.c_str()), nullptr);
        struct stat info {};
        EXPECT_NE(stat(removed.c_str(), &info), 0);
        EXPECT_EQ(stat(kept.c_str(), &info), 0);
    }
    // The connection's end deletes what is still listed.
    struct stat info {};
    EXPECT_NE(stat(kept.c_str(), &info), 0);
}

}  // namespace
