/*
 * Runs real child processes through serverFork, serverSystem and serverExecute and checks how the
 * connection waiting for each one ends up. A test prepares a waiting connection whose reply
 * already says success, starts a child for it, then collects children until childCount is zero and
 * reads the connection's state and reply. Collection polls childrenExited before calling
 * server_child_cleanup, and a failed child shows as an 'F' reply with a text. runnable_procs and
 * the callback counters are shared by the whole test program, so the fixture clears them before
 * each test.
 */
#include "server/ChildProcesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "database/Packet.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TolvadProtocol;

// The callbacks run in the test process when a child is collected. A count made inside the child
// would be lost, because a forked child changes only its own copy of memory.
int callbacksRun = 0;
// Compared as an address only and not followed, so it may outlive the connection.
Process* lastCallbackProcess = nullptr;

// Returning null means the callback has no failure text of its own. It does not turn a failed
// child into a success: the reply then names the child's status or signal.
const char* countingCallback(cb_param_t* param) {
    ++callbacksRun;
    lastCallbackProcess = param->process;
    return nullptr;
}

const char* throwingCallback(cb_param_t*) { throw std::runtime_error("callback failed"); }

const char* reportingCallback(cb_param_t*) { return "unzip: archive damaged"; }

void quickFunction(void*) {}

// Runs in the child, so errno reaches the server only through the exit status. ENOENT is 2 on
// Linux, which is why a case below expects "status 2".
void failingFunction(void*) { errno = ENOENT; }

class ChildProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        runnable_procs = 0;
        callbacksRun = 0;
        lastCallbackProcess = nullptr;
    }
    void TearDown() override {
        // TearDown also runs after a fatal assertion, when a test may have stopped before
        // collecting its children.
        resetChildProcessesForTests();
        Debug::Logger::getLogger().reset();
    }

    // A connection waiting for its child, with a prepared reply to an
    // archive request.
    std::unique_ptr<Process> waitingConnection() {
        auto process = std::make_unique<Process>();
        process->connId = 77;
        process->state = PROC_WAIT_CHILD;
        process->pendingKind = PendingChild;
        process->pendingData.childState = ChildWaiting;
        // The reply starts as a success of class 'B'. A test that finds 'S' afterwards knows the
        // reply was left alone, and one that finds 'F' knows that collection changed it.
        process->childReply = dbp_returnPacket('A', 'S', 'B', 'A', 0, 0, 0);
        return process;
    }

    // Waits until an ended child can be collected, then collects one.
    void collectOne() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (childrenExited() == 0) {
            // A fatal assertion leaves only this helper, not the test that called it, so callers
            // have to look at HasFatalFailure themselves.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no child ended";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server_child_cleanup();
    }

    void collectAll() {
        while (childCount() > 0) {
            collectOne();
            // Without this return a child that does not end would keep childCount above zero, and
            // the loop would wait out one deadline after another.
            if (HasFatalFailure()) return;
        }
    }

    // Gives an empty text for a missing reply, a reply that is not a failure and a failure without
    // a readable text, so success cases can compare with "".
    static std::string failureText(const Process& process) {
        const dbp_packet* reply = process.childReply;
        if (reply == nullptr || reply->packetType != 'F') {
            return "";
        }
        char* text = nullptr;
        if (!dbp_getStringArgCopy(reply, 0, &text)) {
            return "";
        }
        std::string result = text;
        // The packet function hands out a copy that the caller must release, which is done once
        // the std::string holds the characters.
        Str_Delete_Ex(nullptr, text);
        return result;
    }
};

TEST_F(ChildProcesses, ThreeHundredChildrenWithAtMost256AtATime) {
    constexpr int total = 300;
    std::vector<std::unique_ptr<Process>> connections;
    for (int i = 0; i < total; ++i) {
        connections.push_back(waitingConnection());
    }
    int started = 0;
    bool refusedWhenFull = false;
    // With a limit of 256, the first pass starts 256 children and is refused the 257th. Each later
    // pass collects one child and refills the place until all 300 are started, and the callback
    // count ends the loop.
    while (callbacksRun < total) {
        while (started < total) {
            // A refusal does not advance started, so the same connection is tried again after a
            // collection.
            const char* failure = serverFork(connections[started].get(), countingCallback,
                                             std::make_unique<cb_param_t>(), quickFunction, nullptr);
            if (failure != nullptr) {
                EXPECT_STREQ(failure, "Too many processes");
                EXPECT_EQ(childCount(), MaxChildren);
                refusedWhenFull = true;
                break;
            }
            ++started;
            ASSERT_LE(childCount(), MaxChildren);
        }
        collectOne();
        // If nothing was collected, callbacksRun would not grow and the outer loop would not end.
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_TRUE(refusedWhenFull);
    EXPECT_EQ(childCount(), 0);
    EXPECT_EQ(runnable_procs, total);
    for (const auto& connection : connections) {
        EXPECT_EQ(connection->state, PROC_RUNNING);
        EXPECT_EQ(connection->pendingData.childState, ChildEnded);
        EXPECT_EQ(connection->childReply->packetType, 'S') << failureText(*connection);
    }
}

TEST_F(ChildProcesses, TheCallbackGetsTheWaitingConnection) {
    auto connection = waitingConnection();
    // The parameter is passed without a process, so the pointer the callback sees was filled in by
    // the child handling.
    ASSERT_EQ(serverFork(connection.get(), countingCallback, std::make_unique<cb_param_t>(), quickFunction, nullptr),
              nullptr);
    collectAll();
    EXPECT_EQ(callbacksRun, 1);
    EXPECT_EQ(lastCallbackProcess, connection.get());
}

TEST_F(ChildProcesses, ProgramArgumentsReachTheChildAsGiven) {
    testsupport::TempDir dir;
    const std::string out = dir.file("out");
    auto connection = waitingConnection();
    // The word after the script becomes $0, so "a b  c" is $1, the quoted word $2 and the output
    // path $3. Joining the arguments into one command line and splitting it again would lose the
    // double space and the quotes.
    ChildCommand command({"/bin/sh", "-c", "printf '%s|%s' \"$1\" \"$2\" > \"$3\"", "sh", "a b  c", "\"quoted\"", out});
    ASSERT_EQ(serverSystem(command, connection.get(), nullptr, nullptr), nullptr);
    collectAll();
    EXPECT_EQ(testsupport::TempDir::read(out), "a b  c|\"quoted\"");
    EXPECT_EQ(connection->childReply->packetType, 'S');
}

TEST_F(ChildProcesses, AProgramThatCannotRunFailsAndIsLoggedWithItsSecretMasked) {
    testsupport::TempDir dir;
    const std::string logPath = dir.file("server.log");
    ASSERT_EQ(Debug::Logger::getLogger().start(logPath.c_str(), 1), nullptr);
    auto connection = waitingConnection();
    ChildCommand command;
    // addSecret takes the real argument first and then the text that stands for it in the log.
    command.add("/nonexistent/tolva-zip").add("server").addSecret("4B45,1F2E3D4C5B6A,7001", "4B45,****,7001");
    ASSERT_EQ(serverSystem(command, connection.get(), nullptr, nullptr), nullptr);
    collectAll();

    EXPECT_EQ(failureText(*connection), "child process ended with status 127");
    EXPECT_EQ(connection->state, PROC_RUNNING);
    const std::string log = testsupport::TempDir::read(logPath);
    // The program's path is expected twice although it was added once: as the file to run and as
    // the first argument.
    EXPECT_NE(log.find("(child process) Failed to execute (/nonexistent/tolva-zip /nonexistent/tolva-zip server "
                       "4B45,****,7001)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("1F2E3D4C5B6A"), std::string::npos);
}

TEST_F(ChildProcesses, AChildKilledByASignalIsAFailure) {
    auto withoutCallback = waitingConnection();
    auto withQuietCallback = waitingConnection();
    // $$ is the shell's own process id, so the shell dies by signal 9 and leaves no exit status.
    const ChildCommand command({"/bin/sh", "-c", "kill -9 $$"});
    ASSERT_EQ(serverSystem(command, withoutCallback.get(), nullptr, nullptr), nullptr);
    ASSERT_EQ(serverSystem(command, withQuietCallback.get(), std::make_unique<cb_param_t>(), countingCallback),
              nullptr);
    collectAll();
    EXPECT_EQ(failureText(*withoutCallback), "child process ended by signal 9");
    EXPECT_EQ(failureText(*withQuietCallback), "child process ended by signal 9");
    EXPECT_EQ(callbacksRun, 1);
}

TEST_F(ChildProcesses, FailureTextsOfCallbacksAndStatuses) {
    struct Case {
        const char* name;
        ChildCallback callback;
        ChildFunction function;
        std::vector<std::string> program;
        const char* failure;  // empty: the prepared success reply stays
    };
    // An error number left by a function becomes its system text when there is no callback, while
    // a quiet callback gives the plain status. A program's exit 3 is reported as a status even
    // without a callback. A text returned by the callback replaces both.
    const Case cases[] = {
        {"clean function", nullptr, quickFunction, {}, ""},
        {"function leaving an error number", nullptr, failingFunction, {}, std::strerror(ENOENT)},
        {"function, quiet callback", countingCallback, failingFunction, {}, "child process ended with status 2"},
        {"program exiting 3", nullptr, nullptr, {"/bin/sh", "-c", "exit 3"}, "child process ended with status 3"},
        {"program exiting 0", nullptr, nullptr, {"/bin/sh", "-c", "exit 0"}, ""},
        {"callback's own text", reportingCallback, nullptr, {"/bin/sh", "-c", "exit 1"}, "unzip: archive damaged"},
    };
    for (const Case& c : cases) {
        auto connection = waitingConnection();
        const ChildCommand command(c.program);
        // The command pointer is set in the function cases too, but that command is empty and the
        // function runs.
        ASSERT_EQ(serverExecute(connection.get(), c.callback, std::make_unique<cb_param_t>(), c.function, nullptr,
                                &command),
                  nullptr)
            << c.name;
        // Collecting here comes before the connection is destroyed at the end of the pass, so no
        // child is left pointing to it.
        collectAll();
        EXPECT_EQ(failureText(*connection), c.failure) << c.name;
        EXPECT_EQ(connection->childReply->replyClass, 'B') << c.name;
        EXPECT_EQ(connection->state, PROC_RUNNING) << c.name;
    }
}

TEST_F(ChildProcesses, ACallbackThatThrowsFailsItsReplyAndLaterChildrenAreCollected) {
    auto throwing = waitingConnection();
    auto later = waitingConnection();
    ASSERT_EQ(serverFork(throwing.get(), throwingCallback, nullptr, quickFunction, nullptr), nullptr);
    // No parameter is given, yet countingCallback reads param->process, so the child handling has
    // to supply one.
    ASSERT_EQ(serverFork(later.get(), countingCallback, nullptr, quickFunction, nullptr), nullptr);
    collectAll();
    EXPECT_EQ(childCount(), 0);
    EXPECT_EQ(failureText(*throwing), "child process completion failed");
    EXPECT_EQ(throwing->state, PROC_RUNNING);
    EXPECT_EQ(callbacksRun, 1);
    EXPECT_EQ(later->state, PROC_RUNNING);
    EXPECT_EQ(later->childReply->packetType, 'S');
}

TEST_F(ChildProcesses, AStoppedConnectionIsHaltedAndItsReplyLeftAlone) {
    auto connection = waitingConnection();
    ASSERT_EQ(serverFork(connection.get(), reportingCallback, nullptr, quickFunction, nullptr), nullptr);
    // Set after the start and before collection. The callback's text would make the reply an 'F'
    // if it were used, so the 'S' below shows that it was not.
    connection->pendingData.childState = ChildStopped;
    collectAll();
    EXPECT_EQ(connection->state, PROC_HALTED);
    EXPECT_EQ(connection->childReply->packetType, 'S');
    EXPECT_EQ(runnable_procs, 0);
}

TEST_F(ChildProcesses, AChildWhoseConnectionWentAwayIsCollectedAlone) {
    auto connection = waitingConnection();
    ASSERT_EQ(serverFork(connection.get(), reportingCallback, std::make_unique<cb_param_t>(), failingFunction,
                         nullptr),
              nullptr);
    // Must come before the connection is freed, since collecting the child would otherwise reach a
    // destroyed Process.
    forgetChildConnection(connection.get());
    connection.reset();
    collectAll();
    EXPECT_EQ(childCount(), 0);
    EXPECT_EQ(runnable_procs, 0);
}

TEST_F(ChildProcesses, NothingToRunStartsNothing) {
    auto connection = waitingConnection();
    EXPECT_EQ(serverExecute(connection.get(), nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    const ChildCommand empty;
    EXPECT_EQ(serverSystem(empty, connection.get(), nullptr, nullptr), nullptr);
    // Null is also what a successful start returns, so the child count is what shows that nothing
    // was started.
    EXPECT_EQ(childCount(), 0);
}

std::set<int> openDescriptors(const std::string& directory) {
    std::set<int> descriptors;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return descriptors;
    }
    while (dirent* entry = readdir(listing)) {
        // Skips "." and "..", which atoi would turn into descriptor 0.
        if (entry->d_name[0] != '.') {
            descriptors.insert(std::atoi(entry->d_name));
        }
    }
    closedir(listing);
    return descriptors;
}

// A running child's descriptors stay in the server: the next child does not
// inherit them.
TEST_F(ChildProcesses, ChildrenDoNotInheritTheServersDescriptors) {
    testsupport::TempDir dir;
    const std::set<int> before = openDescriptors("/proc/self/fd");
    auto sleeper = waitingConnection();
    ASSERT_EQ(serverSystem(ChildCommand({"/bin/sh", "-c", "sleep 1"}), sleeper.get(), nullptr, nullptr), nullptr);
    std::set<int> serverOnly;
    for (int fd : openDescriptors("/proc/self/fd")) {
        if (before.count(fd) == 0) serverOnly.insert(fd);
    }
    ASSERT_FALSE(serverOnly.empty());

    const std::string listing = dir.file("fds");
    auto lister = waitingConnection();
    // $$ makes ls list the descriptors of the shell that serverSystem started. The sleeping child
    // should still be running at this point.
    ASSERT_EQ(serverSystem(ChildCommand({"/bin/sh", "-c", "ls /proc/$$/fd > \"$1\"", "sh", listing}), lister.get(),
                           nullptr, nullptr),
              nullptr);
    collectAll();
    std::string inherited = testsupport::TempDir::read(listing);
    for (int fd : serverOnly) {
        // Newlines on both sides match whole lines: descriptor 1 is not found in "12". The one put
        // in front lets the first line match too.
        EXPECT_EQ(("\n" + inherited).find("\n" + std::to_string(fd) + "\n"), std::string::npos)
            << "descriptor " << fd << " inherited: " << inherited;
    }
}

}  // namespace
