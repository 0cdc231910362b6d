// A TCP connect with a time-out, for probing a port.
#include "general/TcpProbe.h"

#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/RetryingCalls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Closes the descriptor on each return path of tcpPortAnswers; a negative fd, from a failed socket
// call, is left alone.
struct SocketCloser {
    int fd;
    ~SocketCloser() {
        if (fd >= 0) sys_unix_close(fd);
    }
};

bool addressOf(const char* host, in_addr& address) {
    if (!host) return false;
    InternedString dotted(const_cast<char*>(ipcAddr(host)));
    // Without a lookup result the host text itself is parsed: a dotted address still works, a name
    // fails in inet_pton.
    const char* text = dotted.get() ? dotted.get() : host;
    return inet_pton(AF_INET, text, &address) == 1;
}

}  // namespace

bool tcpPortAnswers(const char* host, unsigned short port, int timeoutMs) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (!addressOf(host, peer.sin_addr)) return false;

    SocketCloser socketFd{socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (socketFd.fd < 0) return false;
    if (connect(socketFd.fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return true;
    // An interrupted connect goes on in the background, so EINTR is waited for like EINPROGRESS
    // instead of connecting again.
    if (errno != EINPROGRESS && errno != EINTR) return false;

    pollfd waiting{socketFd.fd, POLLOUT, 0};
    if (retryInterrupted([&] { return poll(&waiting, 1, timeoutMs); }) != 1) return false;
    // A refused connection also wakes the poll, so readiness alone proves nothing; SO_ERROR is 0
    // only when the connect succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socketFd.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
}
