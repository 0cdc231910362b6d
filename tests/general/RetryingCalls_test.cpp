// Interrupted calls are repeated: reads and writes on a pipe while a timer
// keeps interrupting them, the trace lines, and the plain wrappers' results.
#include "general/RetryingCalls.h"

#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/LogHook.h"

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

using testsupport::TempDir;

namespace {

struct LoggedLine {
    unsigned level;
    std::string text;
};
std::mutex loggedMutex;
std::vector<LoggedLine> logged;
std::atomic<int> loggedCount{0};

void recordLine(unsigned level, const char* line) {
    std::lock_guard<std::mutex> hold(loggedMutex);
    logged.push_back({level, line});
    ++loggedCount;
}

// SIGALRM every half millisecond, without SA_RESTART, so that blocking calls
// of this thread fail with EINTR. Helper threads block the signal.
class Interrupted : public ::testing::Test {
protected:
    void SetUp() override {
        logged.clear();
        loggedCount = 0;
        setLogLineWriter(recordLine);
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
        ASSERT_EQ(pipe(ends), 0);
    }
    void startTimer() {
        struct itimerval often {{0, 500}, {0, 500}};
        ASSERT_EQ(setitimer(ITIMER_REAL, &often, nullptr), 0);
    }
    void stopTimer() {
        struct itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    void TearDown() override {
        stopTimer();
        sigaction(SIGALRM, &previous, nullptr);
        setLogLineWriter(nullptr);
        for (int fd : ends)
            if (fd >= 0) close(fd);
        StrTab_Delete();
    }
    // Runs `body` on a thread that never takes the timer's signal.
    std::thread helper(std::function<void()> body) {
        sigset_t alarm, old;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &old);
        std::thread thread(std::move(body));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return thread;
    }
    struct sigaction previous {};
    int ends[2] = {-1, -1};
};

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
        waitUntil([] { return loggedCount >= 2; });
        (void)!write(ends[1], "x", 1);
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
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(logged[i].level, LogLineAlways);
        EXPECT_EQ(logged[i].text.compare(0, prefix.size(), prefix), 0) << logged[i].text;
        std::string suffix = "]} Interrupted " + std::to_string(10 * (i + 1)) + " - setting errno to 0.";
        ASSERT_GE(logged[i].text.size(), suffix.size());
        EXPECT_EQ(logged[i].text.substr(logged[i].text.size() - suffix.size()), suffix);
    }
}

TEST_F(Interrupted, WritesDeliverEveryByte) {
    std::string sent(4 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 4099);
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
    ssize_t written = sys_unix_write(ends[1], sent.data(), sent.size());
    stopTimer();
    EXPECT_EQ(written, static_cast<ssize_t>(sent.size()));
    close(ends[1]);
    ends[1] = -1;
    reader.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    // A failure that is no interruption ends the write with its result.
    EXPECT_EQ(sys_unix_write(-1, "x", 1), -1);
}

TEST(RetryingCalls, StreamHelpersAndCloseResults) {
    TempDir dir;
    std::string path = dir.file("f");
    FILE* file = sys_unix_fopen64(path.c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(sys_unix_fputs("hello", file), 5);
    EXPECT_EQ(sys_unix_fputc(0x1ff, file), 0xff);
    EXPECT_EQ(sys_fseek(file, 1), 0);
    EXPECT_EQ(sys_unix_fgetc(file), 'e');
    EXPECT_EQ(sys_fseek(file, 5), 0);
    EXPECT_EQ(sys_unix_fgetc(file), 0xff);
    EXPECT_EQ(sys_unix_fgetc(file), EOF);
    EXPECT_TRUE(feof(file));
    EXPECT_EQ(sys_unix_close_file(file), nullptr);
    EXPECT_EQ(sys_unix_close_file(nullptr), String_Null_Filehandle_Mess_EN_PRIVATE);

    FILE* full = sys_unix_fopen64("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(sys_unix_fputs("lost", full), 4);  // still buffered
    const char* closeFailure = sys_unix_close_file(full);
    ASSERT_NE(closeFailure, nullptr);
    EXPECT_STREQ(closeFailure, std::strerror(ENOSPC));
    Str_Delete_Ex(nullptr, closeFailure);

    struct stat info;
    EXPECT_EQ(sys_unix_stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 6);
    EXPECT_EQ(sys_unix_stat(dir.file("missing").c_str(), &info), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sys_unix_fopen64(dir.file("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sys_unix_opendir(path.c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    StrTab_Delete();
}
