// The connection endpoint: set-up of TCP and Unix-domain endpoints,
// accepting and handing over connections, sends and receives with
// time-outs, and host-name look-ups.
#include "general/IPC.h"

#include "general/Assertions.h"
#include "general/Buffer.h"
#include "general/GeneralMessages.h"
#include "general/IPCException.h"
#include "general/Logger.h"
#include "general/PlainSocket.h"
#include "general/ProductLogger.h"
#include "general/RetryingCalls.h"
#include "general/SecureCommsException.h"
#include "general/SecureSocket.h"
#include "general/ServerTime.h"
#include "general/SimpleGlobals.h"
#include "general/SslEnvFactory.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <utility>
#include <vector>

namespace {

using Debug::Logger;

constexpr unsigned ConnectionLevel = 3;
constexpr unsigned InjectedErrorLevel = 6;
constexpr unsigned TraceLevel = 20;
// The longest time-out in seconds whose milliseconds fit in an int.
constexpr int MaxTimeoutSeconds = 2147483;
// A burst of connects waits in the system's queue rather than being refused
// or timing out behind a short one.
constexpr int ListenBacklog = SOMAXCONN;
// Counts the closing zero too, so receiveString takes at most 1999 bytes in one call.
constexpr int ReceiveStringRoom = 2000;
constexpr int HostNameRoom = 256;

Logger& programLog() { return Logger::getLogger(); }

// Guards the trace lines on the send and receive paths, so that below level 20 their arguments are
// not formatted for each transfer.
bool tracing() { return programLog().getLevel() >= TraceLevel; }

// The interned system text of a socket error.
const char* systemErrorText(int error) {
    // Zero gets a text of its own because strerror(0) would read like a success message in what is
    // a failure result.
    if (error == 0) return Str_Save_Ex(nullptr, Internal_IPCSocketErrorNoFailure_Mess_EN_PRIVATE);
    // strerror may reuse its buffer on the next call, so the text is saved before it is handed
    // out.
    return Str_Save_Ex(nullptr, std::strerror(error));
}

// Throws the IPCException of a failed set-up step, with the error number of
// the failed call.
[[noreturn]] void throwStep(int line, const char* stepText) {
    // errno is read before anything else and put back after the definition is built, since
    // building it may make calls that overwrite errno. Call this straight after the failed system
    // call, with nothing in between.
    const int error = errno;
    const TolvaException::ArgsDef definition(nullptr, stepText);
    errno = error;
    throw IPCException(__FILE__, line, definition);
}

// Whether the next send fails on purpose (error_rate per mille).
bool injectError() {
    // Leaving here for a rate of 0 or less also means that the generator is not seeded until
    // injection is switched on.
    if (error_rate <= 0) return false;
    static std::minstd_rand generator(std::random_device{}());
    // The remainder runs from 0 to 999. With error_rate 5 the values 0 to 4 inject a failure,
    // which is about 5 sends in 1000; a rate of 1000 or more fails each send.
    return static_cast<int>(generator() % 1000) < error_rate;
}

// A descriptor that is closed unless something took it over.
class Descriptor {
public:
    Descriptor() = default;
    ~Descriptor() {
        if (fd != -1) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // Closes the descriptor held so far before taking the new one. Passing the descriptor that is
    // already held would therefore close it and keep a dead number.
    void reset(int descriptor) {
        if (fd != -1) ::close(fd);
        fd = descriptor;
    }
    int get() const { return fd; }
    // Gives up ownership: the member becomes -1, so the destructor no longer closes the descriptor
    // and the caller has to.
    int release() { return std::exchange(fd, -1); }

private:
    int fd = -1;
};

// A new PlainSocket over the guarded descriptor, which it then owns.
std::unique_ptr<PlainSocket> plainSocketOver(Descriptor& descriptor) {
    // The guard lets go only after the PlainSocket exists. If make_unique throws, the descriptor
    // is still guarded and gets closed; releasing it first would leak it.
    auto socket = std::make_unique<PlainSocket>(descriptor.get());
    descriptor.release();
    return socket;
}

// The default maker, used by makeSocket as long as setSecureSocketMaker has not installed another
// one. It has the same signature as SecureSocketMaker so that the two are interchangeable.
std::unique_ptr<ISocket> newSecureSocket(SSL::SslEnvFactory* factory, std::unique_ptr<PlainSocket> plain,
                                         bool isServer, const std::string& expectedPeerCN) {
    return std::make_unique<SSL::SecureSocket>(factory, std::move(plain), isServer, expectedPeerCN);
}

// Shared by all endpoints of the process; null selects newSecureSocket.
IPC::SecureSocketMaker secureSocketMaker = nullptr;

// Converts a time-out to milliseconds without overflow. 5 gives 5000, 0 stays 0, a negative value
// becomes -1 for no limit, and 3000000 is cut to 2147483 and gives 2147483000, just under the
// largest int.
int millisecondsFor(int seconds) {
    if (seconds < 0) return -1;
    return std::min(seconds, MaxTimeoutSeconds) * 1000;
}

// The time-out of the mapped receives: 0 or less waits without limit.
int mappedTimeout(int seconds) { return seconds <= 0 ? -1 : seconds; }

// After a positive time-out, nothing received is a time-out.
const char* mappedResult(const char* result, int seconds) {
    // The two texts are compared by address, not by content. This works because receiveWithin
    // returns the constant itself; a saved copy of the same text would not be recognised here.
    if (seconds > 0 && result == Error_IPCDataNotReady_Mess_EN_PRIVATE) return Error_IPCTimedOut_Mess_EN_PRIVATE;
    return result;
}

// The setting is unsigned, so a value above INT_MAX would turn negative in a plain cast and mean
// no limit. Unlike mappedTimeout, this leaves 0 as 0.
int receiveTimeoutOf(const IPC& ipc) {
    return static_cast<int>(std::min<unsigned>(ipc.getReceiveTimeout(), INT_MAX));
}

int clampedLength(unsigned n) { return static_cast<int>(std::min<unsigned>(n, INT_MAX)); }

// The host's IPv4 address: host itself when it is a dotted address, else the
// first address a name look-up gives.
bool lookUpIPv4(const char* host, in_addr& address) {
    // Trying the dotted form first avoids a resolver query for hosts given by number.
    if (inet_aton(host, &address)) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming a socket type keeps the resolver from listing each address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    // The cast relies on the AF_INET hint, which restricts the results to sockaddr_in. The address
    // is copied out before the list is freed.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

std::string dottedText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Takes the address in network byte order, as in_addr holds it, but the port in host order, and
// converts only the port. Port 0 leaves the choice to the system when the result is used in bind.
sockaddr_in ipv4Address(in_addr address, unsigned short port) {
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_addr = address;
    socketAddress.sin_port = htons(port);
    return socketAddress;
}

in_addr anyAddress() {
    in_addr address{};
    address.s_addr = htonl(INADDR_ANY);
    return address;
}

// The Unix-domain address of path; false (errno set) when the path is empty
// or does not fit.
bool unixAddress(const char* path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (!path || !*path) {
        errno = EINVAL;
        return false;
    }
    // The comparison is >= because the closing zero needs a byte as well. With the 108-byte
    // sun_path of Linux, 107 characters fit and 108 are refused, which also keeps the strcpy below
    // within the array.
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(address.sun_path, path);
    return true;
}

const sockaddr* asSocketAddress(const void* address) { return static_cast<const sockaddr*>(address); }

// Logs the failed set-up of a Unix-domain endpoint; its interned brief text.
const char* unixSetUpFailure(unsigned level, const std::string& function, const char* path,
                             const TolvaException& exception) {
    const char* brief = exception.what(true);
    // The path may be null, which is one of the failures reported here, and a std::string cannot
    // be built from a null pointer.
    const std::string shownPath = path ? path : "";
    programLog().write(level, "IPC failure: %s(%s) error: %s\n", function.c_str(), shownPath.c_str(), brief);
    Debug::logDebugEvent("Exception " + function + " for: " + shownPath + ". Exception details: " + brief);
    // The text is saved because the caller returns it after its catch block has ended, when the
    // exception no longer exists.
    return Str_Save_Ex(nullptr, brief);
}

}  // namespace

// ---------------------------------------------------------------------------
// The endpoint.

IPC::IPC(SSL::SslEnvFactory* factory, IpcType kind) : type(kind), sslFactory(factory) {}

// Releases the members in a fixed order, the accepted connection before the endpoint's own socket,
// whatever order the class declares them in.
IPC::~IPC() {
    peerName.reset();
    rxStorage.reset();
    clientSock.reset();
    sock.reset();
}

// The receive buffer comes from malloc and is resized with realloc, so it must go back through
// free and not delete.
void IPC::FreeBuffer::operator()(unsigned char* bytes) const { std::free(bytes); }

void IPC::setSecureSocketMaker(SecureSocketMaker maker) { secureSocketMaker = maker; }

// Gives the listening socket of a server or the connection of a client, and -1 when there is none,
// as on an endpoint made by getClient.
int IPC::sd() const { return sock ? sock->getRawSocket() : -1; }

int IPC::sd_client() const { return clientSock ? clientSock->getRawSocket() : -1; }

// A factory that is present but not initialised counts as no factory, and makeSocket then gives a
// plain socket.
bool IPC::useSecure() const { return sslFactory && sslFactory->isInitialised(); }

// Picks the socket that carries data: a client's own socket, or a server's accepted connection. A
// server's listening socket is not returned, so sends and receives on a server without a
// connection find null here.
ISocket* IPC::dataSocket() const { return isClient() ? sock.get() : clientSock.get(); }

// Closes only the data connection. A server keeps its listening socket and can accept again.
// Pointers obtained earlier from dataSocket are dangling afterwards.
void IPC::dropDataSocket() {
    if (isClient())
        sock.reset();
    else
        clientSock.reset();
}

// Sets up an empty buffer. Unread bytes lie from rxPos up to rxLimit, and rxEnd marks the end of
// the storage, so with rxPos equal to rxLimit there is nothing to read.
void IPC::allocateReceiveBuffer() {
    auto* bytes = static_cast<unsigned char*>(std::malloc(IpcReceiveBufferSize));
    if (!bytes) throw std::bad_alloc();
    rxStorage.reset(bytes);
    rxStart = rxPos = rxLimit = bytes;
    rxEnd = bytes + IpcReceiveBufferSize;
}

bool IPC::growReceiveBuffer(std::size_t capacity) {
    // Also returns true for an endpoint without a buffer, so true does not promise that the
    // capacity is there.
    if (!rxStart || capacity <= static_cast<std::size_t>(rxEnd - rxStart)) return true;
    // The positions are kept as offsets because realloc may move the block. If rxPos is 10 and
    // rxLimit 300 bytes in, they are 10 and 300 bytes into the new block as well.
    const std::ptrdiff_t pos = rxPos - rxStart;
    const std::ptrdiff_t limit = rxLimit - rxStart;
    auto* bytes = static_cast<unsigned char*>(std::realloc(rxStorage.get(), capacity));
    // A failed realloc leaves the old block intact, and rxStorage still owns it, so the endpoint
    // goes on working with its old size.
    if (!bytes) return false;
    // realloc has already disposed of the old block. The pointer must be released without freeing
    // it, or reset would free it a second time.
    rxStorage.release();
    rxStorage.reset(bytes);
    rxStart = bytes;
    rxPos = bytes + pos;
    rxLimit = bytes + limit;
    rxEnd = bytes + capacity;
    return true;
}

void IPC::shrinkReceiveBuffer() {
    // Shrinks only when no bytes are stored, since rxLimit at rxStart is the empty state. Anything
    // still stored could lie beyond the smaller size and be cut off.
    if (!rxStart || rxLimit != rxStart || static_cast<std::size_t>(rxEnd - rxStart) <= IpcReceiveBufferSize) return;
    auto* bytes = static_cast<unsigned char*>(std::realloc(rxStorage.get(), IpcReceiveBufferSize));
    // Failing to shrink does no harm: the larger block stays owned and all four pointers still
    // match it.
    if (!bytes) return;
    rxStorage.release();
    rxStorage.reset(bytes);
    rxStart = rxPos = rxLimit = bytes;
    rxEnd = bytes + IpcReceiveBufferSize;
}

// Takes ownership of the descriptor from the first line on, so callers may pass a released one: it
// is closed if building either socket throws. The result is not initialised yet; the caller does
// that.
std::unique_ptr<ISocket> IPC::makeSocket(int descriptor, bool isServer, const std::string& expectedPeerCN) {
    Descriptor guard;
    guard.reset(descriptor);
    std::unique_ptr<PlainSocket> plain = plainSocketOver(guard);
    if (!useSecure()) return plain;
    const SecureSocketMaker maker = secureSocketMaker ? secureSocketMaker : newSecureSocket;
    // The secure socket wraps the plain one and takes it over. expectedPeerCN is the host name for
    // a client connection and empty for an accepted one.
    return maker(sslFactory, std::move(plain), isServer, expectedPeerCN);
}

bool IPC::descriptorsValid() {
    const auto valid = [](int descriptor, const char* name, const char* kind) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // getsockname serves as a probe: it fails on a closed number or one that is not a socket,
        // and it touches no data in transit.
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) return true;
        programLog().write(ConnectionLevel, "Suspicious %s (%d) on %s IPC: %s\n", name, descriptor, kind,
                           std::strerror(errno));
        return false;
    };
    if (isClient()) return valid(sd(), "sd", "client");
    // A server without a listening socket is valid, because the endpoints made by getClient hold
    // only an accepted connection.
    if (sd() != -1 && !valid(sd(), "sd", "server")) return false;
    if (isAccepted() && !valid(sd_client(), "sd_client", "accepted client")) return false;
    return true;
}

// Ends one or both directions as how says, but keeps the socket object and its descriptor. Closing
// takes dropDataSocket.
bool IPC::shutdownSocket(int how) {
    ISocket* socket = dataSocket();
    if (!socket) return false;
    if (::shutdown(socket->getRawSocket(), how) == -1) {
        programLog().write(Logger::LogMinimal, "IPC shutdown failed: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

std::string IPC::getTextualDescription() {
    ISocket* socket = dataSocket();
    return socket ? socket->getTextualDescription() : "void";
}

// Moves the accepted connection into an endpoint of its own, so that this one can accept the next.
// The new endpoint keeps the server type, which is why the connection goes into clientSock, where
// dataSocket looks for it.
std::unique_ptr<IPC> IPC::getClient() {
    if (!isServer() || !isAccepted()) return nullptr;
    auto client = std::make_unique<IPC>(sslFactory, type);
    // The name is copied, not moved, so both endpoints own a peerName of their own.
    client->peerName.reset(Str_Save_Ex(nullptr, peerName.get()));
    client->clientSock = std::move(clientSock);
    // An unfinished handshake goes along with its connection. Clearing the flag here keeps the
    // listener from advancing a handshake it no longer holds.
    client->handshakePending_ = std::exchange(handshakePending_, false);
    client->allocateReceiveBuffer();
    client->lastActivity = ServerTime::timestamp();
    return client;
}

// Waits for one connection and starts it. The result is null on success and an error text
// otherwise. One connection is held at a time, so it must be handed over with getClient or dropped
// before the next call.
const char* IPC::accept(bool handshake) {
    if (isClient()) {
        zek_assert_fn("accept() on a client IPC", __FILE__, __LINE__);
        return Error_IPCNotAClient_Mess_EN_PRIVATE;
    }
    if (isAccepted()) return Error_IPCAlreadyAccepted_Mess_EN_PRIVATE;

    const int listener = sd();
    sockaddr_in peer{};
    const int descriptor = retryInterrupted([&] {
        // Unix-domain peers have no IPv4 address to report, so none is asked for and peerName
        // keeps the path given at set-up.
        if (type == IpcUnixServer) return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // accept4 overwrites the length, so it is set afresh inside the lambda for each retry
        // after an interruption.
        socklen_t length = sizeof peer;
        return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    });
    if (descriptor == -1) return systemErrorText(errno);

    if (type == IpcTcpServer) {
        const std::string address = dottedText(peer.sin_addr);
        peerName.reset(Str_Save_Ex(nullptr, address.c_str()));
        programLog().writeLn(ConnectionLevel, "Accepted socket %i from %s", descriptor, address.c_str());
    }
    return startAcceptedSocket(descriptor, handshake);
}

namespace {

// The text of an exception out of starting an accepted socket.
std::string startFailureText() {
    try {
        throw;
    } catch (const TolvaException& exception) {
        // The brief text is used at LogMinimal and below, the full one at higher log levels.
        return exception.what(programLog().getLevel() <= Logger::LogMinimal);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return Error_UnknownException_Mess_EN_PRIVATE;
    }
}

}  // namespace

const char* IPC::startAcceptedSocket(int descriptor, bool handshake) {
    try {
        clientSock = makeSocket(descriptor, true, "");
        // Without a handshake here, the flag tells the owner to call advanceHandshake until it
        // clears. It is set for plain sockets too.
        handshakePending_ = !handshake;
        if (handshake) clientSock->initialize();
        return nullptr;
    } catch (...) {
        return acceptedSocketFailed(startFailureText());
    }
}

// Takes the handshake one step further. Null means only that nothing failed: the handshake is
// finished once handshakePending_ is false, so callers have to look at the flag as well.
const char* IPC::advanceHandshake() {
    ISocket* socket = dataSocket();
    if (!handshakePending_ || socket == nullptr) return nullptr;
    try {
        if (socket->advanceInitialization()) handshakePending_ = false;
        return nullptr;
    } catch (...) {
        return acceptedSocketFailed(startFailureText());
    }
}

// Drops the connection and records it as lost, so the endpoint holds no half-started socket.
const char* IPC::acceptedSocketFailed(const std::string& failure) {
    clientSock.reset();
    handshakePending_ = false;
    connectionLost = 1;
    Debug::logDebugEvent("Exception accepting connection to server IPC. Details: " + failure);
    return Str_Save_Ex(nullptr, failure.c_str());
}

const char* IPC::flushFailure(int error) { return socketFailure(error); }

const char* IPC::socketFailure(int error) {
    // This assigns rather than only setting, so any error other than a reset clears the flag. The
    // socket itself is kept, unlike after a receive of 0 bytes.
    connectionLost = error == ECONNRESET;
    return systemErrorText(error);
}

// Hands over all n bytes, calling send as often as needed. With n 0 the loop is skipped and the
// call succeeds, still updating lastActivity.
const char* IPC::sendDataEvenIfEmpty(int n, const unsigned char* bytes) {
    ISocket* socket = dataSocket();
    if (!socket) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    if (injectError()) {
        programLog().write(InjectedErrorLevel, "Send: Injecting socket error into IPC\n");
        dropDataSocket();
        connectionLost = 1;
        return Error_IPCInjectedSocketError_Mess_EN_PRIVATE;
    }
    // A negative count would never be used up.
    if (n < 0) return Error_IPCNoDataToSend_Mess_EN_PRIVATE;

    const int descriptor = socket->getRawSocket();
    // Taken before the loop so that the end of the call can tell whether output was already
    // waiting or began to wait now.
    const bool keptBefore = socket->pendingOutput() > 0;
    if (tracing()) programLog().writeLn(TraceLevel, "Doing ISocket::send() of %d bytes on %d", n, descriptor);
    int remaining = n;
    while (remaining != 0) {
        int error = 0;
        // Continues behind the bytes already taken. For n 1000 and a first send of 600, remaining
        // is 400 and the next call starts at bytes + 600.
        const int sent = socket->send(bytes + (n - remaining), remaining, error);
        if (sent < 0) {
            if (error == EINTR) {
                programLog().writeLn(TraceLevel, "ISocket::send() returned ERR_INTERRUPT on %d (continuing)", descriptor);
                // An interrupted send took nothing, so remaining is unchanged and the same range
                // is tried again.
                continue;
            }
            if (error == EPIPE) programLog().writeLn(TraceLevel, "ISocket::send() generated EPIPE on %d", descriptor);
            return socketFailure(error);
        }
        if (tracing()) programLog().writeLn(TraceLevel, "ISocket::send() sent %d bytes", sent);
        remaining -= sent;
        if (remaining < 0) {
            programLog().writeLn(Logger::LogAlways, "Unexpected: ISocket::send() sent more than requested: %d bytes", sent);
            // A count below zero would not meet the loop's end condition, and the next offset
            // would lie past the data.
            break;
        }
    }
    if (tracing()) programLog().writeLn(TraceLevel, "ISocket::send() sent %d bytes on %d", n, descriptor);
    lastActivity = ServerTime::timestamp();
    // The progress time starts when the queue goes from empty to filled. If output was already
    // waiting, the older time stands, so further sends cannot hide a peer that has stopped
    // reading.
    if (!keptBefore && socket->pendingOutput() > 0) lastOutputProgress = lastActivity;
    return nullptr;
}

const char* IPC::receiveData(int n, unsigned char* buf, int* got, int timeoutSeconds) {
    return receiveWithin(n, buf, got, millisecondsFor(timeoutSeconds));
}

// Does a single read of up to n bytes, so fewer may arrive. got may be null and is otherwise 0
// unless bytes came in, which lets callers add it up even after a failure.
const char* IPC::receiveWithin(int n, unsigned char* buf, int* got, int timeoutMs) {
    if (got) *got = 0;
    // A server without a connection accepts one first. accept takes no time-out, so timeoutMs
    // covers only the read that follows.
    if (isServer() && !isAccepted()) {
        const char* failure = accept();
        if (failure) return failure;
    }
    ISocket* socket = dataSocket();
    if (!socket) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    // A read of no bytes would look like the peer closing.
    if (n <= 0) return nullptr;

    // Kept in a local variable because the message about a closed connection and later traces need
    // the number without asking the socket again.
    const int descriptor = socket->getRawSocket();
    if (tracing()) programLog().writeLn(TraceLevel, "Doing ISocket::recv(%i) of %d bytes", descriptor, n);
    int error = 0;
    const int count = socket->recv(buf, n, error, timeoutMs);
    if (tracing()) programLog().writeLn(TraceLevel, "ISocket::recv(%i) returned %d bytes", descriptor, count);
    if (count > 0) {
        if (got) *got = count;
        bytesReceived += static_cast<uint64_t>(count);
        lastActivity = ServerTime::timestamp();
        return nullptr;
    }
    if (count == 0) {
        programLog().write(ConnectionLevel, "recv(%i) returned 0: disconnecting\n", descriptor);
        // Since n is positive, 0 bytes means that the peer closed. The connection is dropped and
        // reported with the text of a reset, so callers see one kind of loss.
        dropDataSocket();
        connectionLost = 1;
        return systemErrorText(ECONNRESET);
    }
    if (error == EAGAIN) {
        if (tracing())
            programLog().writeLn(TraceLevel,
                                 "ISocket::recv(%i, timeout=%i) returned SOCKET_ERROR, ERR_WOULDBLOCK. Returning",
                                 descriptor, timeoutMs < 0 ? -1 : timeoutMs / 1000);
        return Error_IPCDataNotReady_Mess_EN_PRIVATE;
    }
    return socketFailure(error);
}

// Repeats reads until n bytes are there, a positive time-out runs out or a real error comes. buf
// needs n + 1 bytes, because a closing zero is written behind the got bytes on each way out.
const char* IPC::receiveFixedLengthString(char* buf, unsigned n, unsigned& got, int timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = timeoutSeconds > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::min(timeoutSeconds, MaxTimeoutSeconds));
    got = 0;
    bool firstTry = true;
    while (got < n) {
        // Without a deadline, only the first read uses the given time-out. For 0 that is one try
        // with 0 milliseconds, and later reads wait without limit.
        int timeoutMs = firstTry ? millisecondsFor(timeoutSeconds) : -1;
        if (bounded) {
            // The limit covers the whole string, not each read. If 5 seconds were given and 3.2
            // have passed, the next read gets 1800 ms. A rest under one millisecond rounds down to
            // 0 and ends the wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            timeoutMs = static_cast<int>(left);
        }
        firstTry = false;
        int count = 0;
        const char* failure =
            receiveWithin(clampedLength(n - got), reinterpret_cast<unsigned char*>(buf) + got, &count, timeoutMs);
        got += static_cast<unsigned>(count);
        if (!failure) continue;
        if (failure == Error_IPCDataNotReady_Mess_EN_PRIVATE || failure == Error_IPCTimedOut_Mess_EN_PRIVATE) {
            if (bounded) break;
            // Data that is not ready is no failure when there is no deadline; the loop tries
            // again, now without a limit.
            continue;
        }
        buf[got] = '\0';
        return failure;
    }
    buf[got] = '\0';
    // Reached when all n bytes came or the deadline passed. A partial string stays in buf, with
    // its length in got.
    return got < n ? Error_IPCTimedOut_Mess_EN_PRIVATE : nullptr;
}

const char* IPC::receiveBuffer(BUF* buf, int timeoutSeconds) {
    // Emptied first, so that after a failed receive the buffer holds no old contents.
    BufEmpty(buf);
    // One byte of the capacity is set aside for the closing zero. With capacity 0 or 1 the room is
    // 0, and receiveData then returns success without reading.
    const int room = std::max(buf->capacity - 1, 0);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(room) + 1);
    int count = 0;
    const char* failure = receiveData(room, bytes.data(), &count, timeoutSeconds);
    if (failure) return failure;
    bytes[static_cast<std::size_t>(count)] = '\0';
    BufCat(buf, reinterpret_cast<const char*>(bytes.data()));
    return nullptr;
}

const char* IPC::receiveString(char** out, int timeoutSeconds) {
    *out = nullptr;
    unsigned char area[ReceiveStringRoom];
    int count = 0;
    const char* failure = receiveData(ReceiveStringRoom - 1, area, &count, timeoutSeconds);
    if (failure) return failure;
    // count is at most 1999, so the zero falls inside the 2000-byte area.
    area[count] = '\0';
    *out = Str_Save_Ex(nullptr, reinterpret_cast<const char*>(area));
    return nullptr;
}

// ---------------------------------------------------------------------------
// Set-up.

const char* ipcClientSocketNative(SSL::SslEnvFactory* factory, unsigned short port, const char* host, IPC** out) {
    *out = nullptr;
    const std::string hostText = host ? host : "";
    auto ipc = std::make_unique<IPC>(factory, IpcTcpClient);
    ipc->peerName.reset(Str_Save_Ex(nullptr, hostText.c_str()));
    Descriptor descriptor;
    try {
        descriptor.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (descriptor.get() == -1) throwStep(__LINE__, Error_IPCSocketFailed_Mess_EN_PRIVATE);
        // Any local address and port 0 let the system choose the client's side of the connection.
        const sockaddr_in local = ipv4Address(anyAddress(), 0);
        if (::bind(descriptor.get(), asSocketAddress(&local), sizeof local) == -1)
            throwStep(__LINE__, Error_IPCBind_Mess_EN_PRIVATE);
        // An unknown name leaves the all-ones address, which no connect reaches.
        in_addr address{};
        if (!lookUpIPv4(hostText.c_str(), address)) address.s_addr = INADDR_NONE;
        const sockaddr_in remote = ipv4Address(address, port);
        if (::connect(descriptor.get(), asSocketAddress(&remote), sizeof remote) == -1)
            throwStep(__LINE__, Error_IPCConnectFailed_Mess_EN_PRIVATE);
        // makeSocket becomes the owner as soon as the descriptor is released. The host name passed
        // along is the name expected of the peer on a secure connection.
        ipc->sock = ipc->makeSocket(descriptor.release(), false, hostText);
        // Initialising comes after connect, because a secure socket exchanges its handshake over
        // the connection.
        ipc->sock->initialize();
        ipc->allocateReceiveBuffer();
    } catch (const TolvaException& exception) {
        const char* brief = exception.what(true);
        // Before makeSocket the number is still in the guard, afterwards in the endpoint. If
        // makeSocket itself threw, both give -1.
        const int shown = descriptor.get() != -1 ? descriptor.get() : ipc->sd();
        programLog().writeLn(Logger::LogMinimal, "IPC failure: ipcClientSocket(%s:%d.%i): %s", hostText.c_str(),
                             port, shown, brief);
        Debug::logDebugEvent("Exception ipcClientSocketNative for port: " + std::to_string(port) + " and host: " + hostText +
                   ". Exception details: " + brief);
        // Secure-communication failures leave as exceptions so that a direct caller can tell them
        // apart; ipcClientSocket turns them into texts. In both cases *out stays null and the
        // endpoint is destroyed.
        if (dynamic_cast<const SecureCommsException*>(&exception)) throw;
        return Str_Save_Ex(nullptr, brief);
    }
    *out = ipc.release();
    return nullptr;
}

const char* ipcClientSocket(SSL::SslEnvFactory* factory, unsigned short port, const char* host, IPC** out) {
    try {
        return ipcClientSocketNative(factory, port, host, out);
    } catch (const SecureCommsException& exception) {
        const char* brief = exception.what(true);
        Debug::logDebugEvent("Exception ipcClientSocket for port: " + std::to_string(port) + ". Exception details: " + brief);
        return Str_Save_Ex(nullptr, brief);
    }
}

const char* ipcServerSocket(SSL::SslEnvFactory* factory, unsigned short port, IPC** out, bool reuseAddress) {
    *out = nullptr;
    auto ipc = std::make_unique<IPC>(factory, IpcTcpServer);
    Descriptor descriptor;
    int shownPort = port;
    try {
        descriptor.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (descriptor.get() == -1) throwStep(__LINE__, Error_IPCSocketFailed_Mess_EN_PRIVATE);
        if (reuseAddress) {
            const int on = 1;
            // Must come before bind to have an effect. It lets a restarted server take its port
            // again while old connections are still in TIME_WAIT.
            setsockopt(descriptor.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        const sockaddr_in local = ipv4Address(anyAddress(), port);
        if (::bind(descriptor.get(), asSocketAddress(&local), sizeof local) == -1)
            throwStep(__LINE__, Error_IPCBindFailed_Mess_EN_PRIVATE);
        if (port == 0) {
            sockaddr_in bound{};
            socklen_t length = sizeof bound;
            // With port 0 the system has picked a port in bind, and only getsockname tells which.
            // It is looked up here so that a later failure message names the real port.
            if (getsockname(descriptor.get(), reinterpret_cast<sockaddr*>(&bound), &length) == -1)
                throwStep(__LINE__, Error_IPCGetsocknameFailed_Mess_EN_PRIVATE);
            shownPort = ntohs(bound.sin_port);
        }
        if (::listen(descriptor.get(), runAsZadevozi ? 1 : ListenBacklog) == -1)
            throwStep(__LINE__, Error_IPCListenFailed_Mess_EN_PRIVATE);
        // The listening socket is plain even when a factory was given. Security applies per
        // connection: startAcceptedSocket wraps each accepted one through makeSocket.
        ipc->sock = plainSocketOver(descriptor);
        ipc->sock->initialize();
        ipc->peerName.reset(Str_Save_Ex(nullptr, ""));
        ipc->allocateReceiveBuffer();
    } catch (const TolvaException& exception) {
        const char* brief = exception.what(true);
        programLog().writeLn(Logger::LogAlways, "IPC failure: ipcServerSocket(%d): %s", shownPort, brief);
        Debug::logDebugEvent("Exception ipcServerSocket for port: " + std::to_string(shownPort) +
                   ". Exception details: " + brief);
        return Str_Save_Ex(nullptr, brief);
    }
    *out = ipc.release();
    return nullptr;
}

const char* ipcServer(char* path, IPC** out) {
    *out = nullptr;
    auto ipc = std::make_unique<IPC>(nullptr, IpcUnixServer);
    ipc->peerName.reset(Str_Save_Ex(nullptr, path));
    Descriptor descriptor;
    try {
        descriptor.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (descriptor.get() == -1) throwStep(__LINE__, Error_IPCSocketFailed_Mess_EN_PRIVATE);
        ipc->sock = plainSocketOver(descriptor);
        sockaddr_un address;
        // unixAddress runs first, so bind is not reached with a null, empty or overlong path, and
        // its errno is the one reported.
        if (!unixAddress(path, address) || ::bind(ipc->sd(), asSocketAddress(&address), sizeof address) == -1)
            throwStep(__LINE__, Error_IPCBindFailed_Mess_EN_PRIVATE);
        // bind creates the socket file with a mode reduced by the umask, and on Linux a client
        // needs write permission on it to connect. This has to follow bind, which makes the file,
        // and comes before listen, when connects begin to succeed.
        chmod(path, 0777);
        if (::listen(ipc->sd(), ListenBacklog) == -1) throwStep(__LINE__, Error_IPCListenFailed_Mess_EN_PRIVATE);
    } catch (const TolvaException& exception) {
        return unixSetUpFailure(Logger::LogAlways, "ipcServer", path, exception);
    }
    *out = ipc.release();
    return nullptr;
}

const char* ipcClient(char* path, IPC** out) {
    *out = nullptr;
    auto ipc = std::make_unique<IPC>(nullptr, IpcUnixClient);
    ipc->peerName.reset(Str_Save_Ex(nullptr, path));
    Descriptor descriptor;
    try {
        descriptor.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (descriptor.get() == -1) throwStep(__LINE__, Error_IPCSocketFailed_Mess_EN_PRIVATE);
        sockaddr_un address;
        if (!unixAddress(path, address) ||
            ::connect(descriptor.get(), asSocketAddress(&address), sizeof address) == -1)
            throwStep(__LINE__, Error_IPCUnixConnectFailed_Mess_EN_PRIVATE);
        // Until connect has succeeded, the guard owns the descriptor and closes it on failure.
        ipc->sock = plainSocketOver(descriptor);
    } catch (const TolvaException& exception) {
        return unixSetUpFailure(Logger::LogMinimal, "ipcClient", path, exception);
    }
    *out = ipc.release();
    return nullptr;
}

// ---------------------------------------------------------------------------
// The plain function family.

const char* ipcAccept(IPC* ipc) { return ipc ? ipc->accept() : nullptr; }

// The raw pointer belongs to the caller, who ends it with ipcDelete. It is null when no connection
// has been accepted.
IPC* ipcGetServerClient(IPC* ipc) { return ipc ? ipc->getClient().release() : nullptr; }

int ipcGetSocket(IPC* ipc, ISocket** out) {
    ISocket* socket = ipc ? ipc->dataSocket() : nullptr;
    if (out) *out = socket;
    return socket ? socket->getRawSocket() : -1;
}

int ipcPollReady(IPC* ipc) {
    if (!ipc) return 0;
    // Pipe endpoints are reported ready without asking a socket.
    if (ipc->isPipe()) return 1;
    ISocket* socket = ipc->dataSocket();
    return socket && socket->isDataAvailable(0) ? 1 : 0;
}

int ipcHasBufferedInput(IPC* ipc) {
    if (!ipc || ipc->isPipe()) return 0;
    ISocket* socket = ipc->dataSocket();
    if (!socket) return 0;
    // Bytes may already be in the endpoint's own buffer or inside the socket object. Polling the
    // descriptor would not show either, so a caller should ask here before it waits.
    return ipc->rxPos < ipc->rxLimit || socket->hasBufferedInput() ? 1 : 0;
}

// From here on the data socket may hold output back. ipcPendingOutput shows how much is waiting,
// and ipcFlushOutput moves it on.
void ipcQueueSends(IPC* ipc) {
    if (ISocket* socket = ipc ? ipc->dataSocket() : nullptr) socket->setQueueOutput(true);
}

std::size_t ipcPendingOutput(IPC* ipc) {
    ISocket* socket = ipc ? ipc->dataSocket() : nullptr;
    return socket ? socket->pendingOutput() : 0;
}

const char* ipcFlushOutput(IPC* ipc) {
    ISocket* socket = ipc ? ipc->dataSocket() : nullptr;
    if (!socket) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    const std::size_t before = socket->pendingOutput();
    if (before == 0) return nullptr;
    int error = 0;
    const long left = socket->flushOutput(error);
    if (left < 0) return ipc->flushFailure(error);
    // Only a shrinking queue counts as progress. From 5000 bytes to 3000 both times are renewed;
    // if 5000 are left, they stay, so a stalled peer can be noticed by their age. Null is returned
    // in both cases, even with output still waiting.
    if (static_cast<std::size_t>(left) < before) ipc->lastActivity = ipc->lastOutputProgress = ServerTime::timestamp();
    return nullptr;
}

const char* ipcDisconnect(IPC* ipc) {
    if (!ipc) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    // The endpoint object lives on and still has to be deleted. A second call finds no socket and
    // succeeds as well.
    ipc->dropDataSocket();
    return nullptr;
}

void ipcDelete(IPC* ipc) { delete ipc; }

void ipcDeleteAndNull(IPC** ipc) {
    if (!ipc) return;
    delete *ipc;
    *ipc = nullptr;
}

const char* ipcSendDataEvenIfEmpty(IPC* ipc, int n, const unsigned char* bytes) {
    // A null pointer is refused even for n 0, so an empty send still needs a valid address.
    if (!ipc || !bytes) return Error_IPCNoDataToSend_Mess_EN_PRIVATE;
    return ipc->sendDataEvenIfEmpty(n, bytes);
}

const char* ipcSendData(IPC* ipc, int n, const unsigned char* bytes) {
    // Refuses empty data before the endpoint is looked at, so a null endpoint with n 0 also
    // reports that there is nothing to send.
    if (n <= 0) return Error_IPCNoDataToSend_Mess_EN_PRIVATE;
    return ipcSendDataEvenIfEmpty(ipc, n, bytes);
}

const char* ipcSendString(IPC* ipc, int n, const char* text) {
    return ipcSendData(ipc, n, reinterpret_cast<const unsigned char*>(text));
}

const char* ipcSendString(IPC* ipc, const char* text) {
    if (!text || !*text) return Error_IPCNoDataToSend_Mess_EN_PRIVATE;
    return ipcSendString(ipc, clampedLength(std::strlen(text)), text);
}

const char* ipcReceiveData(IPC* ipc, int n, unsigned char* buf, int* got) {
    if (got) *got = 0;
    if (!ipc) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    return ipc->receiveData(n, buf, got, receiveTimeoutOf(*ipc));
}

const char* ipcReceiveString(IPC* ipc, int n, char* buf, int* got) {
    return ipcReceiveData(ipc, n, reinterpret_cast<unsigned char*>(buf), got);
}

const char* ipcReceiveString(IPC* ipc, char** out) {
    *out = nullptr;
    if (!ipc) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    return ipc->receiveString(out, receiveTimeoutOf(*ipc));
}

const char* ipcReceiveTimeout(IPC* ipc, char** out, int seconds) {
    *out = nullptr;
    if (!ipc) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    // mappedTimeout makes 0 wait without limit, while the original seconds go to mappedResult,
    // which renames the not-ready text only when a real time-out was asked for.
    return mappedResult(ipc->receiveString(out, mappedTimeout(seconds)), seconds);
}

const char* ipcReceiveTimeout(IPC* ipc, int seconds, unsigned char* buf, unsigned n) {
    if (!ipc) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    // The number of bytes received is not passed back, so buf alone has to tell the caller what
    // came.
    return mappedResult(ipc->receiveData(clampedLength(n), buf, nullptr, mappedTimeout(seconds)), seconds);
}

const char* ipcReceiveBuffer(IPC* ipc, BUF* buf) {
    if (!ipc) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    return ipc->receiveBuffer(buf, receiveTimeoutOf(*ipc));
}

const char* ipcReceiveBufferTimeout(IPC* ipc, BUF* buf, int seconds) {
    if (!ipc) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    return mappedResult(ipc->receiveBuffer(buf, mappedTimeout(seconds)), seconds);
}

const char* ipcReceiveFixedLengthString(IPC* ipc, char* buf, unsigned n, int seconds, unsigned& got) {
    got = 0;
    if (!ipc) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    return mappedResult(ipc->receiveFixedLengthString(buf, n, got, mappedTimeout(seconds)), seconds);
}

const char* ipcReceiveFixedLenBuffer(IPC* ipc, std::string& text, int n, unsigned& got) {
    got = 0;
    text.clear();
    if (!ipc) return Error_IPCNotConnected_Mess_EN_PRIVATE;
    // A negative n becomes 0. The receive then returns at once with an empty string, and the
    // vector still has its one byte for the closing zero.
    const unsigned length = n > 0 ? static_cast<unsigned>(n) : 0;
    std::vector<char> bytes(static_cast<std::size_t>(length) + 1);
    const char* result = ipc->receiveFixedLengthString(bytes.data(), length, got, receiveTimeoutOf(*ipc));
    // Runs after failures too, so text keeps what came before a time-out. It ends at the first
    // zero byte, whereas got counts all bytes received.
    text.assign(bytes.data());
    return result;
}

// ---------------------------------------------------------------------------
// Host names.

const char* ipcAddr(const char* hostName) {
    in_addr address{};
    if (!hostName || !lookUpIPv4(hostName, address)) return nullptr;
    return Str_Save_Ex(nullptr, dottedText(address).c_str());
}

const char* ipcHostName(char* dottedAddress) {
    in_addr address{};
    // Only numeric addresses are accepted, so a host name gives null and no forward look-up is
    // made.
    if (!dottedAddress || !inet_aton(dottedAddress, &address)) return nullptr;
    const sockaddr_in socketAddress = ipv4Address(address, 0);
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail when there is no name. Otherwise it would succeed and hand
    // back the numeric address as text.
    if (getnameinfo(asSocketAddress(&socketAddress), sizeof socketAddress, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return nullptr;
    return Str_Save_Ex(nullptr, name);
}

// Gives the canonical name from the resolver, or the plain host name when the look-up fails, or an
// empty text when even that is unknown. The result is not null for want of a name.
const char* getFullHostName() {
    char name[HostNameRoom + 1] = "";
    if (gethostname(name, HostNameRoom) != 0) name[0] = '\0';
    // gethostname need not write a closing zero when it cuts a long name, so the extra byte of the
    // array is set here.
    name[HostNameRoom] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (name[0] && getaddrinfo(name, nullptr, &hints, &found) == 0 && found && found->ai_canonname) {
        // ai_canonname lies inside the list, so the text is saved before the list is freed.
        const char* official = Str_Save_Ex(nullptr, found->ai_canonname);
        freeaddrinfo(found);
        return official;
    }
    // A look-up can succeed without a canonical name, and the list has to be freed on that path as
    // well.
    if (found) freeaddrinfo(found);
    return Str_Save_Ex(nullptr, name);
}
