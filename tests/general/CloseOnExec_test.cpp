// Descriptors of the endpoint and the log are closed in child processes, so
// the archive programs the server starts inherit none of them.
#include "general/IPC.h"
#include "general/Logger.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

namespace {

// Opens a listener, a client and an accepted connection on the loopback interface, then a log
// file, and checks the close-on-exec flag on the descriptor of each. The sockets give their
// descriptor through sd(); the log's is found by matching its path against the links in
// /proc/self/fd.
bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The descriptor of this process that is open on `path`, or -1.
int descriptorOf(const std::string& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    if (!dir) return -1;
    while (dirent* entry = readdir(dir.get())) {
        char target[PATH_MAX] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // readlink writes no closing zero, so its result bounds the text; the entries "." and ".."
        // are no links, fail here and so never reach stoi.
        if (n > 0 && path == std::string(target, static_cast<size_t>(n))) return std::stoi(entry->d_name);
    }
    return -1;
}

unsigned short portOf(IPC& listener) {
    // The listener is opened with port 0, so the kernel picks a free port and getsockname is how
    // the client learns which.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener.sd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

TEST(CloseOnExec, ListenerClientAndAcceptedSockets) {
    IPC* listenerOut = nullptr;
    ASSERT_EQ(ipcServerSocket(nullptr, 0, &listenerOut, true), nullptr);
    std::unique_ptr<IPC> listener(listenerOut);
    EXPECT_TRUE(closeOnExec(listener->sd()));

    IPC* clientOut = nullptr;
    ASSERT_EQ(ipcClientSocket(nullptr, portOf(*listener), "127.0.0.1", &clientOut), nullptr);
    std::unique_ptr<IPC> client(clientOut);
    EXPECT_TRUE(closeOnExec(client->sd()));

    ASSERT_EQ(ipcAccept(listener.get()), nullptr);
    std::unique_ptr<IPC> accepted(ipcGetServerClient(listener.get()));
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(closeOnExec(accepted->sd()));
}

TEST(CloseOnExec, LogFile) {
    testsupport::TempDir dir;
    const std::string path = dir.file("server.log");
    Debug::Logger log;
    ASSERT_EQ(log.start(path.c_str(), 1), nullptr);
    // Looked up between start and stop, while the log still holds its file open.
    const int fd = descriptorOf(path);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closeOnExec(fd));
    log.stop();
}
