/*
 * Serves registered bodies over HTTP on a loopback port from a background thread, with a 404 for
 * unknown paths. The socket listens before the thread starts, so clients can connect once the
 * constructor returns. run() takes one connection at a time, and answer() looks the path up in
 * bodies_, which serve() and forget() change under the same mutex.
 */
#include "tests/support/TinyHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

TinyHttpServer::TinyHttpServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, so bind picks a free one and getsockname writes it back into
    // address.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(stopPipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot start the HTTP server");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

// The byte in the pipe wakes the thread from its endless poll. Joining comes before the closes
// because run() uses these descriptors and heldOpen_ without a lock.
TinyHttpServer::~TinyHttpServer() {
    (void)!write(stopPipe_[1], "x", 1);
    thread_.join();
    for (int fd : heldOpen_) close(fd);
    close(listener_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
}

std::string TinyHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TinyHttpServer::serve(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_[path] = body;
}

void TinyHttpServer::forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_.erase(path);
}

void TinyHttpServer::run() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++requests_;
        // A silent server accepts and counts the connection but keeps it open unanswered, so the
        // client is left waiting.
        if (silent_) {
            heldOpen_.push_back(fd);
            continue;
        }
        answer(fd);
        close(fd);
    }
}

void TinyHttpServer::answer(int fd) {
    std::string request;
    char chunk[1024];
    // The headers may arrive in several pieces, so reading goes on to the blank line or the size
    // limit. The two seconds apply to each wait.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 2000) <= 0) return;
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return;
        request.append(chunk, static_cast<size_t>(got));
    }
    // For "GET /a.crl HTTP/1.0" the spaces are at 3 and 10, so six characters from 4 give
    // "/a.crl".
    const auto pathStart = request.find(' ') + 1;
    const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
    std::string response;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = bodies_.find(path);
        if (found == bodies_.end()) {
            response = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        } else {
            response = "HTTP/1.0 200 OK\r\nContent-Type: application/pkix-crl\r\nContent-Length: " +
                       std::to_string(found->second.size()) + "\r\n\r\n" + found->second;
        }
    }
    size_t sent = 0;
    while (sent < response.size()) {
        // send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an error
        // instead of a SIGPIPE.
        const ssize_t put = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) return;
        sent += static_cast<size_t>(put);
    }
}

}  // namespace testsupport
