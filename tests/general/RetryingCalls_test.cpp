// Interrupted calls are repeated: reads and writes on a pipe while a timer
// keeps interrupting them, the trace lines, and the plain wrappers' results.
#include "general/RetryingCalls.h"

#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/FileOperations.h"
#include "general/LogHook.h"

#include "tests/support/InterruptingTimer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testsupport::InterruptingTimer;
using testsupport::TempDir;

namespace {

struct LoggedLine {
    unsigned level;
    std::string text;
};
// Guards the vector below. The count is a separate atomic, so a waiting thread can poll it without
// taking the lock.
std::mutex loggedMutex;
std::vector<LoggedLine> logged;
std::atomic<int> loggedCount{0};

void recordLine(unsigned level, const char* line) {
    std::lock_guard<std::mutex> hold(loggedMutex);
    // The line is copied into a string before the count goes up. A thread that sees a count of 2
    // can therefore rely on two finished entries.
    logged.push_back({level, line});
    ++loggedCount;
}

// A timer keeps interrupting the blocking calls of this thread
// (tests/support/InterruptingTimer.h); helper threads block its signal.
class Interrupted : public ::testing::Test {
protected:
    // The log is global and outlives a test, so it is emptied first. When an ASSERT fails here the
    // test body is skipped but TearDown still runs, which is why the descriptors start as -1.
    void SetUp() override {
        logged.clear();
        loggedCount = 0;
        setLogLineWriter(recordLine);
        ASSERT_TRUE(timer.ready());
        ASSERT_EQ(pipe(ends), 0);
    }
    void startTimer() { timer.start(); }
    void stopTimer() { timer.stop(); }
    void TearDown() override {
        // Tests stop the timer themselves on the normal path; this call covers a test that left
        // early through an ASSERT. It comes first so that no interruption is logged while the
        // writer is being removed.
        stopTimer();
        setLogLineWriter(nullptr);
        for (int fd : ends)
            if (fd >= 0) close(fd);
        StrTab_Delete();
    }
    std::thread helper(std::function<void()> body) { return InterruptingTimer::unsignalledThread(std::move(body)); }
    InterruptingTimer timer;
    // The reading end is at 0 and the writing end at 1. A value of -1 means the fixture no longer
    // owns the descriptor: a test sets it after closing an end or handing it to a stream, and
    // TearDown then skips it.
    int ends[2] = {-1, -1};
};

// Waits for at most about five seconds, 1000 rounds of 5 ms, then gives the condition's last
// answer. The limit turns a hang into a failed check.
bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

}  // namespace

TEST_F(Interrupted, ByteReadsWaitThroughAnyNumberOfInterruptions) {
    FILE* input = fdopen(ends[0], "rb");
    ASSERT_NE(input, nullptr);
    ends[0] = -1;
    // The byte comes only after the reader has been interrupted at least 20
    // times in a row, so a reader that gave up after ten would see an end.
    std::thread writer = helper([this] {
        // A log line is written at every tenth interruption, so two lines stand for 20. If they
        // fail to come, the wait runs out and the byte is sent anyway; the size check on the log
        // then fails instead of the read hanging.
        waitUntil([] { return loggedCount >= 2; });
        (void)!write(ends[1], "x", 1);
        // Closing the writing end is what gives the second read its end of file. Without it that
        // read would be repeated for ever.
        close(ends[1]);
        ends[1] = -1;
    });
    startTimer();
    int byte = sys_unix_fgetc(input);
    int end = sys_unix_fgetc(input);
    stopTimer();
    writer.join();
    fclose(input);

    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(end, EOF);
    std::lock_guard<std::mutex> hold(loggedMutex);
    ASSERT_GE(logged.size(), 2u);
    const std::string prefix = "dbg sys_unix_fgetc: {pipe:[";
    // For i = 0 the line ends in "Interrupted 10", for i = 1 in "Interrupted 20". Between prefix
    // and suffix stands the pipe's inode number, which differs from run to run and is left
    // unchecked.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(logged[i].level, LogLineAlways);
        EXPECT_EQ(logged[i].text.compare(0, prefix.size(), prefix), 0) << logged[i].text;
        std::string suffix = "]} Interrupted " + std::to_string(10 * (i + 1)) + " - setting errno to 0.";
        ASSERT_GE(logged[i].text.size(), suffix.size());
        EXPECT_EQ(logged[i].text.substr(logged[i].text.size() - suffix.size()), suffix);
    }
}

TEST_F(Interrupted, WritesDeliverEveryByte) {
    // Four MiB are far more than a pipe holds, so the write has to block many times and can be cut
    // short part-way by a signal.
    std::string sent(4 << 20, '\0');
    // The first term alone repeats every 256 bytes. The second shifts the pattern after each 4099
    // bytes, so a block that is lost, doubled or swapped changes the content.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 4099);
    std::string received;
    std::thread reader = helper([&] {
        char block[7000];
        ssize_t got;
        while ((got = read(ends[0], block, sizeof block)) > 0) {
            received.append(block, static_cast<size_t>(got));
            // The pause keeps the reader behind the writer, so the pipe stays full and the signals
            // hit a blocked write.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    startTimer();
    ssize_t written = sys_unix_write(ends[1], sent.data(), sent.size());
    stopTimer();
    // EXPECT and not ASSERT: leaving the function now would destroy a thread that is still
    // joinable, and that terminates the program.
    EXPECT_EQ(written, static_cast<ssize_t>(sent.size()));
    // The reader's loop ends when read returns 0, which needs the writing end closed. Joining
    // first would wait for ever.
    close(ends[1]);
    ends[1] = -1;
    reader.join();
    EXPECT_EQ(received.size(), sent.size());
    // Compared inside EXPECT_TRUE so that a failure does not print both four-MiB strings.
    EXPECT_TRUE(received == sent);
    // A failure that is no interruption ends the write with its result.
    EXPECT_EQ(sys_unix_write(-1, "x", 1), -1);
}

// The copy of a commit's fall-back: a timer interrupts its writes to a
// slowly read pipe part-way, and every byte arrives once, in order.
TEST_F(Interrupted, AStreamCopyDeliversEveryByte) {
    TempDir dir;
    std::string sent(4 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 37 + i / 5003);
    FILE* source = sys_unix_fopen64(dir.write("source", sent).c_str(), "rb");
    ASSERT_NE(source, nullptr);
    FILE* target = fdopen(ends[1], "wb");
    ASSERT_NE(target, nullptr);
    ends[1] = -1;
    std::string received;
    std::thread reader = helper([&] {
        char block[7000];
        ssize_t got;
        while ((got = read(ends[0], block, sizeof block)) > 0) {
            received.append(block, static_cast<size_t>(got));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    startTimer();
    const char* failure = sys_unix_copy_stream(source, "source", target, "pipe");
    stopTimer();
    EXPECT_EQ(failure, nullptr) << failure;
    // Closing the target writes out what the stream still buffers and closes the pipe's writing
    // end. Both have to happen before the join, or the reader would miss the tail and not stop.
    fclose(target);
    fclose(source);
    reader.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST(RetryingCalls, StreamHelpersAndCloseResults) {
    TempDir dir;
    std::string path = dir.file("f");
    FILE* file = sys_unix_fopen64(path.c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(sys_unix_fputs("hello", file), 5);
    // The value is cut to an unsigned char, as fputc does: 0x1ff is written and returned as 0xff.
    EXPECT_EQ(sys_unix_fputc(0x1ff, file), 0xff);
    // Besides moving to the 'e' of "hello", the seek is required by C between writing and reading
    // on the same stream.
    EXPECT_EQ(sys_fseek(file, 1), 0);
    EXPECT_EQ(sys_unix_fgetc(file), 'e');
    EXPECT_EQ(sys_fseek(file, 5), 0);
    // The byte 0xff comes back as 255 and stays distinct from EOF, which is negative; the next
    // read is the real end.
    EXPECT_EQ(sys_unix_fgetc(file), 0xff);
    EXPECT_EQ(sys_unix_fgetc(file), EOF);
    EXPECT_TRUE(feof(file));
    EXPECT_EQ(sys_unix_close_file(file), nullptr);
    EXPECT_EQ(sys_unix_close_file(nullptr), String_Null_Filehandle_Mess_EN_PRIVATE);

    // On Linux a write to /dev/full fails with ENOSPC. The four characters fit in the stream's
    // buffer, so fputs succeeds and the failure surfaces when closing flushes them.
    FILE* full = sys_unix_fopen64("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(sys_unix_fputs("lost", full), 4);  // still buffered
    const char* closeFailure = sys_unix_close_file(full);
    ASSERT_NE(closeFailure, nullptr);
    EXPECT_STREQ(closeFailure, std::strerror(ENOSPC));
    // The text of a failed close belongs to the caller, who has to release it.
    Str_Delete_Ex(nullptr, closeFailure);

    struct stat info;
    EXPECT_EQ(sys_unix_stat(path.c_str(), &info), 0);
    // Five letters and the single byte 0xff make six.
    EXPECT_EQ(info.st_size, 6);
    EXPECT_EQ(sys_unix_stat(dir.file("missing").c_str(), &info), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sys_unix_fopen64(dir.file("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sys_unix_opendir(path.c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    StrTab_Delete();
}
