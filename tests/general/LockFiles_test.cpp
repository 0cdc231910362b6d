// Lock files between processes: waiting, the bounded retries after failures
// (a real deadlock the kernel refuses, with the pause injected), and the
// pause that sleeps on through signals.
#include "general/LockFiles.h"

#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::runInChild;
using testsupport::TempDir;

namespace {

// Checks lock files with real processes and real kernel locks, since a lock request conflicts only
// with locks of another process. The fixture builds a half-closed deadlock: the parent holds one
// file, the child holds the other and waits for the first. A test then asks for the child's file,
// and the injected pause decides whether the cycle is ever broken. Results come back as texts that
// may be counted in the string store, so this helper copies the text and then releases the
// reference, which lets TearDown demand an empty store.
std::string taken(const char* result) {
    if (!result) return "(null)";
    std::string text = result;
    if (StrTab_Count(result) > 0) Str_Delete_Ex(nullptr, result);
    return text;
}

// Whether another process can take the lock right now.
bool lockableElsewhere(const std::string& path) {
    // The attempt needs a process of its own: lockf locks belong to the process, so asking again
    // from the holder would succeed and prove nothing.
    auto result = runInChild([&] {
        int fd = open(path.c_str(), O_RDWR);
        // F_TLOCK fails at once where F_LOCK would wait. A lock that was obtained disappears when
        // the child exits.
        _exit(fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 0 : 1);
    });
    return result.exited && result.status == 0;
}

// Whether the process waits in a lock request (a "->" line of /proc/locks).
bool waitingForLock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // The spaces on both sides keep process 12 from matching a line about process 123.
    std::string owner = " " + std::to_string(pid) + " ";
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find(owner) != std::string::npos) return true;
    return false;
}

// The pause records its calls; on the call numbered releaseOnPause it gives
// up the lock the deadlock hangs on.
std::vector<unsigned> pauses;
// Counted from 1, because the pause records its call before comparing. The value 0 therefore
// matches no call and the deadlock stays in place.
size_t releaseOnPause = 0;
// The parent's descriptor for "first", or -1 once released. It is a global because the pause hook
// is a plain function that receives only the seconds.
int heldFirst = -1;

void recordingPause(unsigned seconds) {
    pauses.push_back(seconds);
    if (pauses.size() == releaseOnPause && heldFirst >= 0) {
        // With "first" free, the waiting child gets its lock and exits, and its exit frees
        // "second" for the next attempt.
        sys_unix_unlock_file(heldFirst);
        heldFirst = -1;
    }
}

// This process holds "first"; a child holds "second" and waits for "first".
// Asking for "second" now would close a cycle, which the kernel refuses with
// EDEADLK: a failure that is not a wait.
class LockDeadlock : public ::testing::Test {
protected:
    void SetUp() override {
        pauses.clear();
        releaseOnPause = 0;
        setLockPause(recordingPause);
        first = dir.file("first.lck");
        second = dir.file("second.lck");
        ASSERT_EQ(taken(sys_unix_lock_file(first.c_str(), &heldFirst)), "(null)");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        // Locks taken with lockf are not inherited across fork, so the child really has to wait
        // for "first".
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int secondFd = open(second.c_str(), O_RDWR | O_CREAT, 0600);
            int firstFd = open(first.c_str(), O_RDWR);
            bool held = secondFd >= 0 && lockf(secondFd, F_LOCK, 0) == 0;
            (void)!write(ready[1], "r", 1);
            // Blocks here until the parent lets go of "first". Status 0 tells TearDown that the
            // child obtained both locks.
            _exit(held && firstFd >= 0 && lockf(firstFd, F_LOCK, 0) == 0 ? 0 : 1);
        }
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        // The byte is sent before the child blocks, so it only proves that "second" is held.
        // Polling for up to 500 times 10 ms makes sure the child is already waiting; otherwise the
        // parent's request would wait instead of being refused.
        for (int i = 0; i < 500 && !waitingForLock(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(waitingForLock(child));
    }
    void TearDown() override {
        // Must come before waitpid: the child cannot exit while "first" is locked, and the wait
        // would not end.
        if (heldFirst >= 0) sys_unix_unlock_file(heldFirst);
        heldFirst = -1;
        int status = -1;
        if (child > 0) waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        setLockPause(nullptr);
        // A leftover entry would mean that some returned text was not released.
        EXPECT_EQ(StrTab_Entries(), 0);
        StrTab_Delete();
    }
    TempDir dir;
    std::string first, second;
    // Stays -1 if SetUp ends before the fork, so TearDown has nothing to wait for.
    pid_t child = -1;
};

}  // namespace

TEST_F(LockDeadlock, FailedAttemptsArePausedAndRetried) {
    releaseOnPause = 2;
    int fd = -7;
    EXPECT_EQ(taken(sys_unix_lock_file(second.c_str(), &fd)), "(null)");
    // Attempts one and two are refused, each followed by a one-second pause request. The second
    // pause breaks the cycle and the third attempt gets the lock.
    EXPECT_EQ(pauses, (std::vector<unsigned>{1, 1}));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(taken(sys_unix_unlock_file(fd)), "(null)");
}

TEST_F(LockDeadlock, FiveFailedAttemptsGiveTheSystemErrorAndThePath) {
    int fd = -7;
    EXPECT_EQ(taken(sys_unix_lock_file(second.c_str(), &fd)), std::strerror(EDEADLK) + ("\n" + second));
    EXPECT_EQ(fd, -1);
    // Parentheses make this four elements of value 1. Five attempts have four pauses between them,
    // and none follows the last failure.
    EXPECT_EQ(pauses, (std::vector<unsigned>(4, 1)));
}

TEST(LockFiles, HeldUntilUnlockedAndOpenFailuresAtOnce) {
    TempDir dir;
    // The doubled and the trailing slash are deliberate: the file that appears is "sub/held.lck".
    std::string path = dir.file("sub//held.lck/");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    int fd = -1;
    EXPECT_EQ(taken(sys_unix_lock_file(path.c_str(), &fd)), "(null)");
    ASSERT_GE(fd, 0);
    std::string created = dir.file("sub/held.lck");
    EXPECT_FALSE(lockableElsewhere(created));
    EXPECT_EQ(taken(sys_unix_unlock_file(fd)), "(null)");
    EXPECT_TRUE(lockableElsewhere(created));

    std::string missingDirectory = dir.file("none/x.lck");
    // Starts as a plausible descriptor, so that the -1 below must have been written by the failed
    // call.
    fd = 5;
    EXPECT_EQ(taken(sys_unix_lock_file(missingDirectory.c_str(), &fd)), std::strerror(ENOENT) + ("\n" + missingDirectory));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(sys_unix_lock_file(nullptr, &fd), String_Null_Filename_Mess_EN_PRIVATE);
    EXPECT_EQ(sys_unix_lock_file(created.c_str(), nullptr), String_Null_Filehandle_Mess_EN_PRIVATE);
    StrTab_Delete();
}

TEST(LockFiles, PauseCutShortBySignalsSleepsTheRest) {
    struct sigaction action {};
    // The handler has to be installed before the timer starts, since an unhandled SIGALRM ends the
    // process. It does nothing; its arrival alone interrupts the sleep.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    // Fires after 50 ms and then again every 50 ms, about 20 times within the one-second pause.
    struct itimerval every50ms {{0, 50000}, {0, 50000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every50ms, nullptr), 0);

    auto start = std::chrono::steady_clock::now();
    sys_unix_pause(1);
    auto slept = std::chrono::steady_clock::now() - start;

    struct itimerval off {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    // A pause that gave up at the first signal would measure about 50 ms. The bound sits 5 ms
    // under a second to allow for timing tolerance.
    EXPECT_GE(slept, std::chrono::milliseconds(995));
}
