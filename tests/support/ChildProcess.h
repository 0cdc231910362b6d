#pragma once
// Runs code in a child process and reports how it ended, with what it wrote
// on standard error and standard output. Used for exit statuses, signals and
// report lines, which would end or disturb the test process itself.
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildResult {
    bool exited = false;     // ended by exit(); `status` holds the exit status
    int status = -1;
    bool signalled = false;  // ended by a signal; `signal` holds its number
    int signal = 0;
    std::string out;         // everything written to standard output
    std::string err;         // everything written to standard error
};

// Forks, runs `body` in the child (exit status 0 when it returns), and waits.
// Core files are off in the child. A body that throws ends the child as an
// uncaught exception ends a program: the exception's text on standard error,
// then SIGABRT.
ChildResult runInChild(const std::function<void()>& body);

// Runs a program with its arguments (argv[0] is `program`), with `env`
// entries "NAME=value" added to the environment and `input` on standard input.
// Input that the program leaves unread is dropped when it ends.
ChildResult runProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, const std::string& input = {});

}  // namespace testsupport
