#include "server/ChildProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "database/Packet.h"
#include "general/Buffer.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/LogHook.h"
#include "general/StringFunctions.h"
#include "general/Logger.h"
#include "server/FailureReply.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

Debug::Logger& log() { return Debug::Logger::getLogger(); }

// What the SIGCHLD handler may touch, on whatever thread it runs: lock-free
// atomics only. A slot is claimed (Registering) before the fork, Running from
// registration, Ended once the handler has reaped its child, and Empty again
// when the child has been completed.
enum SlotState : int { SlotEmpty, SlotRegistering, SlotRunning, SlotEnded };

struct ChildSlot {
    std::atomic<int> state{SlotEmpty};
    std::atomic<pid_t> pid{0};
    std::atomic<int> status{0};  // wait status, valid once Ended
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the SIGCHLD handler needs lock-free atomics");

// A descriptor closed when its holder ends.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    int get() const { return fd; }
    void reset() {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }

private:
    int fd = -1;
};

// The rest of a child's record, touched only by the server's thread.
struct ChildRecord {
    Process* process = nullptr;
    ChildCallback callback = nullptr;
    std::unique_ptr<cb_param_t> param;
    bool runsProgram = false;
    std::string program;
    std::string loggedLine;  // secrets masked
    // Read end of a pipe the child closes by exec; a failed exec writes its
    // error number into it first.
    Descriptor execReport;
    // The time limit: none when not limited; the SIGTERM sent, the SIGKILL due.
    bool limited = false;
    bool ownGroup = false;
    std::chrono::steady_clock::time_point deadline;
    bool terminated = false;
    bool killed = false;
    std::chrono::steady_clock::time_point killAt;
};

ChildSlot slots[MaxChildren];
std::unique_ptr<ChildRecord> records[MaxChildren];
std::atomic<int> children_exited{0};
// Sections in which the handler must not reap: -1 never entered.
std::atomic<int> defer_signal{-1};
std::atomic<int> signal_pending{0};
// The error of a failed wait in the handler, logged by the next cleanup.
std::atomic<int> waitFailure{0};
bool handlerInstalled = false;

// Waits for each running child of the table without blocking and marks the
// ended ones. Only the table's own children are waited for, so children that
// other code starts and waits for keep their statuses. Signal-safe.
void reapEndedChildren() {
    for (ChildSlot& slot : slots) {
        if (slot.state.load(std::memory_order_acquire) != SlotRunning) {
            continue;
        }
        const pid_t pid = slot.pid.load(std::memory_order_relaxed);
        int status = 0;
        pid_t result;
        do {
            result = waitpid(pid, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == pid) {
            slot.status.store(status, std::memory_order_relaxed);
            int expected = SlotRunning;
            if (slot.state.compare_exchange_strong(expected, SlotEnded, std::memory_order_acq_rel)) {
                children_exited.fetch_add(1);
            }
        } else if (result < 0 && errno != ECHILD) {
            waitFailure.store(errno);
        }
    }
}

void installHandler() {
    struct sigaction action {};
    action.sa_handler = server_child_handle;
    action.sa_flags = 0;  // an interrupted call fails with EINTR; callers repeat it
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGQUIT);
    if (sigaction(SIGCHLD, &action, nullptr) != 0) {
        log().writeLn(Debug::Logger::LogAlways, "Fatal error: unable to set signal handler");
    }
    handlerInstalled = true;
}

// SIGINT and SIGQUIT ignored for the time of a fork, restored by the end of
// the scope.
class InterruptsIgnored {
public:
    InterruptsIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &savedInterrupt);
        sigaction(SIGQUIT, &ignore, &savedQuit);
    }
    ~InterruptsIgnored() {
        sigaction(SIGINT, &savedInterrupt, nullptr);
        sigaction(SIGQUIT, &savedQuit, nullptr);
    }
    InterruptsIgnored(const InterruptsIgnored&) = delete;
    InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

    // In the child: default actions, except where they were ignored before.
    void restoreDefaultsInChild() const {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        if (savedInterrupt.sa_handler != SIG_IGN) {
            sigaction(SIGINT, &standard, nullptr);
        }
        if (savedQuit.sa_handler != SIG_IGN) {
            sigaction(SIGQUIT, &standard, nullptr);
        }
        sigaction(SIGCHLD, &standard, nullptr);
    }

private:
    struct sigaction savedInterrupt {};
    struct sigaction savedQuit {};
};

// Holds the handler off while a child is registered; a signal that arrived
// meanwhile is raised again at the end.
class ReapingDeferred {
public:
    ReapingDeferred() {
        int expected = -1;
        if (!defer_signal.compare_exchange_strong(expected, 1)) {
            defer_signal.fetch_add(1);
        }
    }
    ~ReapingDeferred() {
        if (defer_signal.fetch_sub(1) == 1) {
            const int pending = signal_pending.exchange(0);
            if (pending != 0) {
                raise(pending);
            }
        }
    }
    ReapingDeferred(const ReapingDeferred&) = delete;
    ReapingDeferred& operator=(const ReapingDeferred&) = delete;
};

// SIGCHLD blocked on this thread for the scope.
class ChildSignalBlocked {
public:
    ChildSignalBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &set, &saved);
    }
    ~ChildSignalBlocked() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    ChildSignalBlocked(const ChildSignalBlocked&) = delete;
    ChildSignalBlocked& operator=(const ChildSignalBlocked&) = delete;

private:
    sigset_t saved;
};

int freeSlot() {
    for (int i = 0; i < MaxChildren; ++i) {
        if (slots[i].state.load() == SlotEmpty && !records[i]) {
            return i;
        }
    }
    return -1;
}

// The child's side of the fork; never returns. Between fork and exec only
// async-signal-safe calls: no log, no allocation.
[[noreturn]] void runChild(const InterruptsIgnored& interrupts, ChildFunction function, void* userData,
                           char* const* argv, int reportFd, const ChildCommand* command) {
    interrupts.restoreDefaultsInChild();
    // A child forked while the server held SIGCHLD blocked starts unblocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (argv != nullptr) {
        if (command->ownProcessGroup()) setpgid(0, 0);
        const std::string& directory = command->getWorkingDirectory();
        if (directory.empty() || chdir(directory.c_str()) == 0) execvp(argv[0], argv);
        const int error = errno;
        if (write(reportFd, &error, sizeof error) < 0) {
            // Nothing more the child can do; its status tells the rest.
        }
        _exit(127);
    }
    // The program log's lock may be held by another thread of the server at
    // the fork: the lower units' diagnostic lines are dropped in the child.
    setLogLineWriter(nullptr);
    errno = 0;
    try {
        function(userData);
    } catch (...) {
        if (errno == 0) {
            errno = EIO;
        }
    }
    _exit(errno);
}

// The failure a child's end means when its callback reported none: null for
// a child that exited with 0, else an interned text.
char* failureOfStatus(int status, bool ranFunction, bool hadCallback) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) {
            return nullptr;
        }
        if (ranFunction && !hadCallback) {
            // The function's exit status is the error number it left.
            return Str_Save_Ex(nullptr, std::strerror(code));
        }
        return Str_Spr(Error_ChildEndedWithStatus__d_Mess_EN_PRIVATE, code);
    }
    if (WIFSIGNALED(status)) {
        return Str_Spr(Error_ChildEndedBySignal__d_Mess_EN_PRIVATE, WTERMSIG(status));
    }
    return Str_Spr(Error_ChildEndedWithStatus__d_Mess_EN_PRIVATE, status);
}

// A text a callback or this unit produced: interned ones are released,
// catalogue texts are left alone.
void releaseText(const char* text) {
    if (text != nullptr && StrTab_Count(text) > 0) {
        Str_Delete_Ex(nullptr, text);
    }
}

// When the program could not be run, logs it (with its secrets masked).
void logFailedExec(const ChildRecord& record) {
    if (!record.runsProgram || record.execReport.get() < 0) {
        return;
    }
    int error = 0;
    if (read(record.execReport.get(), &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        // Paths in the command line may come from a client.
        log().writeLn(Debug::Logger::LogAlways, "(child process) Failed to execute (%s %s)",
                      logEscape(record.program.c_str()).c_str(), logEscape(record.loggedLine.c_str()).c_str());
    }
}

// Completes the child of slot `index`, which has ended.
void completeChild(int index) {
    std::unique_ptr<ChildRecord> record = std::move(records[index]);
    const int status = slots[index].status.load();
    logFailedExec(*record);

    Process* process = record->process;
    const char* failure = nullptr;
    if (record->callback != nullptr) {
        // A program that could not be run ends with 127.
        record->param->exitedWithZero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        record->param->timedOut = record->terminated;
        try {
            failure = record->callback(record->param.get());
        } catch (...) {
            log().writeLn(20, "Uncaught exception in server_child_cleanup()");
            failure = Error_ChildCompletionFailed_Mess_EN_PRIVATE;
        }
        if (process == nullptr) {
            log().writeLn(5, "dbg-SRVR:CRSH pre fix WOULD crash: case 0");
        }
    }
    if (failure == nullptr) {
        failure = failureOfStatus(status, !record->runsProgram, record->callback != nullptr);
        if (failure != nullptr && process == nullptr) {
            log().writeLn(5, "dbg-SRVR:CRSH pre fix WOULD crash: case 1");
        }
    }
    if (failure != nullptr && process != nullptr && process->pendingData.childState != ChildStopped) {
        process->childReply = serverBadPacket(process->childReply, failure);
    }
    releaseText(failure);

    if (process == nullptr) {
        log().writeLn(5, "dbg-SRVR:CRSH pre fix WOULD crash: case 2");
    } else if (process->pendingData.childState == ChildStopped) {
        process->state = PROC_HALTED;
    } else if (process->pendingData.childState == ChildWaiting) {
        process->pendingData.childState = ChildEnded;
        process->state = PROC_RUNNING;
        ++runnable_procs;
    }
    record.reset();
    slots[index].pid.store(0);
    slots[index].state.store(SlotEmpty, std::memory_order_release);
}

}  // namespace

ChildCommand::ChildCommand(std::vector<std::string> initial) {
    for (std::string& argument : initial) {
        add(std::move(argument));
    }
}

ChildCommand& ChildCommand::add(std::string argument) {
    shown.push_back(argument);
    arguments.push_back(std::move(argument));
    return *this;
}

ChildCommand& ChildCommand::addSecret(std::string argument, std::string shownInLog) {
    shown.push_back(std::move(shownInLog));
    arguments.push_back(std::move(argument));
    return *this;
}

ChildCommand& ChildCommand::setWorkingDirectory(std::string directory) {
    workingDirectory = std::move(directory);
    return *this;
}

ChildCommand& ChildCommand::setOwnProcessGroup() {
    ownGroup = true;
    return *this;
}

ChildCommand& ChildCommand::setTimeLimit(int seconds) {
    timeLimit = seconds > 0 ? seconds : 0;
    return *this;
}

std::string ChildCommand::loggedLine() const {
    std::string line;
    for (const std::string& argument : shown) {
        if (!line.empty()) {
            line += ' ';
        }
        line += argument;
    }
    return line;
}

const char* serverExecute(Process* process, ChildCallback callback, std::unique_ptr<cb_param_t> param,
                          ChildFunction function, void* userData, const ChildCommand* command) {
    const bool runsProgram = command != nullptr && !command->empty();
    if (!runsProgram && function == nullptr) {
        log().writeLn(5, "No action to execute, returning");
        return nullptr;
    }
    const int index = freeSlot();
    if (index < 0) {
        return String_TooManyProcesses_Mess_EN_PRIVATE;
    }
    if (!handlerInstalled) {
        installHandler();
    }

    auto record = std::make_unique<ChildRecord>();
    record->process = process;
    record->callback = callback;
    record->param = param ? std::move(param) : std::make_unique<cb_param_t>();
    if (record->param->process == nullptr) {
        record->param->process = process;
    }
    record->runsProgram = runsProgram;
    // Everything the child needs is made before the fork.
    std::vector<char*> argv;
    Descriptor reportWrite;
    if (runsProgram) {
        for (const std::string& argument : command->getArguments()) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        record->program = command->getArguments().front();
        record->loggedLine = command->loggedLine();
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            record->execReport = Descriptor(ends[0]);
            reportWrite = Descriptor(ends[1]);
        }
    }

    InterruptsIgnored interrupts;
    ReapingDeferred deferred;
    slots[index].state.store(SlotRegistering);
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        slots[index].state.store(SlotEmpty);
        log().writeLn(Debug::Logger::LogAlways, "Unable to fork(): %s", std::strerror(error));
        return String_ForkFailed_Mess_EN_PRIVATE;
    }
    if (pid == 0) {
        runChild(interrupts, function, userData, runsProgram ? argv.data() : nullptr, reportWrite.get(), command);
    }
    reportWrite.reset();
    if (runsProgram && command->ownProcessGroup()) setpgid(pid, pid);  // whichever of the two runs first
    if (runsProgram && command->getTimeLimit() > 0) {
        record->limited = true;
        record->ownGroup = command->ownProcessGroup();
        record->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(command->getTimeLimit());
    }
    records[index] = std::move(record);
    slots[index].pid.store(pid, std::memory_order_relaxed);
    slots[index].state.store(SlotRunning, std::memory_order_release);
    log().writeLn(20, "Register child for pid %d, index %d", static_cast<int>(pid), index);
    return nullptr;
}

const char* serverSystem(const ChildCommand& command, Process* process, std::unique_ptr<cb_param_t> param,
                         ChildCallback callback) {
    return serverExecute(process, callback, std::move(param), nullptr, nullptr, &command);
}

const char* serverFork(Process* process, ChildCallback callback, std::unique_ptr<cb_param_t> param,
                       ChildFunction function, void* userData) {
    return serverExecute(process, callback, std::move(param), function, userData, nullptr);
}

void server_child_handle(int signal) {
    const int savedErrno = errno;
    if (defer_signal.load() != 0) {
        signal_pending.store(signal);
    } else {
        reapEndedChildren();
    }
    errno = savedErrno;
}

int childrenExited() { return children_exited.load(); }

void server_child_cleanup() {
    ChildSignalBlocked blocked;
    const int error = waitFailure.exchange(0);
    if (error != 0) {
        log().writeLn(20, "Signal handler: error %s (%d) in waitpid()", std::strerror(error), error);
    }
    for (int i = 0; i < MaxChildren; ++i) {
        if (slots[i].state.load(std::memory_order_acquire) == SlotEnded && records[i]) {
            completeChild(i);
            break;
        }
    }
    int count = children_exited.load();
    while (count > 0 && !children_exited.compare_exchange_weak(count, count - 1)) {
    }
}

void serverStopOverdueChildren() {
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < MaxChildren; ++i) {
        ChildRecord* record = records[i].get();
        if (record == nullptr || !record->limited || slots[i].state.load() != SlotRunning) continue;
        const pid_t pid = slots[i].pid.load();
        const pid_t target = record->ownGroup ? -pid : pid;
        if (!record->terminated && now >= record->deadline) {
            log().writeLn(Debug::Logger::LogAlways, "Child process %d ran past its time limit: stopping it",
                          static_cast<int>(pid));
            kill(target, SIGTERM);
            record->terminated = true;
            record->killAt = now + std::chrono::seconds(ChildKillGraceSeconds);
        } else if (record->terminated && !record->killed && now >= record->killAt) {
            kill(target, SIGKILL);
            record->killed = true;
        }
    }
}

void forgetChildConnection(Process* process) {
    for (auto& record : records) {
        if (!record) {
            continue;
        }
        if (record->process == process) {
            record->process = nullptr;
        }
        if (record->param && record->param->process == process) {
            record->param->process = nullptr;
        }
    }
}

int childCount() {
    int count = 0;
    for (const ChildSlot& slot : slots) {
        if (slot.state.load() != SlotEmpty) {
            ++count;
        }
    }
    return count;
}

void resetChildProcessesForTests() {
    {
        ChildSignalBlocked blocked;
        for (int i = 0; i < MaxChildren; ++i) {
            if (slots[i].state.load() == SlotRunning) {
                int status = 0;
                while (waitpid(slots[i].pid.load(), &status, 0) < 0 && errno == EINTR) {
                }
            }
            records[i].reset();
            slots[i].pid.store(0);
            slots[i].status.store(0);
            slots[i].state.store(SlotEmpty);
        }
        children_exited.store(0);
        signal_pending.store(0);
        waitFailure.store(0);
        defer_signal.store(-1);
    }
    if (handlerInstalled) {
        signal(SIGCHLD, SIG_DFL);
        handlerInstalled = false;
    }
}

}  // namespace TolvadProtocol
