#include "platform/StompClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <vector>
#include <cerrno>
#include <cstring>

#include "platform/CmsException.h"

namespace stomp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned short DefaultBrokerPort = 61616;
// The most bytes one receive takes; a longer frame is put together by the FrameReader over several
// receives.
constexpr std::size_t ReceiveRoom = 64 * 1024;

std::string systemText(int error) { return std::strerror(error); }

// Never negative, because poll would take a negative timeout as "wait for ever". Once the deadline
// has passed, 0 lets poll look once without blocking, so a socket that is already ready still
// counts as ready.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Words a time limit for error messages: 30000 ms gives "30 seconds", while 1500 ms is not a whole
// number of seconds and stays "1500 ms".
std::string seconds(std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
    return std::to_string(ms) + " ms";
}

// Waits for `events` on the socket until the deadline; 0 when ready, else
// the error number (ETIMEDOUT when the time ran out).
int waitFor(int fd, short events, Clock::time_point deadline) {
    // A signal restarts the wait with the time that is left, not the full time, so signals cannot
    // stretch the deadline. A hang-up or socket error also makes poll return above zero; the
    // caller learns of it from its next call on the socket.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready > 0) return 0;
        if (ready == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

// Writes every byte before the deadline; empty on success, else the cause.
std::string writeAll(int fd, const std::string& bytes, Clock::time_point deadline, std::chrono::milliseconds bound) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The socket is in blocking mode after connectSocket, so MSG_DONTWAIT is what keeps this
        // call from hanging past the deadline; a full send buffer shows as EAGAIN and is waited
        // out below. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
        // SIGPIPE that would end the process.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int waited = waitFor(fd, POLLOUT, deadline);
            if (waited == ETIMEDOUT) return "the broker took no data for " + seconds(bound);
            if (waited != 0) return "cannot write to the broker: " + systemText(waited);
            continue;
        }
        return "cannot write to the broker: " + systemText(errno);
    }
    return std::string();
}

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The addresses of a host, looked up before the deadline. A numeric address
// is read at once; a name is looked up on a thread of its own, which the
// caller leaves behind (it ends by itself) when the resolver takes longer
// than the deadline allows.
AddressList lookUp(const BrokerAddress& address, Clock::time_point deadline, std::chrono::milliseconds bound) {
    const std::string port = std::to_string(address.port);
    const std::string where = address.host + ":" + port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST forbids a name lookup, so this first call cannot block on a resolver;
    // EAI_NONAME then means the host is a name and not a numeric address.
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    int looked = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    if (looked == EAI_NONAME) {
        // Shared by the caller and the lookup thread, whichever lives longer. If the caller gives
        // up, the thread still stores its list here, and the destructor frees it when the thread
        // lets go.
        struct Lookup {
            std::mutex lock;
            std::condition_variable done;
            bool finished = false;
            int result = 0;
            addrinfo* list = nullptr;
            ~Lookup() {
                if (list != nullptr) ::freeaddrinfo(list);
            }
        };
        const auto lookup = std::make_shared<Lookup>();
        hints.ai_flags = AI_NUMERICSERV;
        // Everything is captured by value because the thread may outlive this call and its
        // arguments.
        std::thread([lookup, hints, host = address.host, port] {
            addrinfo* list = nullptr;
            const int result = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
            std::lock_guard<std::mutex> hold(lookup->lock);
            lookup->result = result;
            lookup->list = list;
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
        std::unique_lock<std::mutex> hold(lookup->lock);
        if (!lookup->done.wait_until(hold, deadline, [&] { return lookup->finished; })) {
            throw cms::CMSException("cannot find the broker host " + where + ": no answer within " + seconds(bound));
        }
        looked = lookup->result;
        found = lookup->list;
        // Ownership passes to the returned AddressList; without this the Lookup destructor would
        // free the same list a second time.
        lookup->list = nullptr;
    }
    if (looked != 0) throw cms::CMSException("cannot find the broker host " + where + ": " + ::gai_strerror(looked));
    return AddressList(found, ::freeaddrinfo);
}

// A TCP connection to one of the host's addresses within the deadline.
int connectSocket(const BrokerAddress& address, Clock::time_point deadline, std::chrono::milliseconds bound) {
    const std::string where = address.host + ":" + std::to_string(address.port);
    const AddressList addresses = lookUp(address, deadline, bound);
    const addrinfo* found = addresses.get();
    std::string cause = "no address";
    // The addresses are tried in turn against one shared deadline, so a silent first address can
    // use up the time of those after it. Only the last failure is reported.
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol);
        if (fd < 0) {
            cause = systemText(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
            error = errno;
            // The socket is non-blocking, so connect normally returns EINPROGRESS and goes on in
            // the background, as it also does after EINTR. Writability signals that the attempt
            // has ended, well or badly, and SO_ERROR then tells which: 0 means connected.
            if (error == EINPROGRESS || error == EINTR) {
                error = waitFor(fd, POLLOUT, deadline);
                if (error == 0) {
                    socklen_t length = sizeof error;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                }
            }
        }
        if (error == 0) {
            // Back to blocking mode, since later calls ask for non-blocking behaviour one by one.
            // TCP_NODELAY sends small frames at once instead of holding them back to be merged. If
            // any of these calls fails, the address counts as failed.
            const int flags = ::fcntl(fd, F_GETFL);
            const int on = 1;
            if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) {
                return fd;
            }
            error = errno;
        }
        ::close(fd);
        cause = error == ETIMEDOUT ? "no answer within " + seconds(bound) : systemText(error);
    }
    throw cms::CMSException("cannot connect to the broker at " + where + ": " + cause);
}

// Reads one frame before the deadline (the CONNECTED answer); bytes after
// it stay in `pending`.
Frame readOneFrame(int fd, std::string* pending, Clock::time_point deadline, std::chrono::milliseconds bound) {
    FrameReader reader;
    std::string& buffer = *pending;
    char room[ReceiveRoom];
    for (;;) {
        std::size_t consumed = 0;
        const FrameReader::Result result = reader.parse(buffer.data(), buffer.size(), &consumed);
        // Only the parsed bytes go. If CONNECTED and the start of another frame arrive in one
        // receive, the rest stays in the buffer for readLoop.
        buffer.erase(0, consumed);
        if (result == FrameReader::Result::Complete) return reader.take();
        if (result == FrameReader::Result::Failed) {
            throw cms::CMSException("unreadable answer from the broker: " + reader.problem());
        }
        const int waited = waitFor(fd, POLLIN, deadline);
        if (waited == ETIMEDOUT) throw cms::CMSException("the broker did not answer within " + seconds(bound));
        if (waited != 0) throw cms::CMSException("cannot read from the broker: " + systemText(waited));
        const ssize_t got = ::recv(fd, room, sizeof room, MSG_DONTWAIT);
        if (got == 0) throw cms::CMSException("the broker closed the connection");
        if (got < 0) {
            // Readiness from poll is only a hint, so an empty receive goes back to waiting under
            // the same deadline.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw cms::CMSException("cannot read from the broker: " + systemText(errno));
        }
        buffer.append(room, static_cast<std::size_t>(got));
    }
}

// The words of an ERROR frame: its "message" header, else its body.
std::string errorText(const Frame& frame) {
    const std::string* message = frame.header("message");
    if (message != nullptr && !message->empty()) return *message;
    // Only the first line of the body is used, so a stack trace sent by the broker does not fill
    // the message; without a line break the whole body is taken.
    if (!frame.body.empty()) return frame.body.substr(0, frame.body.find('\n'));
    return "unspecified error";
}

// Numbers the clients of this process from 1 ("connection-1"); atomic because clients may be made
// on several threads at once.
std::atomic<unsigned long> connectionCounter{0};

}  // namespace

const char* parseBrokerUri(const std::string& uri, BrokerAddress* address) {
    const std::size_t schemeEnd = uri.find("://");
    if (schemeEnd == std::string::npos) return "the broker URI has no scheme (tcp://HOST:PORT)";
    const std::string scheme = uri.substr(0, schemeEnd);
    if (scheme == "ssl") return "ssl:// broker URIs are not supported by this client";
    if (scheme != "tcp") return "the broker URI's scheme is not tcp://";
    std::string rest = uri.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find_first_of("?/"));
    std::string host;
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port. The host is
    // stored without them.
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return "the broker URI's host is not closed by ']'";
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return "the broker URI has text after its host";
            port = after.substr(1);
        }
    } else {
        // Without a colon, rfind gives npos and substr takes the whole text as the host.
        const std::size_t colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (host.empty()) return "the broker URI has no host";
    unsigned value = DefaultBrokerPort;
    if (!port.empty()) {
        // At most five digits reach stoul, so it can neither throw nor overflow; the largest,
        // 99999, is then caught by the range check.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return "the broker URI's port is not a number";
        }
        value = static_cast<unsigned>(std::stoul(port));
        if (value == 0 || value > 65535) return "the broker URI's port is out of range";
    }
    address->host = host;
    address->port = static_cast<unsigned short>(value);
    return nullptr;
}

// Looking up the host, connecting, sending CONNECT and reading the answer all share the one
// deadline set here. If a step after the client is made throws, its destructor closes the socket;
// with no reader thread yet, close() sends no DISCONNECT.
std::shared_ptr<StompClient> StompClient::connect(const BrokerAddress& address, const std::string& login,
                                                  const std::string& passcode, const ClientTimeouts& timeouts) {
    const Clock::time_point deadline = Clock::now() + timeouts.connect;
    const int fd = connectSocket(address, deadline, timeouts.connect);
    // Owned by the client from here on, which closes it.
    std::shared_ptr<StompClient> client(new StompClient(fd, timeouts));

    Frame hello;
    hello.command = "CONNECT";
    hello.add("accept-version", "1.2");
    hello.add("host", address.host);
    // Neither side sends heart-beats or expects them, so the reader may wait on a quiet connection
    // without a time limit.
    hello.add("heart-beat", "0,0");
    if (!login.empty()) {
        hello.add("login", login);
        hello.add("passcode", passcode);
    }
    const std::string written = writeAll(fd, encodeFrame(hello, false), deadline, timeouts.connect);
    if (!written.empty()) throw cms::CMSException(written);
    std::string pending;
    const Frame answer = readOneFrame(fd, &pending, deadline, timeouts.connect);
    if (answer.command == "ERROR") throw cms::CMSException("the broker refused the connection: " + errorText(answer));
    if (answer.command != "CONNECTED") {
        // Cut to 40 characters because a peer that does not speak STOMP may send anything of any
        // length here.
        throw cms::CMSException("the broker answered CONNECT with " + answer.command.substr(0, 40));
    }
    const std::string* version = answer.header("version");
    if (version == nullptr || *version != "1.2") throw cms::CMSException("the broker does not speak STOMP 1.2");
    // The thread gets its own shared_ptr, so the client cannot be destroyed while readLoop is
    // still using it. `pending` hands over bytes that came in behind CONNECTED, which would
    // otherwise be lost.
    client->reader_ = std::thread(&StompClient::readLoop, client.get(), client, std::move(pending));
    return client;
}

StompClient::StompClient(int fd, const ClientTimeouts& timeouts)
    : fd_(fd), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), timeouts_(timeouts),
      id_("connection-" + std::to_string(++connectionCounter)) {
    // A constructor that throws gets no destructor call, so the socket is closed here. errno is
    // saved first because close may change it.
    if (wakeFd_ < 0) {
        const int error = errno;
        ::close(fd_);
        throw cms::CMSException("cannot make the broker client's wake-up: " + systemText(error));
    }
}

// The descriptors are closed only after close() has joined the reader, or when the reader itself
// is at its end and is destroying the client. Closing them earlier could let the reader poll a
// number the system has already given to something else.
StompClient::~StompClient() {
    close();
    ::close(fd_);
    ::close(wakeFd_);
}

// One counter serves all prefixes, so a lone subscribe call may use "sub-1" and then "receipt-2".
// Takes stateLock_, so the caller must not hold it.
std::string StompClient::nextId(const char* prefix) {
    std::lock_guard<std::mutex> hold(stateLock_);
    return prefix + std::to_string(++counter_);
}

// Throws unless the connection is usable. A deliberate close is reported ahead of an earlier loss.
void StompClient::check() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    if (closed_) throw cms::CMSException("the connection to the broker is closed");
    if (lost_) throw cms::CMSException(cause_);
}

// Marks the connection lost, for good. The first call wins, and later ones, or one after close(),
// change nothing, so the recorded cause is the original one and not its after-effects. Takes
// stateLock_, so the caller must not hold it.
void StompClient::lose(const std::string& cause) {
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        if (lost_ || closed_) return;
        lost_ = true;
        cause_ = cause;
        for (auto& entry : waiters_) {
            entry.second.done = true;
            entry.second.error = cause;
        }
    }
    changed_.notify_all();
    // Ends the reader's receive and tells the broker we are gone.
    ::shutdown(fd_, SHUT_RDWR);
}

// writeLock_ keeps the bytes of two frames from mixing. stateLock_ is taken inside it by check()
// and lose(), so a caller must never hold stateLock_ here.
void StompClient::send(const Frame& frame, bool withLength) {
    check();
    const std::string bytes = encodeFrame(frame, withLength);
    std::lock_guard<std::mutex> hold(writeLock_);
    // Checked again because the connection may have been lost or closed while this thread waited
    // for its turn to write.
    check();
    const std::string failure = writeAll(fd_, bytes, Clock::now() + timeouts_.write, timeouts_.write);
    if (!failure.empty()) {
        // Part of a frame may be out: the stream cannot go on.
        lose(failure);
        throw cms::CMSException(failure);
    }
}

// Sends the frame with a receipt header and blocks until the reader sees the matching RECEIPT or
// ERROR, the connection ends or the time runs out. It must not run on the reader thread, which
// would then be waiting for a frame only it can read.
void StompClient::request(Frame frame) {
    const std::string receipt = nextId("receipt-");
    frame.add("receipt", receipt);
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        // The waiter is entered before sending, because the receipt may arrive before send() even
        // returns; an unknown receipt is ignored and the wait would time out.
        waiters_[receipt];
    }
    try {
        send(frame, false);
    } catch (...) {
        std::lock_guard<std::mutex> hold(stateLock_);
        waiters_.erase(receipt);
        throw;
    }
    std::unique_lock<std::mutex> hold(stateLock_);
    const bool answered =
        changed_.wait_for(hold, timeouts_.request, [&] { return waiters_[receipt].done; });
    const Waiter waiter = waiters_[receipt];
    // Removed even on a timeout; a receipt that comes later finds no waiter and is dropped.
    waiters_.erase(receipt);
    if (!answered) {
        throw cms::CMSException("the broker did not confirm " + frame.command + " within " +
                                seconds(timeouts_.request));
    }
    if (!waiter.error.empty()) throw cms::CMSException(waiter.error);
}

std::string StompClient::subscribe(const std::string& destination, const std::string& selector) {
    const std::string id = nextId("sub-");
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        // Entered before SUBSCRIBE goes out, since the broker may send messages ahead of the
        // receipt. They are kept in this entry until setHandler is called.
        subscriptions_[id] = std::make_shared<Subscription>();
    }
    Frame frame;
    frame.command = "SUBSCRIBE";
    frame.add("id", id);
    frame.add("destination", destination);
    // With "auto" the broker counts a message as acknowledged once it is sent, so this client
    // sends no ACK frames.
    frame.add("ack", "auto");
    if (!selector.empty()) frame.add("selector", selector);
    try {
        request(frame);
    } catch (...) {
        std::lock_guard<std::mutex> hold(stateLock_);
        subscriptions_.erase(id);
        throw;
    }
    return id;
}

// Sets or, with an empty handler, clears the handler; an unknown subscription is ignored. Called
// off the reader thread, it waits for a running handler of this subscription, so the old one is no
// longer running when it returns.
void StompClient::setHandler(const std::string& subscription, FrameHandler handler) {
    std::shared_ptr<Subscription> entry;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        const auto found = subscriptions_.find(subscription);
        if (found == subscriptions_.end()) return;
        entry = found->second;
    }
    // On the reader thread (from a handler) the lock is already ours.
    std::unique_lock<std::mutex> hold(entry->lock, std::defer_lock);
    if (std::this_thread::get_id() != reader_.get_id()) hold.lock();
    entry->handler = std::move(handler);
    if (entry->handler && !entry->kept.empty()) {
        // The kept frames are not delivered here, because handlers run only on the reader thread.
        // Writing to the eventfd wakes its poll, and it then calls deliverKept.
        const std::uint64_t one = 1;
        if (::write(wakeFd_, &one, sizeof one) < 0) {
            // The counter is already non-zero: the reader wakes anyway.
        }
    }
}

void StompClient::unsubscribe(const std::string& subscription) {
    std::shared_ptr<Subscription> entry;
    bool live = false;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        const auto found = subscriptions_.find(subscription);
        if (found == subscriptions_.end()) return;
        entry = found->second;
        // Out of the map first, so the reader drops further messages. It may already have fetched
        // the entry and be waiting for its lock, which is why `ended` is set as well.
        subscriptions_.erase(found);
        live = !lost_ && !closed_;
    }
    {
        std::unique_lock<std::mutex> hold(entry->lock, std::defer_lock);
        if (std::this_thread::get_id() != reader_.get_id()) hold.lock();
        entry->ended = true;
        entry->handler = nullptr;
        entry->kept.clear();
    }
    // The subscription has ended locally by now, even if the request below fails. On a lost or
    // closed connection there is nobody to tell.
    if (!live) return;
    Frame frame;
    frame.command = "UNSUBSCRIBE";
    frame.add("id", subscription);
    if (std::this_thread::get_id() == reader_.get_id()) {
        send(frame, false);  // the receipt would come to this very thread
    } else {
        request(frame);
    }
}

// The listener runs on the reader thread with listenerLock_ held, so calling this from inside it
// must not lock again. From another thread it waits until a running listener has returned.
void StompClient::setLossListener(std::function<void(const std::string&)> listener) {
    std::unique_lock<std::mutex> hold(listenerLock_, std::defer_lock);
    if (std::this_thread::get_id() != reader_.get_id()) hold.lock();
    lossListener_ = std::move(listener);
}

// Says goodbye, fails the pending requests and ends the reader; a call after the client is closed
// does nothing. DISCONNECT has to go out before closed_ is set, because send() refuses to write on
// a closed client. From another thread this waits for the receipt and for any running handler; a
// handler may call it too, and then neither wait takes place.
void StompClient::close() {
    bool live = false;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        if (closed_) return;
        live = !lost_ && reader_.joinable();  // no reader: CONNECT never completed
    }
    const bool onReader = std::this_thread::get_id() == reader_.get_id();
    if (live) {
        Frame goodbye;
        goodbye.command = "DISCONNECT";
        try {
            if (onReader) {
                send(goodbye, false);
            } else {
                request(goodbye);
            }
        } catch (const cms::CMSException&) {
            // The socket is closed below whatever the broker says.
        }
    }
    // Dropped before closed_ is set, so that if the reader is just ending with a loss, the
    // listener is not called any more once close() has gone past this point.
    setLossListener(nullptr);
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        closed_ = true;
        for (auto& entry : waiters_) {
            entry.second.done = true;
            entry.second.error = "the connection to the broker is closed";
        }
    }
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) {
        if (onReader) {
            reader_.detach();  // it ends when the handler that closed returns
        } else {
            reader_.join();
        }
    }
}

// The reader thread's body: parse what is in the buffer, check the state, then sleep until there
// is data or a wake-up. The FrameReader lives across rounds and holds an unfinished frame, which
// is why the buffer can be cleared each time.
void StompClient::readLoop([[maybe_unused]] std::shared_ptr<StompClient> self, std::string pending) {
    FrameReader reader;
    std::string cause;
    std::string buffer = std::move(pending);
    std::unique_ptr<char[]> room(new char[ReceiveRoom]);
    for (;;) {
        std::size_t offset = 0;
        // One receive may hold several frames; `offset` steps through them, with whatever parse
        // consumed added each time.
        while (offset < buffer.size() && cause.empty()) {
            std::size_t consumed = 0;
            const FrameReader::Result result = reader.parse(buffer.data() + offset, buffer.size() - offset, &consumed);
            offset += consumed;
            if (result == FrameReader::Result::Complete) {
                handleFrame(reader.take());
            } else if (result == FrameReader::Result::Failed) {
                cause = "unreadable frame from the broker: " + reader.problem();
            }
        }
        buffer.clear();
        {
            std::lock_guard<std::mutex> hold(stateLock_);
            if (closed_) break;
            // A failed write on another thread may have called lose(); its cause ends this loop.
            if (lost_ && cause.empty()) cause = cause_;
        }
        if (!cause.empty()) break;
        pollfd entries[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // Waits without a time limit: data, the shutdown in close() or lose(), or a write to the
        // eventfd ends it.
        if (::poll(entries, 2, -1) < 0) {
            if (errno != EINTR) cause = "the connection to the broker failed: " + systemText(errno);
            continue;
        }
        if (entries[1].revents != 0) {
            std::uint64_t count = 0;
            // Reading resets the eventfd to zero, so several wake-ups merge: three writes before
            // this read give a count of 3 and one delivery round, which covers all subscriptions.
            if (::read(wakeFd_, &count, sizeof count) == sizeof count) deliverKept();
        }
        if (entries[0].revents == 0) continue;
        const ssize_t got = ::recv(fd_, room.get(), ReceiveRoom, 0);
        if (got > 0) {
            buffer.assign(room.get(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            cause = "the broker closed the connection";
        } else if (errno != EINTR) {
            cause = "the connection to the broker failed: " + systemText(errno);
        }
    }
    bool notify = false;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        // After close() the end of the connection is expected, so it is neither recorded as a loss
        // nor reported.
        notify = !closed_;
    }
    if (notify) {
        lose(cause);
        // If a write failed first, lose(cause) above changed nothing, and `cause` may only say
        // that the broker closed the connection. The listener gets the recorded cause instead.
        std::string first;
        {
            std::lock_guard<std::mutex> hold(stateLock_);
            first = cause_;
        }
        std::lock_guard<std::mutex> hold(listenerLock_);
        if (lossListener_) {
            try {
                lossListener_(first);
            } catch (...) {
                // The listener's failure is its own.
            }
        }
    }
    // `self` goes last: the client may end here, on its own reader thread.
}

// Runs on the reader thread with entry.lock held. Kept frames go before the new one, so order of
// arrival holds: with A and B kept and C new, the handler sees A, B, C. The handler is tested
// again each round because it may unsubscribe or clear itself. A null `frame` delivers only what
// was kept.
void StompClient::deliver(Subscription& entry, const Frame* frame) {
    while (entry.handler && (!entry.kept.empty() || frame != nullptr)) {
        Frame kept;
        const Frame* next = frame;
        if (!entry.kept.empty()) {
            // Taken out of the queue before the call, because the handler may unsubscribe, which
            // empties the queue.
            kept = std::move(entry.kept.front());
            entry.kept.pop_front();
            next = &kept;
        } else {
            frame = nullptr;
        }
        try {
            entry.handler(*next);
        } catch (...) {
            // A handler's failure is its own; delivery goes on.
        }
    }
}

void StompClient::deliverKept() {
    std::vector<std::shared_ptr<Subscription>> entries;
    {
        std::lock_guard<std::mutex> hold(stateLock_);
        // The entries are copied so that stateLock_ is free while handlers run; they may call back
        // into the client, which takes that lock. The shared_ptr keeps an entry alive if it is
        // unsubscribed meanwhile.
        for (const auto& entry : subscriptions_) entries.push_back(entry.second);
    }
    for (const auto& entry : entries) {
        std::lock_guard<std::mutex> hold(entry->lock);
        if (!entry->ended) deliver(*entry, nullptr);
    }
}

void StompClient::handleFrame(Frame frame) {
    if (frame.command == "MESSAGE") {
        const std::string* id = frame.header("subscription");
        std::shared_ptr<Subscription> entry;
        {
            std::lock_guard<std::mutex> hold(stateLock_);
            const auto found = id ? subscriptions_.find(*id) : subscriptions_.end();
            if (found == subscriptions_.end()) return;  // ended meanwhile
            entry = found->second;
        }
        std::lock_guard<std::mutex> hold(entry->lock);
        if (entry->ended) return;
        if (!entry->handler) {
            // Once MaxKeptFrames are waiting, a new message is dropped and the older ones stay.
            if (entry->kept.size() < MaxKeptFrames) entry->kept.push_back(std::move(frame));
            return;
        }
        deliver(*entry, &frame);
        return;
    }
    if (frame.command == "RECEIPT" || frame.command == "ERROR") {
        const std::string* receipt = frame.header("receipt-id");
        {
            std::lock_guard<std::mutex> hold(stateLock_);
            const auto found = receipt ? waiters_.find(*receipt) : waiters_.end();
            if (found != waiters_.end()) {
                found->second.done = true;
                if (frame.command == "ERROR") found->second.error = errorText(frame);
            }
            // An ERROR that names a waiting request fails that request alone. A RECEIPT nobody
            // waits for, such as one that came after its timeout, is ignored. Frames with other
            // commands fall through without effect.
            if (found != waiters_.end() || frame.command == "RECEIPT") {
                changed_.notify_all();
                return;
            }
        }
        // An ERROR that answers nothing of ours ends the connection.
        lose("the broker reported an error: " + errorText(frame));
    }
}

}  // namespace stomp
