#pragma once
// Runs a function in a forked child while the test goes on; the text it
// returns comes back through a pipe. Used where the test process must serve
// the other end of a connection the child makes. A child still running when
// the object ends is killed.
#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

class ForkedFunction {
public:
    // Forks and runs `body` in the child. A body that throws returns
    // "exception: " and the exception's text.
    explicit ForkedFunction(const std::function<std::string()>& body);
    ~ForkedFunction();
    ForkedFunction(const ForkedFunction&) = delete;
    ForkedFunction& operator=(const ForkedFunction&) = delete;

    // Takes what has arrived without waiting; true once the child is done.
    bool finished();
    // Waits for the child to end and returns all it sent.
    std::string finish();
    // What has arrived so far.
    const std::string& result() const { return out; }

private:
    bool readSome(bool wait);
    void reap();

    int fds[2] = {-1, -1};
    pid_t pid = -1;
    std::string out;
    bool ended = false;
};

}  // namespace testsupport
