/*
 * Runs a function or a program in a forked child and returns what it wrote and how it ended. Both
 * entry points create the pipes, flush stdio and fork; the child puts the pipes on its standard
 * streams, while the parent goes on to finish. That closes the parent's copies of the child's
 * ends, lets collect read until both outputs close, and only then waits for the child, because a
 * child stuck on a full output pipe would never end.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace testsupport {
namespace {

// Owns both ends; -1 marks a closed one, which collect uses as its loop state. O_CLOEXEC keeps the
// original descriptors out of an executed program, where a stray write end would hold off the end
// of file.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() { closeAll(); }
    void closeAll() {
        for (int& f : fd) {
            if (f >= 0) ::close(f);
            f = -1;
        }
    }
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

// Called in the child only, so a body or program that is meant to crash leaves no core file and
// the test program keeps its own limit.
void noCoreFiles() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Keeps SIGPIPE from the calling thread while it lives: a child that ends
// without reading all its input must not end the test process through a
// write to its closed pipe. A SIGPIPE raised meanwhile is taken away before
// the old mask comes back.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    }
    ~SigpipeBlocked() {
        const timespec now{0, 0};
        // The zero timeout only polls: the loop ends as soon as no SIGPIPE is pending.
        while (sigtimedwait(&pipeOnly_, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipeOnly_;
    sigset_t previous_;
};

// Reads both pipes until both are closed, feeding `input` to the child.
void collect(Pipe& out, Pipe& err, Pipe* in, const std::string& input, ChildResult& result) {
    SigpipeBlocked quietWrites;
    size_t written = 0;
    // With nothing to send, the child must see the end of its input at once.
    if (in && input.empty()) in->closeEnd(1);
    while (out.fd[0] >= 0 || err.fd[0] >= 0 || (in && in->fd[1] >= 0)) {
        pollfd fds[3];
        int n = 0;
        // An index of -1 means that this pipe was already closed and is not polled in this round.
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (out.fd[0] >= 0) { outIdx = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
        if (err.fd[0] >= 0) { errIdx = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
        if (in && in->fd[1] >= 0) { inIdx = n; fds[n++] = {in->fd[1], POLLOUT, 0}; }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[4096];
        auto drain = [&](int idx, Pipe& p, std::string& into) {
            // Any event leads to a read, a hang-up included: the read still returns what is left
            // in the pipe, and then 0, which closes it.
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t got = ::read(p.fd[0], buf, sizeof buf);
            if (got > 0) into.append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR) p.closeEnd(0);
        };
        drain(outIdx, out, result.out);
        drain(errIdx, err, result.err);
        if (inIdx >= 0 && fds[inIdx].revents) {
            ssize_t put = ::write(in->fd[1], input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            if (put < 0 && errno != EINTR) in->closeEnd(1);
            // Closing tells the child that its input is complete; a program that reads to the end
            // of file would wait otherwise.
            if (written == input.size()) in->closeEnd(1);
        }
    }
}

ChildResult finish(pid_t pid, Pipe& out, Pipe& err, Pipe* in, const std::string& input) {
    ChildResult result;
    // While the parent holds a write end, reading never reports end of file and collect would not
    // return.
    out.closeEnd(1);
    err.closeEnd(1);
    if (in) in->closeEnd(0);
    collect(out, err, in, input, result);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signalled = true;
        result.signal = WTERMSIG(status);
    }
    return result;
}

void redirect(Pipe& p, int target) {
    dup2(p.fd[1], target);
}

}  // namespace

ChildResult runInChild(const std::function<void()>& body) {
    Pipe out, err;
    // Text still buffered here would be copied into the child and flushed there into the captured
    // output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        noCoreFiles();
        redirect(out, 1);
        redirect(err, 2);
        // An exception must not return into the test program, which would
        // run its remaining tests in the child: it ends the child as an
        // uncaught exception ends a program (its text on standard error,
        // then abort).
        try {
            body();
        } catch (...) {
            std::terminate();
        }
        // _exit skips the exit handlers and static destructors of the test program, but also the
        // stdio flush, so that is done by hand.
        fflush(nullptr);
        _exit(0);
    }
    return finish(pid, out, err, nullptr, {});
}

ChildResult runProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& input) {
    Pipe out, err, in;
    std::vector<std::string> argvText;
    argvText.push_back(program);
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argvText, which must not grow after this.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // putenv keeps the pointer it is given and needs writable text, hence the copy. The entries
    // add to or replace the inherited environment.
    std::vector<std::string> envText = env;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        noCoreFiles();
        dup2(in.fd[0], 0);
        redirect(out, 1);
        redirect(err, 2);
        for (auto& e : envText) putenv(e.data());
        execvp(program.c_str(), argv.data());
        // Reached only when execvp fails. The caller then sees a normal exit with status 127 and
        // this text in err.
        const char msg[] = "exec failed\n";
        (void)!::write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    return finish(pid, out, err, &in, input);
}

}  // namespace testsupport
