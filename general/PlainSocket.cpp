// The plain TCP stream: poll for readiness, read once, send everything or
// (queueing) as much as the descriptor takes now, keeping the rest.
#include "general/PlainSocket.h"

#include "general/Logger.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using Debug::Logger;

constexpr unsigned TraceLevel = 20;
// POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND
constexpr short ReadableEvents = 0xC3;

bool tracing() { return Logger::getLogger().getLevel() >= TraceLevel; }

}  // namespace

PlainSocket::PlainSocket(int descriptor) : descriptor(descriptor) {}

PlainSocket::~PlainSocket() { PlainSocket::close(); }

void PlainSocket::initialize() {}

int PlainSocket::getRawSocket() { return descriptor; }

void PlainSocket::close() {
    if (descriptor == -1) return;
    // Not repeated after EINTR: the descriptor is released either way.
    ::close(descriptor);
    // Marks the descriptor as closed, so that the destructor after an explicit close cannot close
    // a number the system has since given to something else.
    descriptor = -1;
}

bool PlainSocket::isDataAvailable(int timeoutMs) {
    if (timeoutMs < 0) return true;
    pollfd entry{descriptor, ReadableEvents, 0};
    int ready;
    do {
        entry.revents = 0;
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready == -1 && errno == EINTR);
    // A hang-up or error on the descriptor also counts as ready, which lets the following read
    // report it.
    return ready > 0;
}

int PlainSocket::recv(unsigned char* buffer, int size, int& error, int timeoutMs) {
    // Preset for the early return below: a time-out and a failed poll both show as EAGAIN.
    error = EAGAIN;
    // Not waiting needs no poll: a receive that does not block tells the same
    // with one call less (the server loop has polled already).
    if (timeoutMs > 0 && !PlainSocket::isDataAvailable(timeoutMs)) return -1;
    // A time-out of 0 reads without blocking, a negative one blocks until something arrives, and a
    // positive one has already been waited out by the poll above.
    const int flags = timeoutMs == 0 ? MSG_DONTWAIT : 0;
    ssize_t count;
    do {
        error = 0;
        count = ::recv(descriptor, buffer, static_cast<size_t>(size), flags);
    } while (count == -1 && errno == EINTR);
    // errno is copied before the trace line, because logging may change it. Folding EWOULDBLOCK
    // into EAGAIN leaves callers one value to test.
    if (count == -1) error = errno == EWOULDBLOCK ? EAGAIN : errno;
    if (tracing()) Logger::getLogger().writeLn(TraceLevel, "PlainSocket::recv() read %d bytes, errcode=%i", static_cast<int>(count), error);
    return static_cast<int>(count);
}

long PlainSocket::sendNow(const unsigned char* bytes, std::size_t length, int& error) {
    error = 0;
    for (;;) {
        const ssize_t sent = ::send(descriptor, bytes, length, MSG_DONTWAIT);
        if (sent >= 0) return static_cast<long>(sent);
        if (errno == EINTR) continue;
        // A full descriptor is not a failure: 0 tells send to keep the bytes and flushOutput to
        // stop for now.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        error = errno;
        return -1;
    }
}

void PlainSocket::keep(const unsigned char* bytes, std::size_t length) {
    pending.append(reinterpret_cast<const char*>(bytes), length);
}

long PlainSocket::flushOutput(int& error) {
    error = 0;
    while (pendingOutput() > 0) {
        // Sending starts at pendingAt, so a partial send only moves an index instead of shifting
        // the text. With 10 bytes kept and 4 taken, pendingAt becomes 4, the result is 6 and the
        // next call goes on at byte 4. After a failure the unsent bytes stay kept.
        const long sent = sendNow(reinterpret_cast<const unsigned char*>(pending.data()) + pendingAt,
                                  pendingOutput(), error);
        if (sent < 0) return -1;
        if (sent == 0) break;
        pendingAt += static_cast<std::size_t>(sent);
    }
    if (pendingOutput() == 0) {
        // Drained: an idle connection keeps no large buffer.
        pending.clear();
        // clear() alone may leave the capacity allocated.
        pending.shrink_to_fit();
        pendingAt = 0;
    }
    return static_cast<long>(pendingOutput());
}

int PlainSocket::send(const unsigned char* bytes, int length, int& error) {
    if (length == 0) return 0;
    if (queueOutput) {
        error = 0;
        std::size_t sent = 0;
        // The descriptor is tried directly only when nothing is kept, otherwise new bytes would
        // overtake older ones. Kept bytes are not retried here; they leave only through
        // flushOutput.
        if (pendingOutput() == 0) {
            const long now = sendNow(bytes, static_cast<std::size_t>(length), error);
            if (now < 0) return -1;
            sent = static_cast<std::size_t>(now);
        }
        // If the descriptor took 4 of 10 bytes, the last 6 are kept and the caller still gets 10.
        // When it took all of them this appends nothing.
        keep(bytes + sent, static_cast<std::size_t>(length) - sent);
        return length;
    }
    int remaining = length;
    while (remaining > 0) {
        // length - remaining is the count already sent: after 300 of 1000 bytes, the next call
        // starts at offset 300 and asks for 700.
        const ssize_t sent = ::send(descriptor, bytes + (length - remaining), static_cast<size_t>(remaining), 0);
        if (sent == -1) {
            // Saved at once, since the log calls below may overwrite errno.
            error = errno;
            if (error == EINTR) {
                Logger::getLogger().writeLn(TraceLevel, "send() returned ERR_INTERRUPT on %d (continuing)", descriptor);
                continue;
            }
            if (error == EPIPE) Logger::getLogger().writeLn(TraceLevel, "send() generated EPIPE on %d", descriptor);
            return -1;
        }
        if (tracing()) Logger::getLogger().writeLn(TraceLevel, "send() sent %d bytes", static_cast<int>(sent));
        if (sent > remaining) {
            Logger::getLogger().writeLn(Logger::LogAlways, "Unexpected: send() sent more than requested: %d bytes",
                                        static_cast<int>(sent));
            break;
        }
        remaining -= static_cast<int>(sent);
    }
    return length;
}

std::string PlainSocket::getTextualDescription() { return "FD: " + std::to_string(getRawSocket()); }

std::string PlainSocket::getPartnerCN() const { return {}; }

std::string PlainSocket::getPartnerFingerprint() const { return {}; }
