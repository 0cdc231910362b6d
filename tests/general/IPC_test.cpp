// The connection endpoint over real loopback TCP and Unix-domain sockets,
// with a scripted ISocket double where the system cannot be made to
// interrupt, cut or break a send on cue.
#include "general/IPC.h"

#include "general/Buffer.h"
#include "general/IPCException.h"
#include "general/Logger.h"
#include "general/PlainSocket.h"
#include "general/SecureCommsException.h"
#include "general/SecureSocket.h"
#include "general/SimpleGlobals.h"
#include "general/SslEnvFactory.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using testsupport::TempDir;

namespace {

using Clock = std::chrono::steady_clock;
using Endpoint = std::unique_ptr<IPC>;

// The texts are spelled out here rather than taken from the code under test, so a change of
// wording shows up as a failure.
const std::string DataNotReady = "Data not ready at TCP/IP socket";
const std::string TimedOut = "IPC timed out";
const std::string NotConnected = "IPC is not connected";
const std::string NoDataToSend = "no data to send";
const std::string NoEnvironment = "The secure connection failed.\n\nUnable to resolve environment reference.";

// A result as text; success shows as "<null>".
std::string text(const char* result) { return result ? result : "<null>"; }

// Measured on the steady clock, so a change of the system time during a test cannot distort the
// result.
long millisecondsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

const unsigned char* bytesOf(const std::string& data) { return reinterpret_cast<const unsigned char*>(data.data()); }

int lengthOf(const std::string& data) { return static_cast<int>(data.size()); }

// Asks the system which port the listening socket got, as listenOnAnyPort() binds to port 0. The
// port comes back in network byte order and is converted for connectTo(), which takes it as a host
// number.
unsigned short portOf(IPC& listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener.sd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Port 0 lets the system choose a free port, so tests running at the same time do not collide. The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value; after a
// failure the caller may therefore hold an empty Endpoint and has to test it.
Endpoint listenOnAnyPort(SSL::SslEnvFactory* factory = nullptr) {
    IPC* out = nullptr;
    EXPECT_EQ(text(ipcServerSocket(factory, 0, &out, true)), "<null>");
    return Endpoint(out);
}

// Dials without a factory, so the client stays plain even where the tests below give the listener
// one.
Endpoint connectTo(unsigned short port, const char* host = "127.0.0.1") {
    IPC* out = nullptr;
    EXPECT_EQ(text(ipcClientSocket(nullptr, port, host, &out)), "<null>");
    return Endpoint(out);
}

// Accepting takes two steps. ipcAccept() keeps the new connection on the listener, and
// ipcGetServerClient() moves it into an endpoint of its own, which frees the listener for the next
// accept. If the accept failed, there is nothing to move and the result is empty.
Endpoint acceptOn(IPC& listener) {
    EXPECT_EQ(text(ipcAccept(&listener)), "<null>");
    return Endpoint(ipcGetServerClient(&listener));
}

// What one receive of at most n bytes gave.
struct Received {
    std::string result;
    std::string bytes;
};

Received receiveOnce(IPC& ipc, int n) {
    std::vector<char> buffer(static_cast<std::size_t>(n));
    // Starts at -1 so that a receive that forgets to set the count is noticed: cast to size_t, -1
    // becomes a huge length and the string constructor below throws. Failing receives must
    // therefore set it to 0 too.
    int got = -1;
    const std::string result = text(ipcReceiveString(&ipc, n, buffer.data(), &got));
    return {result, std::string(buffer.data(), static_cast<std::size_t>(got))};
}

class Environment : public ::testing::Environment {
    // Writing to a connection whose peer has gone raises SIGPIPE, which by default ends the
    // process. With the signal ignored the send fails with EPIPE instead, and the tests can look
    // at the result.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
// Registered while static objects are initialised, which is before the tests run. The framework
// takes ownership of the object, so it must not be deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// A listener on a free loopback port, a client connected to it and the
// connection handed over on the server side.
class Loopback : public ::testing::Test {
protected:
    // One thread is enough: the system completes the connect against the listener's queue before
    // anyone accepts. The order matters, since the client needs the port and the accept needs a
    // waiting connection. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        listener = listenOnAnyPort();
        ASSERT_TRUE(listener);
        port = portOf(*listener);
        client = connectTo(port);
        ASSERT_TRUE(client);
        served = acceptOn(*listener);
        ASSERT_TRUE(served);
    }
    void TearDown() override {
        // InjectedErrorsDropTheSocket leaves error_rate at 1000 and relies on this call, without
        // which later sends in the same process would fail too.
        simple_globals_reset();
        Debug::Logger::getLogger().reset();
    }

    // After TearDown() the members are destroyed in reverse order, so the served side and the
    // client close before the listener does.
    Endpoint listener;
    Endpoint client;
    Endpoint served;
    unsigned short port = 0;
};

TEST_F(Loopback, EndpointsAfterConnectAcceptAndHandOver) {
    EXPECT_EQ(client->type, IpcTcpClient);
    EXPECT_EQ(text(client->peerName.get()), "127.0.0.1");
    EXPECT_EQ(listener->type, IpcTcpServer);
    EXPECT_EQ(text(listener->peerName.get()), "127.0.0.1");
    EXPECT_FALSE(listener->isAccepted()) << "the listener may accept again";

    EXPECT_EQ(served->type, IpcTcpServer);
    EXPECT_EQ(text(served->peerName.get()), "127.0.0.1");
    // An endpoint on the server side keeps its data connection in clientSock, seen through
    // sd_client(), while sd() stands for the listening socket, which a handed-over connection does
    // not have. A client uses sd() for its data connection.
    EXPECT_EQ(served->sd(), -1);
    EXPECT_NE(served->sd_client(), -1);
    EXPECT_TRUE(served->isAccepted());
    EXPECT_GT(served->lastActivity, 0);
    EXPECT_EQ(served->getReceiveTimeout(), 0u);
    for (IPC* ipc : {client.get(), listener.get(), served.get()}) {
        // Each TCP endpoint starts with a receive buffer of 7168 bytes that is empty, meaning that
        // position and limit both stand at the start.
        EXPECT_EQ(ipc->rxEnd - ipc->rxStart, 7168);
        EXPECT_EQ(ipc->rxPos, ipc->rxStart);
        EXPECT_EQ(ipc->rxLimit, ipc->rxStart);
        EXPECT_TRUE(ipc->descriptorsValid());
    }
    EXPECT_EQ(client->getTextualDescription(), "FD: " + std::to_string(client->sd()));
    EXPECT_EQ(served->getTextualDescription(), "FD: " + std::to_string(served->sd_client()));
    // A listener whose connection was handed over has no data socket left to describe; its
    // listening socket does not count here.
    EXPECT_EQ(listener->getTextualDescription(), "void");

    ISocket* socket = nullptr;
    EXPECT_EQ(ipcGetSocket(served.get(), &socket), served->sd_client());
    EXPECT_EQ(socket, served->clientSock.get());
    // The same rule as for the description: without a data connection the descriptor is -1, and
    // the pointer set by the call before is cleared rather than left pointing at the served
    // socket.
    EXPECT_EQ(ipcGetSocket(listener.get(), &socket), -1);
    EXPECT_EQ(socket, nullptr);
}

TEST_F(Loopback, GrowingTheReceiveBufferKeepsItsBytesAndMarks) {
    std::memcpy(served->rxStart, "packet", 6);
    // Two of the six bytes count as already read. Growing may move the block, so the marks are
    // compared as offsets from rxStart: 2 and 6 before and after, while the size goes from 7168 to
    // 21504.
    served->rxPos = served->rxStart + 2;
    served->rxLimit = served->rxStart + 6;
    ASSERT_TRUE(served->growReceiveBuffer(3 * 7168));
    EXPECT_EQ(served->rxEnd - served->rxStart, 3 * 7168);
    EXPECT_EQ(served->rxPos - served->rxStart, 2);
    EXPECT_EQ(served->rxLimit - served->rxStart, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(served->rxStart), 6), "packet");
    // Asking for less than the present size succeeds and changes nothing.
    ASSERT_TRUE(served->growReceiveBuffer(100));
    EXPECT_EQ(served->rxEnd - served->rxStart, 3 * 7168) << "never shrinks";
}

TEST_F(Loopback, BytesGoBothWaysUnchanged) {
    served->setReceiveTimeout(5);
    client->setReceiveTimeout(5);
    ASSERT_EQ(text(ipcSendString(client.get(), "request\n")), "<null>");
    EXPECT_EQ(receiveOnce(*served, 100).bytes, "request\n") << "nothing added, nothing taken";

    // The length is given because the data starts with a NUL, at which the plain constructor would
    // stop and give an empty string. The 11 bytes are three control or high bytes, six for "
    // reply" and two for the line end.
    const std::string binary("\0\x01\xff reply\r\n", 11);
    ASSERT_EQ(text(ipcSendData(served.get(), lengthOf(binary), bytesOf(binary))), "<null>");
    EXPECT_EQ(receiveOnce(*client, 100).bytes, binary);

    // The form with a length sends just that many bytes of the text, here 3 of 6.
    ASSERT_EQ(text(ipcSendString(client.get(), 3, "abcdef")), "<null>");
    char* received = nullptr;
    EXPECT_EQ(text(ipcReceiveString(served.get(), &received)), "<null>");
    EXPECT_EQ(text(received), "abc");
    // This form of ipcReceiveString() allocates the string it hands out, and the caller releases
    // it.
    Str_Delete_Ex(nullptr, received);

    ASSERT_EQ(text(ipcSendString(client.get(), "into a buffer")), "<null>");
    // At most the capacity less one per receive.
    BUF* buffer = MkBuf(7);
    EXPECT_EQ(text(ipcReceiveBuffer(served.get(), buffer)), "<null>");
    // The 13 bytes "into a buffer" are taken in pieces of 7 - 1 = 6: first "into a", then "
    // buffe". The final "r" stays unread.
    EXPECT_EQ(std::string(buffer->getContent()), "into a");
    EXPECT_EQ(text(ipcReceiveBufferTimeout(served.get(), buffer, 5)), "<null>");
    EXPECT_EQ(std::string(buffer->getContent()), " buffe") << "the buffer is emptied first";
    BufDelete(buffer);
}

TEST_F(Loopback, TimeOutZeroOnAnIdleLinkDoesNotWait) {
    const Clock::time_point start = Clock::now();
    const Received received = receiveOnce(*served, 10);
    // A generous limit for a call that should return at once; it leaves room for a busy machine
    // and is still far below a whole second, the smallest positive time-out.
    EXPECT_LT(millisecondsSince(start), 200);
    EXPECT_EQ(received.result, DataNotReady);
    EXPECT_EQ(received.bytes, "");
    EXPECT_EQ(served->connectionLost, 0);
    EXPECT_EQ(ipcPollReady(served.get()), 0);

    // The link stays usable.
    ASSERT_EQ(text(ipcSendString(client.get(), "now")), "<null>");
    // Even on loopback the bytes may arrive a little after the send returns, so a receive that is
    // meant to find data is given seconds to wait.
    served->setReceiveTimeout(5);
    EXPECT_EQ(receiveOnce(*served, 10).bytes, "now");
}

// Unlike ipcReceiveString() above, ipcReceiveTimeout() takes 0 as "wait without limit". The data
// leaves after 300 ms, and the lower bound is 250 ms because the clock starts a moment after the
// thread does.
TEST_F(Loopback, MappedTimeOutZeroWaitsForData) {
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ipcSendString(client.get(), "late");
    });
    // This call reports no byte count, so the test compares the first four bytes of a buffer known
    // to be zero beforehand.
    unsigned char buffer[8] = {};
    const Clock::time_point start = Clock::now();
    const std::string result = text(ipcReceiveTimeout(served.get(), 0, buffer, sizeof buffer));
    // Joined before the checks: the thread uses the fixture's client, which must outlive it, and
    // destroying a thread that can still be joined ends the process.
    sender.join();
    EXPECT_EQ(result, "<null>");
    EXPECT_GE(millisecondsSince(start), 250);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "late");
}

TEST_F(Loopback, PositiveTimeOutExpires) {
    unsigned char buffer[8];
    Clock::time_point start = Clock::now();
    EXPECT_EQ(text(ipcReceiveTimeout(served.get(), 1, buffer, sizeof buffer)), TimedOut);
    // The time-out is given in whole seconds; 950 ms rather than 1000 leaves some tolerance for
    // timers.
    EXPECT_GE(millisecondsSince(start), 950);

    char* out = nullptr;
    EXPECT_EQ(text(ipcReceiveTimeout(served.get(), &out, 1)), TimedOut);
    // On a time-out the allocating form leaves null, so there is nothing to release.
    EXPECT_EQ(out, nullptr);

    // The member receive itself reports the data as not ready.
    start = Clock::now();
    int got = -1;
    // ipcReceiveTimeout() turns this same outcome into "timed out", while the member passes it on
    // as it is. In either case running out of time is not a lost connection.
    EXPECT_EQ(text(served->receiveData(sizeof buffer, buffer, &got, 1)), DataNotReady);
    EXPECT_GE(millisecondsSince(start), 950);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(served->connectionLost, 0);
}

TEST_F(Loopback, FixedLengthTimeOutBoundsTheWholeCall) {
    std::thread sender([&] {
        ipcSendString(client.get(), "abc");
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ipcSendString(client.get(), "de");
    });
    char buffer[11];
    // Filled with a visible character so that a missing terminator shows: after the five bytes
    // "abcde", buffer[5] would still be 'X' and the comparison would run on into the filling. The
    // eleventh byte is room for the terminator of a full result.
    std::memset(buffer, 'X', sizeof buffer);
    unsigned got = 0;
    const Clock::time_point start = Clock::now();
    const std::string result = text(ipcReceiveFixedLengthString(served.get(), buffer, 10, 1, got));
    const long elapsed = millisecondsSince(start);
    sender.join();
    EXPECT_EQ(result, TimedOut);
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 1900) << "later pieces do not restart the time-out";
    // A time-out does not throw away what has arrived: the 3 and 2 bytes of the two pieces are
    // counted and left in the buffer for the caller.
    EXPECT_EQ(got, 5u);
    EXPECT_STREQ(buffer, "abcde");
}

TEST_F(Loopback, FixedLengthGathersPieces) {
    std::thread sender([&] {
        ipcSendString(client.get(), "0123");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Six of these bytes complete the ten that are asked for. The other four must stay
        // available for the next call, so a receive of fixed length may not take more than it was
        // asked for without keeping it.
        ipcSendString(client.get(), "456789tail");
    });
    char buffer[11];
    unsigned got = 0;
    EXPECT_EQ(text(ipcReceiveFixedLengthString(served.get(), buffer, 10, 5, got)), "<null>");
    sender.join();
    EXPECT_EQ(got, 10u);
    EXPECT_STREQ(buffer, "0123456789");

    // The rest, through the form with the endpoint's own time-out; 0 there
    // waits after a first try that does not.
    std::string rest;
    EXPECT_EQ(text(ipcReceiveFixedLenBuffer(served.get(), rest, 4, got)), "<null>");
    EXPECT_EQ(rest, "tail");
    EXPECT_EQ(got, 4u);
}

TEST_F(Loopback, LargeSendArrivesWhole) {
    // Far more than socket buffers usually hold, so the send cannot finish until the other side
    // reads; that is why it runs in a thread of its own. The odd 3 bytes keep the total from being
    // a multiple of a block size.
    std::string data(2 * 1024 * 1024 + 3, '\0');
    // A period of 253 does not divide the usual block sizes, so a lost, repeated or swapped block
    // changes the contents. For example, shifting by 4096 bytes moves the pattern by 4096 % 253 =
    // 48.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
    std::string result;
    std::thread sender([&] { result = text(ipcSendData(client.get(), lengthOf(data), bytesOf(data))); });
    std::vector<char> buffer(data.size() + 1);
    unsigned got = 0;
    EXPECT_EQ(text(ipcReceiveFixedLengthString(served.get(), buffer.data(), static_cast<unsigned>(data.size()), 30, got)),
              "<null>");
    // The thread writes result, so it may be read only after the join.
    sender.join();
    EXPECT_EQ(result, "<null>");
    EXPECT_EQ(got, data.size());
    // Wrapped in a bare condition so that a failure does not print two megabytes.
    EXPECT_TRUE(std::memcmp(buffer.data(), data.data(), data.size()) == 0);
    EXPECT_EQ(served->bytesReceived, data.size());
}

TEST_F(Loopback, ReceivedByteCounterCarriesIntoItsHighWord) {
    // Sixteen below 2^32. Receiving 32 bytes gives 0x100000010, that is 1 in the high word and
    // 0x10 in the low one; a 32-bit counter would lose the carry.
    served->bytesReceived = 0xFFFFFFF0u;
    ASSERT_EQ(text(ipcSendString(client.get(), std::string(32, 'c').c_str())), "<null>");
    char buffer[33];
    unsigned got = 0;
    ASSERT_EQ(text(ipcReceiveFixedLengthString(served.get(), buffer, 32, 5, got)), "<null>");
    EXPECT_EQ(served->bytesReceived >> 32, 1u);
    EXPECT_EQ(served->bytesReceived & 0xFFFFFFFFu, 0x10u);
}

TEST_F(Loopback, PeerClosingLosesTheConnection) {
    client.reset();
    served->setReceiveTimeout(5);
    const Received received = receiveOnce(*served, 10);
    // An orderly close makes the system's receive return 0 bytes with no error. The endpoint
    // reports this as a reset connection, so callers need to handle only one kind of loss.
    EXPECT_EQ(received.result, std::strerror(ECONNRESET));
    EXPECT_EQ(received.bytes, "");
    EXPECT_EQ(served->connectionLost, 1);
    EXPECT_EQ(ipcGetSocket(served.get(), nullptr), -1) << "the data socket is dropped";
    EXPECT_EQ(text(ipcSendString(served.get(), "x")), NotConnected);
    // Sending 0 bytes is allowed by this call, as SendingNothing shows, yet the connection is
    // still required.
    EXPECT_EQ(text(ipcSendDataEvenIfEmpty(served.get(), 0, bytesOf("x"))), NotConnected);
    // A handed-over connection has no listening socket to accept on.
    EXPECT_EQ(receiveOnce(*served, 10).result, std::strerror(EBADF));
}

TEST_F(Loopback, ShutdownEndsThePeersStream) {
    // Closing only the writing direction tells the peer that no more data comes, while the client
    // keeps its descriptor. That is why the client still has something for ipcDisconnect() to
    // close further down.
    EXPECT_TRUE(client->shutdownSocket(SHUT_WR));
    served->setReceiveTimeout(5);
    EXPECT_EQ(receiveOnce(*served, 10).result, std::strerror(ECONNRESET));
    // The receive just above already dropped the served side's socket when it saw the end of the
    // stream.
    EXPECT_FALSE(served->shutdownSocket(SHUT_RDWR)) << "no data socket any more";
    EXPECT_EQ(text(ipcDisconnect(client.get())), "<null>");
    EXPECT_EQ(client->sd(), -1);
    EXPECT_FALSE(client->descriptorsValid());
}

TEST_F(Loopback, SendingNothing) {
    EXPECT_EQ(text(ipcSendString(client.get(), 0, "abc")), NoDataToSend);
    EXPECT_EQ(text(ipcSendString(client.get(), "")), NoDataToSend);
    // A null text is treated like an empty one and not read.
    EXPECT_EQ(text(ipcSendString(client.get(), nullptr)), NoDataToSend);
    EXPECT_EQ(text(ipcSendData(client.get(), -1, bytesOf("abc"))), NoDataToSend);
    EXPECT_EQ(text(ipcSendDataEvenIfEmpty(client.get(), 3, nullptr)), NoDataToSend);
    // Here a missing endpoint is reported as having no data, not as being unconnected, even though
    // three bytes are offered.
    EXPECT_EQ(text(ipcSendDataEvenIfEmpty(nullptr, 3, bytesOf("abc"))), NoDataToSend);
    EXPECT_EQ(text(ipcSendDataEvenIfEmpty(client.get(), -1, bytesOf("abc"))), NoDataToSend);

    // Set back to 0 so that the update is visible however little time has passed since the
    // connection was made. A send of 0 bytes succeeds and counts as activity, but writes nothing.
    client->lastActivity = 0;
    EXPECT_EQ(text(ipcSendDataEvenIfEmpty(client.get(), 0, bytesOf("abc"))), "<null>");
    EXPECT_GT(client->lastActivity, 0);
    EXPECT_EQ(receiveOnce(*served, 10).result, DataNotReady) << "nothing was written";
}

TEST_F(Loopback, InjectedErrorsDropTheSocket) {
    error_rate = 0;
    // Repeated because a rate above 0 need not hit the first send; fifty successes make it
    // plausible that 0 switches the injection off.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(text(ipcSendString(client.get(), "ok")), "<null>");

    error_rate = 1000;
    EXPECT_EQ(text(ipcSendString(client.get(), "lost")), "IPC Injected Socket Error");
    EXPECT_EQ(client->connectionLost, 1);
    // An injected error acts like a real loss: the flag is set and the socket is dropped, so the
    // next send is refused for want of a connection and not by another injection.
    EXPECT_EQ(client->sd(), -1);
    EXPECT_EQ(text(ipcSendString(client.get(), "lost")), NotConnected);
}

TEST_F(Loopback, AcceptingTwiceAndOnAClient) {
    // Waits in the listener's queue. The connection from SetUp() has been handed over already, so
    // the first accept below is allowed; the second is refused because its predecessor has not
    // been handed over yet.
    Endpoint second = connectTo(port);
    EXPECT_EQ(text(ipcAccept(listener.get())), "<null>");
    EXPECT_EQ(text(ipcAccept(listener.get())), "IPC already accepted");
    EXPECT_EQ(text(ipcAccept(client.get())), "IPC is not a client");
    EXPECT_EQ(ipcGetServerClient(client.get()), nullptr);
    Endpoint handed(ipcGetServerClient(listener.get()));
    EXPECT_TRUE(handed);
    // Handing over moves the connection out of the listener, so a second call cannot give out the
    // same socket twice.
    EXPECT_EQ(ipcGetServerClient(listener.get()), nullptr) << "nothing left to hand over";
}

TEST_F(Loopback, EachAcceptReleasesThePreviousPeerName) {
    // The client endpoints hold the same text (the host they dialled): count
    // relative to before the accept.
    Endpoint second = connectTo(port);
    // Taken after the second client has connected, so that client's own reference is already in
    // the number. The accept then adds one for the listener's new name and drops one for its old
    // name, and the handed-over endpoint adds one: before + 1 in all. A forgotten release would
    // give before + 2.
    const int before = StrTab_Count(listener->peerName.get());
    Endpoint handed = acceptOn(*listener);
    EXPECT_EQ(text(listener->peerName.get()), "127.0.0.1");
    EXPECT_EQ(StrTab_Count(listener->peerName.get()), before + 1)
        << "one more for the handed-over copy; the listener's previous reference is released";
}

TEST_F(Loopback, PollReadyTellsWhetherDataWaits) {
    EXPECT_EQ(ipcPollReady(served.get()), 0);
    ipcSendString(client.get(), "x");
    // Gives the byte time to arrive, since the poll below is made just once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ipcPollReady(served.get()), 1);
    EXPECT_EQ(ipcPollReady(listener.get()), 0) << "no accepted connection";
    EXPECT_EQ(ipcPollReady(nullptr), 0);
}

TEST_F(Loopback, PortInUse) {
    // Address reuse helps with a port left over from closed connections, but not with one that
    // another socket is still listening on, so both settings fail alike.
    for (bool reuse : {false, true}) {
        // Any non-null value will do; it is not dereferenced. It proves that the failing call
        // itself sets the pointer to null, where starting from null would prove nothing.
        IPC* second = reinterpret_cast<IPC*>(1);
        EXPECT_EQ(text(ipcServerSocket(nullptr, port, &second, reuse)),
                  std::string("bind() failed; ") + std::strerror(EADDRINUSE));
        EXPECT_EQ(second, nullptr);
    }
}

TEST_F(Loopback, TracesAtLevelTwenty) {
    TempDir dir;
    const std::string path = dir.file("trace.log");
    // Level 25 is above the 20 at which these lines are written.
    ASSERT_EQ(Debug::Logger::getLogger().start(path.c_str(), 25), nullptr);
    ipcSendString(client.get(), "traced");
    served->setReceiveTimeout(5);
    receiveOnce(*served, 100);
    // With no time-out and nothing left to read, the second receive runs into would-block, which
    // yields the last of the lines looked for.
    served->setReceiveTimeout(0);
    receiveOnce(*served, 100);
    // The logger lets go of the file before it is read, so that lines still held back are not
    // missed.
    Debug::Logger::getLogger().reset();
    const std::string log = TempDir::read(path);
    for (const std::string& line :
         {"Doing ISocket::send() of 6 bytes on " + std::to_string(client->sd()), std::string("ISocket::send() sent 6 bytes"),
          "ISocket::recv(" + std::to_string(served->sd_client()) + ") returned 6 bytes",
          std::string("PlainSocket::recv() read 6 bytes, errcode=0"), std::string("returned SOCKET_ERROR, ERR_WOULDBLOCK")})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(Connecting, ByNameAndRefused) {
    Endpoint listener = listenOnAnyPort();
    const unsigned short port = portOf(*listener);
    Endpoint byName = connectTo(port, "localhost");
    ASSERT_TRUE(byName);
    // The name is kept as it was dialled and not replaced by the address it resolved to.
    EXPECT_EQ(text(byName->peerName.get()), "localhost");

    // With its listener closed the port refuses connections, although the connection made by name
    // is still open. The number is known to have been free for use a moment ago.
    listener.reset();
    IPC* out = reinterpret_cast<IPC*>(1);
    EXPECT_EQ(text(ipcClientSocket(nullptr, port, "127.0.0.1", &out)),
              std::string("connect() failed; ") + std::strerror(ECONNREFUSED));
    EXPECT_EQ(out, nullptr);
}

TEST(Connecting, NullEndpoint) {
    char buffer[4];
    // The outputs start with values that no refused call should leave behind: -1, 7 and a pointer
    // of 1. The checks for 0 and null thus show that each call clears its output before it gives
    // up.
    int got = -1;
    unsigned fixed = 7;
    std::string textOut = "old";
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(text(ipcReceiveString(nullptr, 4, buffer, &got)), NotConnected);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(text(ipcReceiveString(nullptr, &out)), NotConnected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(text(ipcReceiveFixedLenBuffer(nullptr, textOut, 3, fixed)), NotConnected);
    EXPECT_EQ(fixed, 0u);
    // Accepting on a null endpoint reports success and does nothing, while the receives above
    // report a missing connection.
    EXPECT_EQ(text(ipcAccept(nullptr)), "<null>");
    EXPECT_EQ(ipcGetServerClient(nullptr), nullptr);
    EXPECT_EQ(ipcGetSocket(nullptr, nullptr), -1);
    ipcDelete(nullptr);
    IPC* none = nullptr;
    ipcDeleteAndNull(&none);
    Endpoint listener = listenOnAnyPort();
    // The raw pointer has to leave the Endpoint first; otherwise the endpoint would be deleted a
    // second time at the end of the test.
    IPC* owned = listener.release();
    ipcDeleteAndNull(&owned);
    EXPECT_EQ(owned, nullptr);
}

TEST(IPCExceptionText, EndsWithTheSystemErrorAndKeepsItsClass) {
    // The exception picks up errno while it is constructed, so it has to be set right before, with
    // no call in between that might change it.
    errno = ENOENT;
    const IPCException exception(__FILE__, __LINE__, TolvaException::ArgsDef(nullptr, "connect failed"));
    EXPECT_EQ(std::string(exception.what(true)), std::string("connect failed; ") + std::strerror(ENOENT));
    // The copy must have the same class as the original and not be cut down to a base class.
    EXPECT_EQ(exception.cloneSelf()->whatAmI(), "IPCException");

    const IPCException wrapping(__FILE__, __LINE__, TolvaException::ArgsDef(nullptr, "outer"), &exception);
    EXPECT_EQ(wrapping.getSystemErrorNumber(), 0) << "an inner exception carries the error";
}

// ---------------------------------------------------------------------------
// A scripted socket: each send takes what the script says (a count, or -1
// with an error), then everything; each receive answers with its script
// entry, then with would-block. It records what it took and the time-outs
// it was given.
class ScriptedSocket : public ISocket {
public:
    // A result of 0 or more is a byte count and the error is then ignored; a negative result makes
    // the call fail with that error.
    struct Step {
        int result;
        int error;
    };
    std::deque<Step> sends;
    std::deque<Step> receives;
    std::string taken;
    int sendCalls = 0;
    std::vector<int> timeouts;

    void initialize() override {}
    int send(const unsigned char* bytes, int length, int& error) override {
        ++sendCalls;
        // With the script used up, a send takes everything it is offered, so a script need list
        // only the irregular steps.
        Step step{length, 0};
        if (!sends.empty()) {
            step = sends.front();
            sends.pop_front();
        }
        if (step.result < 0) {
            error = step.error;
            return -1;
        }
        // A step may name more bytes than are offered, but never more are taken, so the script
        // cannot read past the caller's data.
        const int count = std::min(step.result, length);
        taken.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
        return count;
    }
    int recv(unsigned char* buffer, int size, int& error, int timeoutMs) override {
        timeouts.push_back(timeoutMs);
        Step step{-1, EAGAIN};
        if (!receives.empty()) {
            step = receives.front();
            receives.pop_front();
        }
        if (step.result < 0) {
            error = step.error;
            return -1;
        }
        // Cutting to the size on offer protects the buffer and lets a test learn that size:
        // ReceiveStringTakesAtMost1999Bytes scripts 5000 bytes and sees how many fit.
        const int count = std::min(step.result, size);
        std::memset(buffer, 'r', static_cast<std::size_t>(count));
        return count;
    }
    // A fixed number that is not opened by the test, so nothing may use it for real system calls.
    int getRawSocket() override { return 99; }
    void close() override {}
    bool isDataAvailable(int) override { return !receives.empty(); }
    std::string getTextualDescription() override { return "scripted"; }
    std::string getPartnerCN() const override { return {}; }
    std::string getPartnerFingerprint() const override { return {}; }
};

class Scripted : public ::testing::Test {
protected:
    void SetUp() override {
        auto owned = std::make_unique<ScriptedSocket>();
        // The endpoint owns the socket; this pointer only looks at it and is valid for as long as
        // ipc.sock keeps the object. It is taken before the move, which empties the owner.
        socket = owned.get();
        ipc.sock = std::move(owned);
    }

    IPC ipc{nullptr, IpcTcpClient};
    ScriptedSocket* socket = nullptr;
};

TEST_F(Scripted, InterruptedAndShortSendsAreRepeatedUntilAllIsSent) {
    // The counted steps take 3 + 1 + 4 = 8 of the 16 bytes, and the three interruptions take none.
    // The seventh call finds the script empty and takes the remaining 8. Each retry has to go on
    // from the first unsent byte, or bytes would be missing or doubled.
    socket->sends = {{-1, EINTR}, {3, 0}, {-1, EINTR}, {-1, EINTR}, {1, 0}, {4, 0}};
    const std::string data = "0123456789ABCDEF";
    EXPECT_EQ(text(ipcSendString(&ipc, data.c_str())), "<null>");
    EXPECT_EQ(socket->taken, data) << "every byte once, in order";
    EXPECT_EQ(socket->sendCalls, 7);
    EXPECT_EQ(ipc.connectionLost, 0);
}

TEST_F(Scripted, SendFailuresGiveTheSystemText) {
    struct Case {
        int error;
        int connectionLost;
    };
    // The order matters: EIO follows ECONNRESET, so its expected 0 also shows that a later failure
    // of another kind clears the flag again.
    for (const Case& c : {Case{EPIPE, 0}, Case{ECONNRESET, 1}, Case{EIO, 0}}) {
        socket->sends = {{2, 0}, {-1, c.error}};
        socket->taken.clear();
        EXPECT_EQ(text(ipcSendString(&ipc, "abcdef")), std::strerror(c.error));
        EXPECT_EQ(ipc.connectionLost, c.connectionLost) << c.error;
        EXPECT_EQ(socket->taken, "ab") << "bytes already sent stay sent";
        EXPECT_NE(ipc.sock, nullptr) << "a send failure keeps the socket";
    }
}

TEST_F(Scripted, ReceiveTimeOutsInMilliseconds) {
    unsigned char buffer[4];
    int got = 0;
    // 3000000 seconds are 3000000000 ms, which does not fit an int. The value is limited to
    // 2147483 whole seconds, giving 2147483000 instead of a negative number that would mean
    // waiting without limit.
    ipc.receiveData(4, buffer, &got, 3000000);
    ipc.receiveData(4, buffer, &got, 7);
    ipc.receiveData(4, buffer, &got, 0);
    // A negative time-out becomes -1, whatever its size, so the product cannot overflow downwards
    // either.
    ipc.receiveData(4, buffer, &got, -3000000);
    ipcReceiveData(&ipc, 4, buffer, &got);        // the endpoint's time-out, 0
    ipcReceiveTimeout(&ipc, 0, buffer, 4);        // mapped: 0 waits without limit
    ipcReceiveTimeout(&ipc, -4, buffer, 4);
    ipc.setReceiveTimeout(9);
    ipcReceiveData(&ipc, 4, buffer, &got);
    // One entry for each of the eight calls, in order. The 0 of the fifth call means a single try
    // without waiting, while the same 0 given to ipcReceiveTimeout() in the sixth becomes -1.
    EXPECT_EQ(socket->timeouts, (std::vector<int>{2147483000, 7000, 0, -1, 0, -1, -1, 9000}));
}

TEST_F(Scripted, WouldBlockIsNotReadyOrTimedOut) {
    unsigned char buffer[4];
    int got = -1;
    EXPECT_EQ(text(ipcReceiveData(&ipc, 4, buffer, &got)), DataNotReady);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(text(ipcReceiveTimeout(&ipc, 5, buffer, 4)), TimedOut);
    // Set by hand to show that would-block leaves the flag as it was, neither setting nor clearing
    // it.
    ipc.connectionLost = 1;
    EXPECT_EQ(text(ipcReceiveData(&ipc, 4, buffer, &got)), DataNotReady);
    EXPECT_EQ(ipc.connectionLost, 1) << "no data yet is no socket error";

    // Now the script gives real errors. The reset sets the flag and the I/O error after it clears
    // it, so the flag tells of the latest socket error and is not a lasting record.
    socket->receives = {{-1, ECONNRESET}, {-1, EIO}};
    EXPECT_EQ(text(ipcReceiveData(&ipc, 4, buffer, &got)), std::strerror(ECONNRESET));
    EXPECT_EQ(ipc.connectionLost, 1);
    EXPECT_EQ(text(ipcReceiveData(&ipc, 4, buffer, &got)), std::strerror(EIO));
    EXPECT_EQ(ipc.connectionLost, 0) << "another error clears the flag";
}

TEST_F(Scripted, AZeroSizeReceiveIsNoPeerClose) {
    // A capacity of 1 less one leaves 0 bytes to ask for. A system receive of 0 bytes returns 0,
    // just as it does when the peer has closed, so making it would look like a lost connection;
    // the call succeeds without touching the socket.
    BUF* tiny = MkBuf(1);
    EXPECT_EQ(text(ipcReceiveBuffer(&ipc, tiny)), "<null>");
    BufDelete(tiny);
    EXPECT_TRUE(socket->timeouts.empty()) << "no read of 0 bytes is made";
    EXPECT_NE(ipc.sock, nullptr);
}

TEST_F(Scripted, ReceiveStringTakesAtMost1999Bytes) {
    socket->receives = {{5000, 0}};
    char* out = nullptr;
    EXPECT_EQ(text(ipcReceiveString(&ipc, &out)), "<null>");
    // The scripted bytes contain no NUL, so the length of the string is the number of bytes
    // received, plus a terminator that must fit after them.
    EXPECT_EQ(std::strlen(out), 1999u);
    Str_Delete_Ex(nullptr, out);
}

// ---------------------------------------------------------------------------
// Unix-domain endpoints.

TEST(UnixDomain, ServerAndClientOnASocketFile) {
    TempDir dir;
    std::string path = dir.file("tolva.sock");
    IPC* serverOut = nullptr;
    ASSERT_EQ(text(ipcServer(path.data(), &serverOut)), "<null>");
    Endpoint server(serverOut);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The full mode holds whatever the umask is, so processes of other users can connect as well.
    EXPECT_EQ(info.st_mode & 0777, 0777u);
    EXPECT_EQ(server->type, IpcUnixServer);
    EXPECT_EQ(text(server->peerName.get()), path);
    EXPECT_EQ(server->rxStart, nullptr) << "no receive buffer";

    IPC* clientOut = nullptr;
    ASSERT_EQ(text(ipcClient(path.data(), &clientOut)), "<null>");
    Endpoint client(clientOut);
    EXPECT_EQ(client->type, IpcUnixClient);
    // Nothing has been sent yet, and still a Unix-domain client counts as ready; the TCP endpoints
    // above report 0 until data waits.
    EXPECT_EQ(ipcPollReady(client.get()), 1);

    ASSERT_EQ(text(ipcSendString(client.get(), "over unix")), "<null>");
    // The first receive on the server accepts the connection.
    server->setReceiveTimeout(5);
    EXPECT_EQ(receiveOnce(*server, 100).bytes, "over unix");
    // No ipcAccept() was called: this server endpoint took the connection itself during the
    // receive and then keeps using it, so the reply below goes out through the same object without
    // a hand-over.
    EXPECT_TRUE(server->isAccepted());
    EXPECT_TRUE(server->descriptorsValid());
    ASSERT_EQ(text(ipcSendString(server.get(), "back")), "<null>");
    client->setReceiveTimeout(5);
    EXPECT_EQ(receiveOnce(*client, 100).bytes, "back");
}

TEST(UnixDomain, Failures) {
    TempDir dir;
    std::string missing = dir.file("missing.sock");
    // A socket address holds a path of about a hundred bytes, 108 on Linux, so a name of 120
    // cannot fit in any directory. It must be refused, not cut short to a different path.
    std::string tooLong = dir.path() + "/" + std::string(120, 'n');
    struct Case {
        bool server;
        // A pointer to the string, because both calls take the path as writable characters.
        std::string* path;
        std::string expected;
    };
    // The client and the server report the same system error but name different steps, which is
    // why the expected text is given for each case.
    for (const Case& c : {Case{false, &missing, std::string("connect failed; ") + std::strerror(ENOENT)},
                          Case{false, &tooLong, std::string("connect failed; ") + std::strerror(ENAMETOOLONG)},
                          Case{true, &tooLong, std::string("bind() failed; ") + std::strerror(ENAMETOOLONG)}}) {
        IPC* out = reinterpret_cast<IPC*>(1);
        const char* result = c.server ? ipcServer(c.path->data(), &out) : ipcClient(c.path->data(), &out);
        EXPECT_EQ(text(result), c.expected);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(DescriptorCheck, NotASocketIsSuspicious) {
    // A pipe's end is an open descriptor but not a socket, so checking merely that the number is
    // open would not be enough to reject it.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    IPC ipc(nullptr, IpcTcpClient);
    ipc.sock = std::make_unique<PlainSocket>(pipeEnds[0]);
    EXPECT_FALSE(ipc.descriptorsValid());
    // The other end belongs to the PlainSocket, which closes it; closing it here too could hit an
    // unrelated descriptor that got the same number.
    close(pipeEnds[1]);
}

// ---------------------------------------------------------------------------
// Host names. Only names the hosts file knows are looked up: no test asks a
// name server.

TEST(HostNames, LoopbackByNameAndAddress) {
    EXPECT_EQ(text(ipcAddr("localhost")), "127.0.0.1");
    EXPECT_EQ(text(ipcAddr("127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(ipcAddr(nullptr), nullptr);
    // An array, because ipcHostName() takes writable characters and a literal would not do.
    char loopback[] = "127.0.0.1";
    EXPECT_EQ(text(ipcHostName(loopback)), "localhost");
    char notAnAddress[] = "not an address";
    // Text that is no address gives null instead of being looked up as a name.
    EXPECT_EQ(ipcHostName(notAnAddress), nullptr);
    EXPECT_EQ(ipcHostName(nullptr), nullptr);
}

TEST(HostNames, FullNameOfThisHost) {
    char name[257] = "";
    // One byte less than the array holds is offered, so the last byte stays 0 and the name is
    // terminated even if the system cuts it short.
    ASSERT_EQ(gethostname(name, 256), 0);
    std::ifstream hosts("/etc/hosts");
    const std::string known((std::istreambuf_iterator<char>(hosts)), std::istreambuf_iterator<char>());
    // In the hosts file names come after the address, set off by a space or a tab, so both are
    // tried. If neither is found the test is skipped rather than failed, as this depends on the
    // machine and not on the code.
    if (known.find(std::string(" ") + name) == std::string::npos && known.find(std::string("\t") + name) == std::string::npos)
        GTEST_SKIP() << "the host name is not in the hosts file; looking it up would ask a name server";
    EXPECT_FALSE(text(getFullHostName()).empty());
}

// ---------------------------------------------------------------------------
// The TLS paths. No environment can be started yet, so a secure socket
// cannot be built: the tests mark the factory initialised and see the
// failure handled, or register a double that passes bytes through.

// A stand-in for the secure socket: it remembers how it was asked to wrap
// and moves bytes through the plain socket. Its set-up may throw on cue.
class PassThroughSocket : public ISocket {
public:
    // Static, because the endpoint builds and owns the socket out of the test's reach. Being
    // shared by all tests, failInitialize is set back in the fixture's TearDown().
    static inline bool lastIsServer = false;
    static inline std::string lastExpectedPeer;
    static inline int failInitialize = 0;  // 1: TolvaException, 2: std::runtime_error, 3: an int

    explicit PassThroughSocket(std::unique_ptr<PlainSocket> plain) : plain(std::move(plain)) {}
    void initialize() override {
        if (failInitialize == 1)
            throw SecureCommsException(__FILE__, __LINE__, TolvaException::ArgsDef(nullptr, "handshake refused"));
        if (failInitialize == 2) throw std::runtime_error("out of handshakes");
        // Something that is not derived from std::exception, so that just a catch-all handler can
        // deal with it.
        if (failInitialize == 3) throw 3;
    }
    int send(const unsigned char* bytes, int length, int& error) override { return plain->send(bytes, length, error); }
    int recv(unsigned char* buffer, int size, int& error, int ms) override { return plain->recv(buffer, size, error, ms); }
    int getRawSocket() override { return plain->getRawSocket(); }
    void close() override { plain->close(); }
    bool isDataAvailable(int ms) override { return plain->isDataAvailable(ms); }
    std::string getTextualDescription() override { return "secure " + plain->getTextualDescription(); }
    std::string getPartnerCN() const override { return "peer"; }
    std::string getPartnerFingerprint() const override { return "00:11"; }

    // Has the form that IPC::setSecureSocketMaker() takes. The factory is ignored, and the plain
    // socket passes into the new object, which closes it on destruction even if initialize()
    // throws later.
    static std::unique_ptr<ISocket> make(SSL::SslEnvFactory*, std::unique_ptr<PlainSocket> plain, bool isServer,
                                         const std::string& expectedPeerCN) {
        lastIsServer = isServer;
        lastExpectedPeer = expectedPeerCN;
        return std::make_unique<PassThroughSocket>(std::move(plain));
    }

private:
    std::unique_ptr<PlainSocket> plain;
};

class Secure : public ::testing::Test {
protected:
    // With this mark set, an endpoint that is given the factory treats its links as secure
    // although no environment exists.
    void SetUp() override { SSL::SslEnvFactory::setInitialisedForTests(true); }
    void TearDown() override {
        SSL::SslEnvFactory::setInitialisedForTests(false);
        // Null brings back the real secure socket. The maker is shared by all endpoints, so
        // leaving the double in place would change later tests.
        IPC::setSecureSocketMaker(nullptr);
        PassThroughSocket::failInitialize = 0;
        Debug::Logger::getLogger().reset();
    }
    SSL::SslEnvFactory* factory = SSL::SslEnvFactory::getInstance();
};

TEST_F(Secure, FactoryWithoutEnvironmentsKeepsLinksPlain) {
    // Undoes SetUp() for this test: a factory is passed, but it is not marked as initialised, and
    // that mark is what decides between plain and secure.
    SSL::SslEnvFactory::setInitialisedForTests(false);
    Endpoint listener = listenOnAnyPort(factory);
    IPC* out = nullptr;
    ASSERT_EQ(text(ipcClientSocketNative(factory, portOf(*listener), "127.0.0.1", &out)), "<null>");
    Endpoint client(out);
    EXPECT_FALSE(client->useSecure());
    EXPECT_NE(dynamic_cast<PlainSocket*>(client->sock.get()), nullptr);
}

TEST_F(Secure, ClientSetUpFailureEscapesTheNativeCallOnly) {
    Endpoint listener = listenOnAnyPort();
    const unsigned short port = portOf(*listener);
    IPC* out = reinterpret_cast<IPC*>(1);
    try {
        // The native form lets the exception out but still sets the pointer to null first;
        // ipcClientSocket() below turns the same failure into a returned text.
        ipcClientSocketNative(factory, port, "127.0.0.1", &out);
        ADD_FAILURE() << "no exception";
    } catch (const SecureCommsException& exception) {
        EXPECT_EQ(std::string(exception.what(true)), NoEnvironment);
    }
    EXPECT_EQ(out, nullptr);

    out = reinterpret_cast<IPC*>(1);
    EXPECT_EQ(text(ipcClientSocket(factory, port, "127.0.0.1", &out)), NoEnvironment);
    EXPECT_EQ(out, nullptr);

    // The server side saw both connections closed.
    for (int i = 0; i < 2; ++i) {
        Endpoint served = acceptOn(*listener);
        served->setReceiveTimeout(5);
        EXPECT_EQ(receiveOnce(*served, 4).result, std::strerror(ECONNRESET));
    }
}

TEST_F(Secure, AcceptFailuresDropOnlyThatConnection) {
    Endpoint listener = listenOnAnyPort(factory);
    const unsigned short port = portOf(*listener);
    struct Case {
        bool realSecureSocket;
        int failInitialize;
        std::string expected;
    };
    // The first case fails while the real secure socket is being built, the others in the set-up
    // of the double. They cover the three ways of catching: the program's own exception, a
    // standard one, and anything else, which has no text of its own.
    for (const Case& c : {Case{true, 0, NoEnvironment}, Case{false, 1, "handshake refused"},
                          Case{false, 2, "out of handshakes"}, Case{false, 3, "Unknown exception"}}) {
        IPC::setSecureSocketMaker(c.realSecureSocket ? nullptr : PassThroughSocket::make);
        PassThroughSocket::failInitialize = c.failInitialize;
        Endpoint client = connectTo(port);
        // Cleared in each round, otherwise the 1 from the round before would satisfy the check
        // below.
        listener->connectionLost = 0;
        EXPECT_EQ(text(ipcAccept(listener.get())), c.expected);
        EXPECT_EQ(listener->connectionLost, 1);
        EXPECT_FALSE(listener->isAccepted());
        EXPECT_EQ(ipcGetServerClient(listener.get()), nullptr);
        client->setReceiveTimeout(5);
        EXPECT_EQ(receiveOnce(*client, 4).result, std::strerror(ECONNRESET)) << "the accepted descriptor is closed";
    }

    // The listener goes on accepting.
    IPC::setSecureSocketMaker(PassThroughSocket::make);
    PassThroughSocket::failInitialize = 0;
    // This client is plain, which works with the wrapped server side because the double passes
    // bytes through unchanged; a real secure socket would expect a handshake.
    Endpoint client = connectTo(port);
    Endpoint served = acceptOn(*listener);
    ASSERT_TRUE(served);
    EXPECT_EQ(ipcSendString(client.get(), "still serving"), nullptr);
    served->setReceiveTimeout(5);
    EXPECT_EQ(receiveOnce(*served, 100).bytes, "still serving");
}

TEST_F(Secure, AcceptFailureInFullFormAboveMinimalLevel) {
    Endpoint listener = listenOnAnyPort(factory);
    Endpoint client = connectTo(portOf(*listener));
    // At this level the returned text starts with the class name, where the tests above get the
    // bare message. Only the beginning is compared, since more detail may follow. TearDown()
    // resets the logger.
    Debug::Logger::getLogger().setLevel(3);
    const std::string result = text(ipcAccept(listener.get()));
    EXPECT_EQ(result.rfind("SecureCommsException: " + NoEnvironment, 0), 0u) << result;
}

TEST_F(Secure, LinksAreWrappedWithTheExpectedPeer) {
    IPC::setSecureSocketMaker(PassThroughSocket::make);
    Endpoint listener = listenOnAnyPort(factory);
    // The listener carries no data itself, so wrapping is left to each accepted connection.
    EXPECT_NE(dynamic_cast<PlainSocket*>(listener->sock.get()), nullptr) << "the listening socket stays plain";

    IPC* out = nullptr;
    ASSERT_EQ(text(ipcClientSocket(factory, portOf(*listener), "localhost", &out)), "<null>");
    Endpoint client(out);
    EXPECT_TRUE(client->useSecure());
    EXPECT_FALSE(PassThroughSocket::lastIsServer);
    // A client expects its peer to bear the name it dialled. The accepting side cannot know who is
    // calling, so further down it passes an empty name.
    EXPECT_EQ(PassThroughSocket::lastExpectedPeer, "localhost");

    Endpoint served = acceptOn(*listener);
    ASSERT_TRUE(served);
    EXPECT_TRUE(PassThroughSocket::lastIsServer);
    EXPECT_EQ(PassThroughSocket::lastExpectedPeer, "");
    EXPECT_EQ(served->getTextualDescription(), "secure FD: " + std::to_string(served->sd_client()));

    ASSERT_EQ(text(ipcSendString(client.get(), "through tls")), "<null>");
    served->setReceiveTimeout(5);
    EXPECT_EQ(receiveOnce(*served, 100).bytes, "through tls");
}

TEST(SecureSocketSeam, WithoutEnvironmentConstructionFailsAndClosesThePlainSocket) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    try {
        // The plain socket is handed over as an argument, so although no SecureSocket comes into
        // being, its descriptor must still be closed on the way out.
        SSL::SecureSocket socket(SSL::SslEnvFactory::getInstance(), std::make_unique<PlainSocket>(ends[0]), true, "");
        ADD_FAILURE() << "constructed";
    } catch (const SecureCommsException& exception) {
        EXPECT_EQ(std::string(exception.what(true)), NoEnvironment);
        EXPECT_EQ(exception.cloneSelf()->whatAmI(), "SecureCommsException");
    }
    // fcntl() fails on a number that is not open. Only the other end is left for the test to
    // close.
    EXPECT_EQ(fcntl(ends[0], F_GETFD), -1) << "the plain socket's descriptor is closed";
    close(ends[1]);
}

}  // namespace
