#pragma once
// Loopback ports for programs that tests and benchmarks start (tolvad, the
// broker). Header only, so that programs built without the test support
// library (the benchmarks) use it too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testsupport {

// A loopback port that nothing listens on now, reserved for this process.
// The port is drawn below the system's ephemeral range (which starts at
// 32768), so no outgoing connection of a parallel test can take it between
// this choice and the child's bind, and a lock on a file named for it keeps
// other test processes from drawing it too while this one runs.
inline unsigned short freeLoopbackPort() {
    constexpr unsigned first = 20000;
    constexpr unsigned count = 12000;
    static unsigned draw = static_cast<unsigned>(::getpid()) * 7919u +
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string folder = std::filesystem::temp_directory_path().string() + "/tolva-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    for (unsigned attempt = 0; attempt < count; ++attempt) {
        draw = draw * 1103515245u + 12345u;
        const unsigned short port = static_cast<unsigned short>(first + (draw >> 8) % count);
        const std::string lockName = folder + "/" + std::to_string(port);
        const int lockFd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lockFd < 0) continue;
        if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            ::close(lockFd);
            continue;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        if (free) return port;  // the lock is held until this process ends
        ::close(lockFd);
    }
    throw std::runtime_error("no free port");
}

// A TCP socket connected to the loopback port, which the caller closes; -1
// when nothing accepts the connection there.
inline int connectedSocket(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// True when something accepts TCP connections on the loopback port.
inline bool listening(unsigned short port) {
    const int fd = connectedSocket(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

}  // namespace testsupport
