#pragma once
// A timer signal that keeps interrupting the blocking calls of the test's
// thread: SIGALRM every half millisecond, handled without SA_RESTART, so
// that a blocked read or write fails with EINTR or returns short. Threads
// made with unsignalledThread block the signal, so that only the calling
// thread is interrupted.
#include <signal.h>
#include <sys/time.h>

#include <functional>
#include <thread>

namespace testsupport {

class InterruptingTimer {
public:
    InterruptingTimer() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        installed = sigaction(SIGALRM, &action, &previous) == 0;
    }
    ~InterruptingTimer() {
        stop();
        if (installed) sigaction(SIGALRM, &previous, nullptr);
    }
    InterruptingTimer(const InterruptingTimer&) = delete;
    InterruptingTimer& operator=(const InterruptingTimer&) = delete;

    bool ready() const { return installed; }
    void start() {
        struct itimerval often {{0, 500}, {0, 500}};
        setitimer(ITIMER_REAL, &often, nullptr);
    }
    void stop() {
        struct itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
    }

    // Runs `body` on a thread that never takes the timer's signal.
    static std::thread unsignalledThread(std::function<void()> body) {
        sigset_t alarm, old;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &old);
        std::thread thread(std::move(body));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return thread;
    }

private:
    struct sigaction previous {};
    bool installed = false;
};

}  // namespace testsupport
