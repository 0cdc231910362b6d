#pragma once
// One STOMP 1.2 connection to the broker: the socket, the reader thread that
// takes every frame the broker sends, the writer lock, and the receipts that
// confirm a request. The cms:: classes (platform/StompCms.cpp) are built on
// it; nothing else uses it.
//
// Bounds: connecting (TCP connect, CONNECT answered by CONNECTED), every
// request waiting for its RECEIPT and every write end within
// ClientTimeouts or fail; frames from the broker are read within
// BrokerFrameLimits (platform/StompFrame.h). A request answered by an ERROR
// (its "receipt-id" naming the request) fails with the ERROR's "message"
// header; the connection goes on.
//
// Loss: end of stream, a socket error, an unreadable frame, an ERROR that
// answers no request, or a write that cannot finish within its bound marks
// the connection lost with a cause text. Waiting requests fail at once and
// every later call throws cms::CMSException with the cause; the loss
// listener is called once, on the reader thread (never for close()).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/StompFrame.h"

namespace stomp {

struct ClientTimeouts {
    std::chrono::milliseconds connect;  // TCP connect, and CONNECT to CONNECTED
    std::chrono::milliseconds request;  // a request until its RECEIPT
    std::chrono::milliseconds write;    // the bytes of one frame
};

constexpr ClientTimeouts BrokerTimeouts{std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5)};

// The host and port of a broker URI "tcp://HOST:PORT?QUERY" (port 61616
// when none is given). Null on success, else the failure text.
struct BrokerAddress {
    std::string host;
    unsigned short port = 0;
};
const char* parseBrokerUri(const std::string& uri, BrokerAddress* address);

// Frames of one subscription, handed on in arrival order.
using FrameHandler = std::function<void(const Frame&)>;

class StompClient {
public:
    // Connects and logs in (no login header when `login` is empty); throws
    // cms::CMSException with the cause.
    static std::shared_ptr<StompClient> connect(const BrokerAddress& address, const std::string& login,
                                                const std::string& passcode,
                                                const ClientTimeouts& timeouts = BrokerTimeouts);

    ~StompClient();
    StompClient(const StompClient&) = delete;
    StompClient& operator=(const StompClient&) = delete;

    // A name unique among this process's connections; temporary
    // destinations carry it to tell their connection.
    const std::string& id() const { return id_; }

    // Writes a frame; throws when lost, closed or not written in time.
    void send(const Frame& frame, bool withLength);
    // Sends with a "receipt" header and waits for the broker's RECEIPT.
    void request(Frame frame);

    // Subscribes (confirmed by a receipt) and returns the subscription id.
    // Frames for it are kept until setHandler gives them a handler (at most
    // MaxKeptFrames; later ones are dropped).
    std::string subscribe(const std::string& destination, const std::string& selector);
    // The reader thread hands the kept frames to the handler, then every new
    // one. An empty handler stops delivery; the call waits until a running
    // handler has returned.
    void setHandler(const std::string& subscription, FrameHandler handler);
    // Stops delivery and unsubscribes (confirmed while the connection
    // lives; a lost connection has no subscriptions left to end).
    void unsubscribe(const std::string& subscription);

    // Called once when the connection is lost, with the cause. An empty
    // listener stops the notice; the call waits until a running notice has
    // returned.
    void setLossListener(std::function<void(const std::string&)> listener);

    // Throws when the connection is lost or closed.
    void check() const;
    // Sends DISCONNECT (confirmed, bounded) unless lost, then ends the
    // reader thread and closes the socket. Runs once; later calls return.
    void close();

    static constexpr std::size_t MaxKeptFrames = 1000;

private:
    struct Subscription {
        std::mutex lock;  // held while the handler runs
        FrameHandler handler;
        std::deque<Frame> kept;
        bool ended = false;
    };
    struct Waiter {
        bool done = false;
        std::string error;  // empty: confirmed
    };

    StompClient(int fd, const ClientTimeouts& timeouts);
    // Holds `self` so that the client outlives its reader thread.
    void readLoop(std::shared_ptr<StompClient> self, std::string pending);
    void handleFrame(Frame frame);
    // Hands kept frames to the handlers that have been set since.
    void deliverKept();
    // Runs a subscription's handler on its kept frames, then on `frame`
    // when given; the subscription's lock is held.
    static void deliver(Subscription& entry, const Frame* frame);
    void lose(const std::string& cause);
    std::string nextId(const char* prefix);

    int fd_;
    int wakeFd_;  // an eventfd: kept frames wait for the reader
    ClientTimeouts timeouts_;
    std::string id_;
    std::thread reader_;

    std::mutex writeLock_;  // one writer at a time

    mutable std::mutex stateLock_;  // state, waiters, subscriptions, ids
    std::condition_variable changed_;
    bool lost_ = false;
    bool closed_ = false;
    std::string cause_;
    unsigned long counter_ = 0;
    std::map<std::string, Waiter> waiters_;
    std::map<std::string, std::shared_ptr<Subscription>> subscriptions_;

    std::mutex listenerLock_;  // held while the loss listener runs
    std::function<void(const std::string&)> lossListener_;
};

}  // namespace stomp
