// Report lines, exit statuses, the error log file and fatal signal handling.
// Every case runs in a child process: reports end processes and change
// process-wide state.
#include "general/Report.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

using testsupport::ChildResult;
using testsupport::runInChild;
using testsupport::TempDir;

// The handler must see real faults also when the test program is started by
// hand under AddressSanitizer.
extern "C" const char* __asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

// The attribute needs a declaration of its own, because GCC does not take it after the declarator
// of a definition. It names argument 2 as the format and 3 as the first value, so a call such as
// report(SEV_INFO, "second %d", "x") draws a compiler warning.
void report(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report(int severity, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Mess_vReport takes a started va_list, which stays owned by this wrapper: va_end has to
    // follow on the same path. The null before it is the place of the prefix that reportWithPrefix
    // fills.
    Mess_vReport(nullptr, severity, format, __FILE__, __LINE__, nullptr, arguments);
    va_end(arguments);
}

// The severity is fixed at SEV_ERROR, which returns, so the child goes on to end with status 0.
// The prefix travels beside the format and is not joined to it.
void reportWithPrefix(const char* prefix, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Mess_vReport(nullptr, SEV_ERROR, format, __FILE__, __LINE__, prefix, arguments);
    va_end(arguments);
}

// Reports "value 42 and x" at a severity, then says on standard output that
// the call returned.
ChildResult reportInChild(int severity) {
    return runInChild([severity] {
        Mess_Init("prog");
        Mess_ReportNLS(nullptr, severity, "value %d and %s", __FILE__, __LINE__, 42, "x");
        // Reached when the report came back. An empty standard output therefore proves that the
        // severity ended the process inside the call.
        std::fputs("returned", stdout);
    });
}

struct SeverityCase {
    int severity;
    const char* line;
};

}  // namespace

TEST(ReportLine, SeveritiesThatReturnWriteOneLineWithTheirLetter) {
    const SeverityCase cases[] = {
        {SEV_SUCCESS, "-S- prog: value 42 and x\n"}, {SEV_INFO, "-I- prog: value 42 and x\n"},
        {SEV_WARNING, "-W- prog: value 42 and x\n"}, {SEV_ERROR, "-E- prog: value 42 and x\n"},
        {SEV_ALERT, "-A- prog: value 42 and x\n"},   {SEV_QUERY, "-Q- prog: value 42 and x\n"},
    };
    // One child per severity, so a case starts from the state of the test process and not from
    // what an earlier report left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.severity);
        ChildResult r = reportInChild(c.severity);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "returned");
    }
}

TEST(ReportLine, FatalAndInternalEndWithTheirStatuses) {
    // SEV_INTERNAL shares the letter F with SEV_FATAL but drops the caller's text: "value 42 and
    // x" is replaced by a fixed sentence. The two can be told apart by exit status, 2 against 3.
    const struct {
        int severity;
        const char* line;
        int status;
    } cases[] = {
        {SEV_FATAL, "-F- prog: value 42 and x\n", 2},
        {SEV_INTERNAL, "-F- prog: internal error, please submit a problem report\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.severity);
        ChildResult r = reportInChild(c.severity);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "");
    }
}

// The line looks just like that of SEV_FATAL; the difference is the end, by SIGABRT instead of an
// exit status. That is why the signal is checked here and no status.
TEST(ReportLine, SignalSeverityPrintsFAndAborts) {
    ChildResult r = reportInChild(SEV_SIGNAL);
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, "-F- prog: value 42 and x\n");
}

TEST(ReportLine, ProgramNameIsEmptyBeforeInit) {
    // Mess_Init is left out on purpose of the case: the name between the letter and the colon is
    // then empty, which leaves "-W- : " with both blanks in place.
    ChildResult r = runInChild([] { report(SEV_WARNING, "no name"); });
    EXPECT_EQ(r.err, "-W- : no name\n");
}

TEST(ReportLine, PrefixStandsBetweenHeadAndTextAsWritten) {
    ChildResult r = runInChild([] {
        Mess_Init("prog");
        // The prefix holds conversions of its own. Were it treated as a format, its %s would take
        // "arg" and the %d would read a value nobody passed; the expected line shows it verbatim
        // and "arg" in the text's %s.
        reportWithPrefix("[%s %d] ", "text %s", "arg");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "-E- prog: [%s %d] text arg\n");
}

namespace {

// Children count in their own copy of this variable, so the number starts from 0 in each and "hook
// 1;" means one call in that process. A second call would show up as "hook 2;".
int hookCalls = 0;
void countingHook() {
    std::printf("hook %d;", ++hookCalls);
    // abort does not have to write out stdio buffers, so without the flush the aborting child
    // could lose the evidence that its hook ran.
    std::fflush(stdout);
}

}  // namespace

TEST(Die, CallsTheShutdownHookOnceThenExitsOrAborts) {
    ChildResult exited = runInChild([] {
        connection_shutdown = countingHook;
        // With false as second argument the process exits with the first argument as its status,
        // here 7, after the hook has run.
        Fail(7, false);
    });
    EXPECT_TRUE(exited.exited);
    EXPECT_EQ(exited.status, 7);
    EXPECT_EQ(exited.out, "hook 1;");

    // Die with true aborts instead. The 7 is then not visible from outside, since a process killed
    // by a signal has no exit status.
    ChildResult aborted = runInChild([] {
        connection_shutdown = countingHook;
        Die(7, true);
    });
    EXPECT_TRUE(aborted.signalled);
    EXPECT_EQ(aborted.signal, SIGABRT);
    EXPECT_EQ(aborted.out, "hook 1;");

    // A hook whose own failure is fatal ends the process instead of looping.
    ChildResult reentered = runInChild([] {
        Mess_Init("prog");
        connection_shutdown = [] {
            countingHook();
            Mess_ReportNLS(nullptr, SEV_FATAL, "disconnect failed", __FILE__, __LINE__);
        };
        // The first fatal report calls the hook, which prints "hook 1;" and reports a fatal error
        // itself. That second report skips the hook and exits with 2, so both lines appear in
        // order and the hook count stays at 1.
        Mess_ReportNLS(nullptr, SEV_FATAL, "first", __FILE__, __LINE__);
    });
    EXPECT_TRUE(reentered.exited);
    EXPECT_EQ(reentered.status, 2);
    EXPECT_EQ(reentered.out, "hook 1;");
    EXPECT_EQ(reentered.err, "-F- prog: first\n-F- prog: disconnect failed\n");
}

TEST(ErrorLogFile, FirstReportTruncatesTheFileAndLaterOnesFollow) {
    TempDir dir;
    const std::string path = dir.write("errors.log", "old content that must go\n");
    ChildResult r = runInChild([&] {
        // errorLogFile keeps a bare pointer into path. The string has to outlive the reports,
        // which it does as a local of the enclosing test.
        errorLogFile = path.c_str();
        Mess_Init("prog");
        report(SEV_ERROR, "first");
        report(SEV_INFO, "second %d", 2);
        report(SEV_FATAL, "last");
    });
    EXPECT_EQ(r.status, 2);
    // Once the log is open it replaces standard error: even the fatal line goes to the file, and
    // it is there although the process ended right after it.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(TempDir::read(path), "-E- prog: first\n-I- prog: second 2\n-F- prog: last\n");
}

TEST(ErrorLogFile, FailedOpenIsFinalAndReportsGoToStandardError) {
    TempDir dir;
    // The folder is just a name at this point. Opening errors.log inside it fails at the first
    // report, which is the failure the case needs.
    const std::string folder = dir.file("later");
    const std::string path = folder + "/errors.log";
    ChildResult r = runInChild([&] {
        errorLogFile = path.c_str();
        Mess_Init("prog");
        report(SEV_ERROR, "first");
        // The folder now exists, but no second open is tried.
        mkdir(folder.c_str(), 0700);
        report(SEV_ERROR, "second");
        // After a failed open errorCheckLog answers 0, so a caller can tell that its text was not
        // written to a log.
        std::printf("%d", errorCheckLog("text"));
    });
    EXPECT_EQ(r.err, "-E- prog: first\n-E- prog: second\n");
    EXPECT_EQ(r.out, "0");
    // The folder does exist by now, so a second attempt to open the log would have succeeded and
    // left a file. The missing file proves that no attempt was made.
    EXPECT_NE(access(folder.c_str(), F_OK), -1);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST(ErrorLogFile, CheckWritesAGivenTextAndFlushesIt) {
    TempDir dir;
    const std::string path = dir.file("errors.log");
    ChildResult r = runInChild([&] {
        // No log is named yet, so the answer is 0 and the text is dropped, not kept for the file
        // opened later.
        std::printf("%d", errorCheckLog("ignored"));
        errorLogFile = path.c_str();
        // The two calls may run in either order, as C++ leaves the order of arguments open. The
        // result is the same: both answer 1, and the empty text adds nothing to the file. Together
        // with the earlier 0 this prints "011".
        std::printf("%d%d", errorCheckLog(""), errorCheckLog("written\n"));
        // Flushed: visible before the process ends, even by _exit.
        std::printf("[%s]", TempDir::read(path).c_str());
        // _exit skips the flushing of stdio, so standard output is flushed by hand. The log gets
        // no such help, which is what shows that errorCheckLog flushed it.
        std::fflush(stdout);
        _exit(0);
    });
    EXPECT_EQ(r.out, "011[written\n]");
    EXPECT_EQ(TempDir::read(path), "written\n");
}

TEST(ErrorLogFile, ResetClosesTheFileAndForgetsAFailure) {
    TempDir dir;
    const std::string first = dir.file("first.log");
    const std::string second = dir.file("second.log");
    const std::string missing = dir.file("none/x.log");
    ChildResult r = runInChild([&] {
        errorLogFile = missing.c_str();
        Mess_Init("prog");
        report(SEV_INFO, "to stderr");
        // Mess_Reset clears the remembered failure, so the next name is tried again. It also
        // clears the program name: lines after it start with "-I- : " because Mess_Init is not
        // called a second time.
        Mess_Reset();
        errorLogFile = first.c_str();
        report(SEV_INFO, "to first, nameless");
        // A new name alone would not be enough while first.log is open. The reset closes it, and
        // the next report opens second.log.
        Mess_Reset();
        errorLogFile = second.c_str();
        report(SEV_INFO, "to second");
    });
    EXPECT_EQ(r.err, "-I- prog: to stderr\n");
    EXPECT_EQ(TempDir::read(first), "-I- : to first, nameless\n");
    EXPECT_EQ(TempDir::read(second), "-I- : to second\n");
}

TEST(Signals, HangupIsReportedAndTheProcessGoesOn) {
    ChildResult r = runInChild([] {
        Mess_Init("prog");
        raise(SIGHUP);
        // The second signal shows that the handler is still in place after the first delivery;
        // with the default action restored, SIGHUP would end the child here.
        raise(SIGHUP);
        std::fputs("alive", stdout);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Got SIGHUP\nGot SIGHUP\n");
    EXPECT_EQ(r.out, "alive");
}

TEST(Signals, BrokenPipeIsIgnored) {
    ChildResult r = runInChild([] {
        Mess_Init("prog");
        int fds[2];
        if (pipe(fds) != 0) return;
        // With the reading end closed, a write raises SIGPIPE, whose default action kills the
        // process. Ignored, it leaves write to fail with -1 and EPIPE, so the child lives to print
        // "-1 1".
        close(fds[0]);
        ssize_t put = write(fds[1], "x", 1);
        std::printf("%zd %d", put, errno == EPIPE);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.out, "-1 1");
}

TEST(Signals, SegmentationFaultIsReportedThenAborts) {
    ChildResult r = runInChild([] {
        Mess_Init("prog");
        // A page without access rights makes the store below a true hardware fault, not a raised
        // signal. The volatile access keeps the compiler from dropping a store whose value is not
        // read.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char*>(page) = 1;
    });
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, "-F- prog: Caught UNIX signal Segmentation fault\n");
}

TEST(Signals, EveryHandledFatalSignalIsNamedBySystemDescription) {
    // Handling ends in abort, so a child can show one signal and no more. The expected text comes
    // from strsignal in the parent, which avoids writing out wording that differs between systems.
    for (int signal : {SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGBUS}) {
        SCOPED_TRACE(signal);
        ChildResult r = runInChild([signal] {
            Mess_Init("prog");
            raise(signal);
        });
        EXPECT_TRUE(r.signalled);
        EXPECT_EQ(r.signal, SIGABRT);
        EXPECT_EQ(r.err, std::string("-F- prog: Caught UNIX signal ") + strsignal(signal) + "\n");
    }
}

TEST(Signals, NumbersWithoutSystemNames) {
    // Numbers up to three digits are printed behind a "#", so 999 gives "#999"; from 1000 on the
    // name is "unknown". SigHandle is called directly because raise refuses numbers that are not
    // signals.
    const std::pair<int, const char*> cases[] = {
        {65, "#65"}, {999, "#999"}, {1000, "unknown"}, {123456, "unknown"}};
    for (const auto& [signal, name] : cases) {
        SCOPED_TRACE(signal);
        // A structured binding cannot be captured by name in C++17; the init-capture makes an
        // ordinary copy for the child.
        ChildResult r = runInChild([signal = signal] {
            Mess_Init("prog");
            SigHandle(signal);
        });
        EXPECT_EQ(r.signal, SIGABRT);
        EXPECT_EQ(r.err, std::string("-F- prog: Caught UNIX signal ") + name + "\n");
    }
}

TEST(Signals, LinesGoToTheErrorLogOnlyWhenItIsAlreadyOpen) {
    TempDir dir;
    const std::string open = dir.file("open.log");
    ChildResult r = runInChild([&] {
        errorLogFile = open.c_str();
        Mess_Init("prog");
        // This report opens the log. The order matters: SIGHUP lets the process continue, so it
        // has to come before SIGSEGV, which ends it.
        report(SEV_INFO, "opened");
        raise(SIGHUP);
        raise(SIGSEGV);
    });
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(TempDir::read(open), "-I- prog: opened\nGot SIGHUP\n-F- prog: Caught UNIX signal Segmentation fault\n");

    // Named but not yet opened: the handler never opens it.
    const std::string unopened = dir.file("unopened.log");
    r = runInChild([&] {
        errorLogFile = unopened.c_str();
        Mess_Init("prog");
        raise(SIGSEGV);
    });
    EXPECT_EQ(r.err, "-F- prog: Caught UNIX signal Segmentation fault\n");
    EXPECT_EQ(access(unopened.c_str(), F_OK), -1);
}

TEST(Signals, AbortReachesTheHandlerOnlyWithoutCoreGeneration) {
    ChildResult withCore = runInChild([] {
        Mess_Init("prog");
        raise(SIGABRT);
    });
    EXPECT_EQ(withCore.signal, SIGABRT);
    EXPECT_EQ(withCore.err, "");

    ChildResult withoutCore = runInChild([] {
        // With GenCore cleared before Mess_Init, SIGABRT is caught and named too. The process
        // still dies of SIGABRT, and the line appears once, so the closing abort does not enter
        // the handler again.
        GenCore = false;
        Mess_Init("prog");
        raise(SIGABRT);
    });
    EXPECT_EQ(withoutCore.signal, SIGABRT);
    EXPECT_EQ(withoutCore.err, std::string("-F- prog: Caught UNIX signal ") + strsignal(SIGABRT) + "\n");
}
