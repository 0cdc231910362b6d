// The broker client against a hostile stand-in for the broker on a loopback
// port: every misbehaviour ends within the client's bounds, with a clear
// cause, and the connection goes on only where that is sound.
#include "platform/ActiveMQConnectionFactory.h"
#include "platform/StompClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Short bounds, so the tests of waits that time out stay quick.
constexpr stomp::ClientTimeouts ShortTimeouts{300ms, 300ms, 300ms};

// Accepts one connection on a loopback port and runs a script on it; the
// script's socket is closed when the peer ends.
class StandInBroker {
public:
    // Binding with the port left at zero lets the kernel pick a free one, and getsockname reads it
    // back into port_. The socket listens before the constructor returns, so a client can connect
    // even while the thread has yet to reach accept.
    explicit StandInBroker(std::function<void(int)> script) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback listener");
        }
        port_ = ntohs(address.sin_port);
        // The thread holds its own copy of the script, but whatever the script captured by
        // reference must outlive the destructor, which joins the thread.
        thread_ = std::thread([this, script] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            // The accepted socket stays open after the script returns, until the destructor sets
            // ending_. A script that just reads and returns thus plays a broker that holds the
            // connection and says nothing, not one that hangs up.
            std::unique_lock<std::mutex> hold(lock_);
            released_.wait(hold, [this] { return ending_; });
            ::close(fd);
        });
    }
    ~StandInBroker() {
        {
            // Setting ending_ under the lock keeps the thread from finding it false and then going
            // to sleep just after the notice has passed.
            std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
        }
        // The notice wakes a thread whose script is done; the shutdown that follows wakes one
        // still in accept because no client came. Without them the join could wait for ever.
        released_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    stomp::BrokerAddress address() const { return {"127.0.0.1", port_}; }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable released_;
    bool ending_ = false;
};

// Reads one frame the client sent (up to its zero byte).
std::string readFrame(int fd) {
    // Taking one byte per recv leaves everything after the zero byte in the socket, so the next
    // call starts at the next frame. If the client hangs up first, the part read so far is
    // returned.
    std::string frame;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1) {
        if (c == '\0') return frame;
        // Line ends before the command are skipped, since STOMP lets them stand between frames.
        if (!(frame.empty() && (c == '\n' || c == '\r'))) frame += c;
    }
    return frame;
}

// MSG_NOSIGNAL makes a send to a client that has already given up fail quietly instead of ending
// the test program with SIGPIPE.
void write(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// The zero byte is added as a character because a string built from a literal stops at its first
// zero byte.
const std::string Connected = std::string("CONNECTED\nversion:1.2\n\n") + '\0';

// The value of a header line in a frame the client sent.
std::string headerOf(const std::string& frame, const std::string& name) {
    // The leading line feed keeps the name from matching inside a longer one. For "\nreceipt:7\n"
    // the value starts at + 7 + 2, past the line feed, the name and the colon. The value is
    // returned as sent, with its escapes.
    const std::size_t at = frame.find("\n" + name + ":");
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + name.size() + 2;
    return frame.substr(start, frame.find('\n', start) - start);
}

// Waits for the loss notice of a client.
class LossProbe {
public:
    // The listener keeps a pointer to this probe, so the tests close the client while the probe
    // still exists.
    explicit LossProbe(stomp::StompClient& client) {
        client.setLossListener([this](const std::string& cause) {
            std::lock_guard<std::mutex> hold(lock_);
            causes_.push_back(cause);
            changed_.notify_all();
        });
    }
    std::string wait() {
        std::unique_lock<std::mutex> hold(lock_);
        // The 10 s only keep a notice that never comes from hanging the test; the text returned
        // then fails the comparison.
        changed_.wait_for(hold, 10s, [this] { return !causes_.empty(); });
        return causes_.empty() ? "(no notice)" : causes_[0];
    }
    std::size_t count() {
        std::lock_guard<std::mutex> hold(lock_);
        return causes_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> causes_;
};

// Success becomes a text too, one that equals no expected failure, so a single comparison judges
// both outcomes.
std::string connectFailure(const StandInBroker& peer, const stomp::ClientTimeouts& timeouts = ShortTimeouts) {
    try {
        stomp::StompClient::connect(peer.address(), "", "", timeouts);
    } catch (const cms::CMSException& exception) {
        return exception.getMessage();
    }
    return "(connected)";
}

}  // namespace

// The first two answers break a bound without ever ending: 104857600 is 100 * 1024 * 1024 against
// a bound of 16777216, and no body byte is sent, so the declared length alone must fail the
// connect. An empty answer stays silent until the 300 ms are over.
TEST(StompClient, AnswersToConnectThatCannotBeTakenFailTheConnect) {
    const struct {
        const char* what;
        std::string answer;
        std::string failure;
    } cases[] = {
        {"100 MiB body", "CONNECTED\nversion:1.2\ncontent-length:104857600\n\n",
         "unreadable answer from the broker: a frame declares a body longer than 16777216 bytes"},
        {"header block without end", "CONNECTED\nversion:" + std::string(70000, '1'),
         "unreadable answer from the broker: a frame's header block is longer than 65536 bytes"},
        {"refusal", std::string("ERROR\nmessage:bad login\n\n") + '\0', "the broker refused the connection: bad login"},
        {"old protocol", std::string("CONNECTED\nversion:1.1\n\n") + '\0', "the broker does not speak STOMP 1.2"},
        {"silence", "", "the broker did not answer within 300 ms"},
        {"hang-up", "close", "the broker closed the connection"},
    };
    for (const auto& c : cases) {
        StandInBroker peer([&](int fd) {
            readFrame(fd);
            if (c.answer == "close") {
                ::shutdown(fd, SHUT_RDWR);
            } else {
                write(fd, c.answer);
            }
        });
        const auto start = Clock::now();
        EXPECT_EQ(connectFailure(peer), c.failure) << c.what;
        EXPECT_LT(Clock::now() - start, 3s) << c.what;
    }
}

TEST(StompClient, ConnectSaysStompOnePointTwoWithoutHeartBeatsOrLogin) {
    // The peer's thread fills this before it sends CONNECTED, and the test reads it after connect
    // has returned, so the two do not overlap.
    std::string hello;
    StandInBroker peer([&](int fd) {
        hello = readFrame(fd);
        write(fd, Connected);
    });
    {
        auto client = stomp::StompClient::connect(peer.address(), "", "", ShortTimeouts);
        client->close();
    }
    EXPECT_EQ(hello.substr(0, hello.find('\n')), "CONNECT");
    EXPECT_EQ(headerOf(hello, "accept-version"), "1.2");
    EXPECT_EQ(headerOf(hello, "heart-beat"), "0,0");
    EXPECT_EQ(headerOf(hello, "host"), "127.0.0.1");
    // The whole frame is searched, so an empty login header would be caught as well.
    EXPECT_EQ(hello.find("login"), std::string::npos);
}

TEST(StompClient, ConnectsByHostName) {
    StandInBroker peer([](int fd) {
        readFrame(fd);
        write(fd, Connected);
    });
    stomp::BrokerAddress byName = peer.address();
    byName.host = "localhost";  // from /etc/hosts
    auto client = stomp::StompClient::connect(byName, "", "", ShortTimeouts);
    EXPECT_NO_THROW(client->check());
    client->close();
}

TEST(StompClient, SilentBrokerFailsTheConnectWithinTheClientsBound) {
    StandInBroker peer([](int fd) { readFrame(fd); });
    // No time-outs are passed here, so the bound measured is the one the factory's connections use
    // by themselves.
    activemq::core::ActiveMQConnectionFactory factory(peer.uri());
    const auto start = Clock::now();
    try {
        factory.createConnection();
        ADD_FAILURE() << "connected to a silent peer";
    } catch (const cms::CMSException& exception) {
        EXPECT_EQ(exception.getMessage(), "the broker did not answer within 5 seconds");
    }
    const auto took = Clock::now() - start;
    // The lower bound shows that the failure came from waiting and not from an early error.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 8s);
}

// Each frame arrives on an established connection and must have the same effects: one loss notice,
// check() throwing the same cause, and a later send throwing too. The ERROR frame has no
// receipt-id, so it answers no request and ends the connection, unlike the refused subscription in
// the next test.
TEST(StompClient, FramesOverTheirBoundsEndTheConnectionAtOnce) {
    const struct {
        const char* what;
        std::string frame;
        std::string cause;
    } cases[] = {
        {"100 MiB body", "MESSAGE\nsubscription:sub-1\ncontent-length:104857600\n\n",
         "unreadable frame from the broker: a frame declares a body longer than 16777216 bytes"},
        {"header block without end", "MESSAGE\nsubscription:" + std::string(70000, 's'),
         "unreadable frame from the broker: a frame's header block is longer than 65536 bytes"},
        {"undefined escape", std::string("MESSAGE\nk:\\q\n\n") + '\0',
         "unreadable frame from the broker: a frame's header holds an undefined escape"},
        {"error answering nothing", std::string("ERROR\nmessage:out of order\n\n") + '\0',
         "the broker reported an error: out of order"},
        {"hang-up", "close", "the broker closed the connection"},
    };
    for (const auto& c : cases) {
        StandInBroker peer([&](int fd) {
            readFrame(fd);
            write(fd, Connected);
            // The pause lets connect return and the probe register before the bad frame arrives.
            std::this_thread::sleep_for(50ms);
            if (c.frame == "close") {
                ::shutdown(fd, SHUT_RDWR);
            } else {
                write(fd, c.frame);
            }
        });
        auto client = stomp::StompClient::connect(peer.address(), "", "", ShortTimeouts);
        LossProbe probe(*client);
        EXPECT_EQ(probe.wait(), c.cause) << c.what;
        try {
            client->check();
            ADD_FAILURE() << c.what << ": the connection goes on";
        } catch (const cms::CMSException& exception) {
            EXPECT_EQ(exception.getMessage(), c.cause) << c.what;
        }
        stomp::Frame frame;
        frame.command = "SEND";
        frame.add("destination", "/queue/q");
        EXPECT_THROW(client->send(frame, false), cms::CMSException) << c.what;
        client->close();
        // Closing a connection that is already lost must not add a second notice.
        EXPECT_EQ(probe.count(), 1u) << c.what;
    }
}

TEST(StompClient, RequestsEndByReceiptErrorOrTheBound) {
    StandInBroker peer([&](int fd) {
        readFrame(fd);
        write(fd, Connected);
        // First subscription: confirmed. Second: refused. Third: no answer.
        std::string frame = readFrame(fd);
        // The answer is tied to its request by copying the value of the request's receipt header
        // into receipt-id.
        write(fd, "RECEIPT\nreceipt-id:" + headerOf(frame, "receipt") + "\n\n" + '\0');
        frame = readFrame(fd);
        // The frame carries no\cthanks, which the client has to unescape to "no:thanks" before it
        // reports the message.
        write(fd, "ERROR\nreceipt-id:" + headerOf(frame, "receipt") + "\nmessage:no\\cthanks\n\n" + '\0');
        // The third request is read but not answered, and the socket stays open, so only the
        // client's own bound can end the wait.
        readFrame(fd);
    });
    auto client = stomp::StompClient::connect(peer.address(), "", "", ShortTimeouts);
    EXPECT_NO_THROW(client->subscribe("/queue/a", "k = 'v'"));
    try {
        client->subscribe("/queue/b", "");
        ADD_FAILURE() << "a refused subscription succeeded";
    } catch (const cms::CMSException& exception) {
        EXPECT_EQ(exception.getMessage(), "no:thanks");
    }
    const auto start = Clock::now();
    try {
        client->subscribe("/queue/c", "");
        ADD_FAILURE() << "an unanswered subscription succeeded";
    } catch (const cms::CMSException& exception) {
        EXPECT_EQ(exception.getMessage(), "the broker did not confirm SUBSCRIBE within 300 ms");
    }
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_NO_THROW(client->check());  // a refusal or a late answer leaves the connection
    client->close();
}

TEST(StompClient, BrokerThatStopsReadingFailsTheSendWithinTheBound) {
    StandInBroker peer([](int fd) {
        readFrame(fd);
        write(fd, Connected);
    });
    auto client = stomp::StompClient::connect(peer.address(), "", "", ShortTimeouts);
    LossProbe probe(*client);
    stomp::Frame frame;
    frame.command = "SEND";
    frame.add("destination", "/queue/q");
    // Eight bodies of 16 MiB make 128 MiB, more than the socket buffers between the two ends take
    // while the peer reads nothing. Which of the sends fails is left open.
    frame.body.assign(16 * 1024 * 1024, 'x');
    const auto start = Clock::now();
    try {
        for (int i = 0; i < 8; ++i) client->send(frame, true);
        ADD_FAILURE() << "128 MiB went to a peer that reads nothing";
    } catch (const cms::CMSException& exception) {
        EXPECT_EQ(exception.getMessage(), "the broker took no data for 300 ms");
    }
    EXPECT_LT(Clock::now() - start, 5s);
    // Unlike a request without an answer, a stalled send costs the connection: the frame may be
    // half written, and nothing could follow it on the stream.
    EXPECT_EQ(probe.wait(), "the broker took no data for 300 ms");
    client->close();
}

// A null failure means the URI was parsed. The rows show that the part after "?" does not disturb
// the port, that 61616 is used when no port is given, and that an IPv6 address loses its brackets.
TEST(StompClient, BrokerUrisNameAHostAndPort) {
    const struct {
        std::string uri;
        const char* failure;
        std::string host;
        unsigned short port;
    } cases[] = {
        {"tcp://127.0.0.1:61617?socket.tcpNoDelay=true&wireFormat.maxInactivityDuration=0", nullptr, "127.0.0.1", 61617},
        {"tcp://broker.example", nullptr, "broker.example", 61616},
        {"tcp://[::1]:5000", nullptr, "::1", 5000},
        {"ssl://127.0.0.1:61617", "ssl:// broker URIs are not supported by this client", "", 0},
        {"udp://127.0.0.1:1", "the broker URI's scheme is not tcp://", "", 0},
        {"127.0.0.1:61616", "the broker URI has no scheme (tcp://HOST:PORT)", "", 0},
        {"tcp://:61616", "the broker URI has no host", "", 0},
        {"tcp://host:port", "the broker URI's port is not a number", "", 0},
        {"tcp://host:70000", "the broker URI's port is out of range", "", 0},
    };
    for (const auto& c : cases) {
        stomp::BrokerAddress address;
        const char* failure = stomp::parseBrokerUri(c.uri, &address);
        EXPECT_STREQ(failure, c.failure) << c.uri;
        // The host and port of the failing rows are placeholders and are not compared.
        if (failure == nullptr) {
            EXPECT_EQ(address.host, c.host) << c.uri;
            EXPECT_EQ(address.port, c.port) << c.uri;
        }
    }
}
