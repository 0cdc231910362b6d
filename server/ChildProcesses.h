#pragma once
// Child processes for long jobs (archives, directory copies), so that the
// server's one thread keeps serving. serverExecute forks a child that runs a
// program or a function and files it in a table of MaxChildren slots with the
// connection that waits for it and a completion callback. The SIGCHLD handler
// only reaps the table's children and marks them ended; the loop then calls
// server_child_cleanup while children_exited is above zero, which completes
// one ended child per call.
//
// A program is run from an argument vector (execvp), never through a shell
// and never by splitting a text at blanks. Descriptors the server opens here
// carry FD_CLOEXEC, and between fork and exec the child writes nothing but
// raw bytes to a pipe: a failed exec is logged by the server when the child
// is collected.
#include <memory>
#include <string>
#include <vector>

namespace TolvadProtocol {

class Process;

// The parameter block of a child, handed to its completion callback. The
// child's record owns it; the callback may read and change it, not free it.
struct cb_param_t {
    std::string firstFile;    // first temporary file name
    std::string secondFile;   // second temporary file name
    std::string archivePath;  // zip only; empty otherwise
    std::string target;       // a restore's target folder (its client name); empty otherwise
    Process* process = nullptr;  // the waiting connection
    // Set before the callback runs: the child ran its program (or function)
    // and exited with 0.
    bool exitedWithZero = false;
    // Set before the callback runs: the child ran past its time limit and
    // was stopped.
    bool timedOut = false;
};

// Runs when the child has ended: null, or a failure text for the waiting
// request: a catalogue text, or an interned string whose reference passes to
// the caller. It may throw.
using ChildCallback = const char* (*)(cb_param_t* param);
// Runs in a child; the child's exit status is the error number it leaves
// (0 on success).
using ChildFunction = void (*)(void* userData);

// The program and arguments of a child. An argument can carry a secret (a
// challenge answer): the log then shows its masked form instead.
class ChildCommand {
public:
    ChildCommand() = default;
    // The first argument is the program, found through the search path.
    explicit ChildCommand(std::vector<std::string> arguments);
    ChildCommand& add(std::string argument);
    ChildCommand& addSecret(std::string argument, std::string shownInLog);

    bool empty() const { return arguments.empty(); }
    const std::vector<std::string>& getArguments() const { return arguments; }
    // The arguments as the log shows them, joined by blanks.
    std::string loggedLine() const;

    // The child's working directory (the server's own never changes): a
    // child that cannot enter it runs nothing and ends as a program that
    // could not be run.
    ChildCommand& setWorkingDirectory(std::string directory);
    const std::string& getWorkingDirectory() const { return workingDirectory; }
    // The child leads a process group of its own, so that it and whatever
    // it starts can be stopped together.
    ChildCommand& setOwnProcessGroup();
    bool ownProcessGroup() const { return ownGroup; }
    // At most this many seconds (0: no limit): then serverStopOverdueChildren
    // sends SIGTERM (to the process group when the child leads one), and
    // SIGKILL ChildKillGraceSeconds later.
    ChildCommand& setTimeLimit(int seconds);
    int getTimeLimit() const { return timeLimit; }

private:
    std::vector<std::string> arguments;
    std::vector<std::string> shown;
    std::string workingDirectory;
    bool ownGroup = false;
    int timeLimit = 0;
};

constexpr int MaxChildren = 256;
// Seconds between the SIGTERM of a child past its time limit and its SIGKILL.
constexpr int ChildKillGraceSeconds = 10;

// Starts a child that runs `command` (when not null and not empty) or else
// `function` with `userData`. Without a parameter block the child gets an
// empty one; the waiting connection (may be null) is put in the block when
// the block names none. Null on success, else "Too
// many processes" (no fork happens) or "Fork failed". With neither a command
// nor a function, logs "No action to execute, returning" and returns null.
const char* serverExecute(Process* process, ChildCallback callback, std::unique_ptr<cb_param_t> param,
                          ChildFunction function, void* userData, const ChildCommand* command);
const char* serverSystem(const ChildCommand& command, Process* process, std::unique_ptr<cb_param_t> param,
                         ChildCallback callback);
const char* serverFork(Process* process, ChildCallback callback, std::unique_ptr<cb_param_t> param,
                       ChildFunction function, void* userData);

// The SIGCHLD handler, installed by the first serverExecute.
void server_child_handle(int signal);

// Ended children not yet completed; the loop calls server_child_cleanup
// while this is above zero.
int childrenExited();

// Completes the first ended child in slot order: runs its callback; when the
// callback reports nothing and the child could not run its program, did not
// exit with 0 or was killed by a signal, that is the failure. A failure
// replaces the waiting connection's prepared reply with an "A"/"F" reply
// (unless the connection was stopped). A callback that throws is logged, its
// failure text is "child process completion failed", and the record is freed
// all the same. Then a stopped connection is halted and a waiting one made
// runnable. SIGCHLD is blocked meanwhile.
void server_child_cleanup();

// Stops the children that ran past their time limit (SIGTERM, then SIGKILL
// when they are still there ChildKillGraceSeconds later); their end is
// completed as any other, with the parameter block's timedOut set. The
// housekeeping step runs it.
void serverStopOverdueChildren();

// A connection that goes away: no child record points to it any more.
void forgetChildConnection(Process* process);

// Children in the table (running or ended, not yet completed).
int childCount();

// Waits for every child of the table to end, completes none of them, and
// empties the table; restores SIGCHLD's default action. For tests.
void resetChildProcessesForTests();

}  // namespace TolvadProtocol
