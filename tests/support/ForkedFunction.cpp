/*
 * Carries a child's result to the parent through one pipe: the child writes its whole text and
 * exits, while the parent gathers pieces in `out` until end of file sets `ended`. The parent
 * closes its own write end, or that end of file would never come. Destruction kills a child that
 * has not ended, then reaps it.
 */
#include "tests/support/ForkedFunction.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

namespace testsupport {

namespace {

void writeAll(int descriptor, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(descriptor, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

ForkedFunction::ForkedFunction(const std::function<std::string()>& body) {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork");
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& exception) {
            text = std::string("exception: ") + exception.what();
        }
        // _exit then leaves without running the exit handlers or flushing the stdio buffers copied
        // from the test process.
        writeAll(fds[1], text);
        ::_exit(0);
    }
    ::close(fds[1]);
}

ForkedFunction::~ForkedFunction() {
    if (pid > 0 && !ended) ::kill(pid, SIGKILL);
    reap();
    if (fds[0] >= 0) ::close(fds[0]);
}

// Reads what is there (or, when waiting, the next piece); false once the
// child has closed its end.
bool ForkedFunction::readSome(bool wait) {
    if (!wait) {
        pollfd entry{fds[0], POLLIN, 0};
        // False here means only that nothing has arrived; `ended` stays unset, so finished()
        // reports false.
        if (::poll(&entry, 1, 0) <= 0) return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
        ended = true;
        return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool ForkedFunction::finished() {
    while (!ended && readSome(false)) {
    }
    return ended;
}

std::string ForkedFunction::finish() {
    while (!ended) readSome(true);
    reap();
    return out;
}

void ForkedFunction::reap() {
    if (pid <= 0) return;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Marks the child as collected, so the destructor does not wait again after finish().
    pid = -1;
}

}  // namespace testsupport
