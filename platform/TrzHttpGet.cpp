/*
 * Fetches a small resource over plain HTTP, with one deadline and one size limit for the whole
 * exchange. httpGet parses the URL, resolves the host, connects to the first address that answers,
 * sends an HTTP/1.0 request, reads until the server closes and then checks the answer. The socket
 * is non-blocking and each wait goes through waitFor, which recomputes the time left, so no step
 * gets a time-out of its own. A step that fails returns false or an empty result, and httpGet
 * passes on a reason in why.
 */
#include "platform/TrzHttpGet.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace trz {
namespace {

// Room for the status line and headers in front of the body.
const std::size_t kMaxHeaderBytes = 16 * 1024;

// Rounds down, so less than a millisecond counts as 0 and poll returns at once. The cap of one
// day, 86400000 ms, keeps the result within an int and never negative, which poll would take as no
// time limit.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 24 * 3600 * 1000LL));
}

bool isHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

bool isPathChar(char c) { return c > 0x20 && c < 0x7f; }

// Closes the descriptor on every way out of a scope, unless release has handed it on.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Waits for `events` on the descriptor until the deadline.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    // A signal interrupts poll with EINTR; the loop then waits again for only the time that
    // remains. True can also mean an error or hang-up on the socket, which the caller's next
    // socket call reports.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, millisecondsLeft(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// One name look-up, run on a thread of its own so that the caller can stop
// waiting at the deadline; the thread finishes and frees it on its own.
struct Lookup {
    // Guards the members below, which the look-up thread writes and resolve reads.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int result = EAI_FAIL;
    AddrInfoPtr addresses{nullptr, freeaddrinfo};
};

AddrInfoPtr resolve(const HttpUrl& url, Clock::time_point deadline, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // A numeric address needs no name server and cannot block, so it is handled here without a
    // thread.
    if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) == 0) {
        return AddrInfoPtr(found, freeaddrinfo);
    }
    auto lookup = std::make_shared<Lookup>();
    hints.ai_flags = AI_NUMERICSERV;
    // getaddrinfo has no time-out, hence the thread. It captures copies and a share of lookup,
    // because resolve may have returned by the time it ends; the last holder then frees the
    // addresses.
    std::thread([lookup, hints, host = url.host, port = url.port] {
        addrinfo* result = nullptr;
        const int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->result = code;
        lookup->addresses.reset(code == 0 ? result : nullptr);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // The predicate covers both a thread that finished before the wait began and a spurious
    // wake-up.
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
        why = "the look-up of " + url.host + " took too long";
        return AddrInfoPtr(nullptr, freeaddrinfo);
    }
    if (lookup->result != 0) why = "the host " + url.host + " is not known";
    return std::move(lookup->addresses);
}

int connectWithin(const addrinfo* address, Clock::time_point deadline) {
    const int fd = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    Descriptor guard(fd);
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) return -1;
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return -1;
    }
    return guard.release();
}

bool sendAll(int fd, const std::string& data, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise
        // SIGPIPE could end the process. A partial send moves sent forward, and the loop sends the
        // rest.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the server closes, refusing more than `limit` bytes.
bool receiveAll(int fd, std::size_t limit, Clock::time_point deadline, std::string& response, std::string& why) {
    char chunk[8192];
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline)) {
            why = "no complete answer within the time-out";
            return false;
        }
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // The request asks for the connection to be closed, so the end of the stream marks the end
        // of the answer. Whether it is complete is for parseResponse to judge.
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            why = std::string("the connection failed: ") + std::strerror(errno);
            return false;
        }
        response.append(chunk, static_cast<std::size_t>(n));
        // Checked after each chunk, so memory use exceeds the limit by at most one chunk of 8192
        // bytes.
        if (response.size() > limit) {
            why = "the answer is larger than the maximum response size";
            return false;
        }
    }
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool parseResponse(const std::string& response, std::size_t maxBody, std::string& body, std::string& why) {
    const auto headerEnd = response.find("\r\n\r\n");
    if (headerEnd == std::string::npos || response.compare(0, 5, "HTTP/") != 0) {
        why = "the answer is not HTTP";
        return false;
    }
    const auto statusStart = response.find(' ');
    // Only status 200 passes; a redirect is therefore reported as a failure and not followed.
    if (statusStart == std::string::npos || response.compare(statusStart + 1, 3, "200") != 0) {
        why = "the server answered " + response.substr(0, response.find("\r\n"));
        return false;
    }
    body = response.substr(headerEnd + 4);
    // Starts after the status line. With no headers at all this is already past headerEnd, and the
    // loop does not run.
    std::size_t lineStart = response.find("\r\n") + 2;
    while (lineStart < headerEnd) {
        const auto lineEnd = response.find("\r\n", lineStart);
        const std::string line = lowerCase(response.substr(lineStart, lineEnd - lineStart));
        lineStart = lineEnd + 2;
        // Chunk sizes would otherwise remain mixed into the body, since nothing here decodes them.
        if (line.compare(0, 18, "transfer-encoding:") == 0 && line.find("identity") == std::string::npos) {
            why = "the answer uses a transfer encoding";
            return false;
        }
        if (line.compare(0, 15, "content-length:") == 0) {
            const unsigned long long length = std::strtoull(line.c_str() + 15, nullptr, 10);
            // Catches a connection that closed too early; bytes beyond the stated length are cut
            // off below.
            if (length > body.size()) {
                why = "the answer is shorter than its content length";
                return false;
            }
            body.resize(static_cast<std::size_t>(length));
        }
    }
    // Still needed after receiveAll, whose limit includes room for headers: with maxBody 204800 it
    // lets 221184 bytes through, so short headers could leave too large a body.
    if (body.size() > maxBody) {
        why = "the answer is larger than the maximum response size";
        return false;
    }
    return true;
}

}  // namespace

// Splits the URL into host, port and path, and writes parsed only on success. The scheme may be in
// any case, the port defaults to 80, and a fragment is dropped because it is never sent to a
// server.
bool parseHttpUrl(const std::string& url, HttpUrl& parsed) {
    if (lowerCase(url.substr(0, 7)) != "http://") return false;
    const auto pathStart = url.find('/', 7);
    const std::string authority = url.substr(7, pathStart == std::string::npos ? std::string::npos : pathStart - 7);
    std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    path = path.substr(0, path.find('#'));
    // The path goes into the request line as it stands, where a space or line break would end it
    // early.
    if (!std::all_of(path.begin(), path.end(), isPathChar)) return false;

    std::string host;
    std::string port = "80";
    std::string rest;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return false;
        // The brackets are removed because getaddrinfo expects the bare address; httpGet puts them
        // back for the Host header.
        host = authority.substr(1, close - 1);
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
        rest = authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string::npos ? "" : authority.substr(colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), isHostChar)) return false;
    }
    if (!rest.empty()) {
        // Here rest is empty or should be a colon with one to five digits. For "host:8080" the
        // colon is at 4, rest is ":8080" and port becomes "8080".
        if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
        port = rest.substr(1);
        if (port.find_first_not_of("0123456789") != std::string::npos) return false;
        const long number = std::strtol(port.c_str(), nullptr, 10);
        if (number < 1 || number > 65535) return false;
    }
    parsed = HttpUrl{host, port, path};
    return true;
}

// The caller may use body only when this returns true, since a refused answer can already have
// been copied into it.
bool httpGet(const std::string& url, Clock::time_point deadline, std::size_t maxBody, std::string& body,
             std::string& why) {
    HttpUrl parsed;
    if (!parseHttpUrl(url, parsed)) {
        why = "not a usable HTTP URL: " + url;
        return false;
    }
    AddrInfoPtr addresses = resolve(parsed, deadline, why);
    if (!addresses) return false;
    int fd = -1;
    // Tries the addresses in the resolver's order and stops at the first connection; all attempts
    // share the one deadline.
    for (const addrinfo* address = addresses.get(); address != nullptr && fd < 0; address = address->ai_next) {
        fd = connectWithin(address, deadline);
    }
    if (fd < 0) {
        why = "cannot connect to " + parsed.host + ":" + parsed.port;
        return false;
    }
    Descriptor connection(fd);
    const std::string hostHeader = parsed.host.find(':') != std::string::npos ? "[" + parsed.host + "]" : parsed.host;
    // HTTP/1.0 keeps the answer simple: a server should not use chunked encoding and closes the
    // connection when done, which receiveAll relies on.
    const std::string request = "GET " + parsed.path + " HTTP/1.0\r\nHost: " + hostHeader + ":" + parsed.port +
                                "\r\nAccept: application/pkix-crl\r\nConnection: close\r\n\r\n";
    if (!sendAll(fd, request, deadline)) {
        why = "cannot send the request to " + parsed.host;
        return false;
    }
    std::string response;
    return receiveAll(fd, maxBody + kMaxHeaderBytes, deadline, response, why) &&
           parseResponse(response, maxBody, body, why);
}

}  // namespace trz
