// Packets over a real loopback connection: every sample arrives as sent, in
// one piece, a byte at a time, or back to back with the next packet; each
// kind of bad packet fails with its own result and leaves the connection
// usable; sending refuses unfinished packets; the time stamp is the server
// clock; injected receive errors drop the connection.
#include "database/PacketWire.h"

#include "database/DatabaseMessages.h"
#include "general/IPC.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "general/SimpleGlobals.h"
#include "tests/database/PacketSamples.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>

using namespace TolvadProtocol;
using packetsamples::describe;
using packetsamples::wireOf;

namespace {

// Compared by content, so it must match the library's message exactly. With another text,
// receive() would stop at the first call that finds too few bytes.
const char* const NotReady = "Data not ready at TCP/IP socket";

// Lets a smart pointer release an endpoint through ipcDelete, also when an ASSERT leaves a test
// early.
struct IpcDeleter {
    void operator()(IPC* ipc) const { ipcDelete(ipc); }
};
using IpcPtr = std::unique_ptr<IPC, IpcDeleter>;

// A client endpoint connected to a server-side connection on 127.0.0.1, as
// the server loop holds it (receive time-out 0).
class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override {
        IPC* listener = nullptr;
        // Port 0 lets the system choose a free port, so test runs side by side do not collide.
        // getsockname below finds out which port it was.
        ASSERT_EQ(ipcServerSocket(nullptr, 0, &listener, true), nullptr);
        listener_.reset(listener);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(listener->sd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        IPC* client = nullptr;
        ASSERT_EQ(ipcClientSocket(nullptr, ntohs(address.sin_port), "127.0.0.1", &client), nullptr);
        client_.reset(client);
        // The client has connected already and waits in the listener's queue, so one thread can do
        // both ends in this order.
        ASSERT_EQ(ipcAccept(listener), nullptr);
        server_.reset(ipcGetServerClient(listener));
        ASSERT_NE(server_, nullptr);
        // The tests rely on this: with time-out 0, a receive that finds nothing returns "not
        // ready" at once instead of blocking.
        ASSERT_EQ(server_->getReceiveTimeout(), 0u);
    }

    // Both the error rate and the clock are global, so they are put back even when a test has
    // failed halfway.
    void TearDown() override {
        error_rate = 0;
        ServerTime::reset();
    }

    // Waits until the server side has bytes to read.
    bool waitReadable(int milliseconds = 5000) {
        pollfd entry{server_->sd_client(), POLLIN, 0};
        // Looks at the socket only, not at bytes already held in the endpoint's buffer. A peer
        // that closes also makes the socket readable, which lets receive() go on and meet the
        // failure.
        return poll(&entry, 1, milliseconds) == 1;
    }

    // Receives on the server side until a packet or a failure other than
    // "not ready" comes.
    const char* receive(PacketPtr* packet) {
        dbp_packet* out = nullptr;
        const char* failure = nullptr;
        for (int tries = 0; tries < 100000; ++tries) {
            // Tries first and waits afterwards, because the next packet may already lie in the
            // endpoint's buffer, where poll would not see it. The reader keeps a partly read
            // packet from one try to the next.
            failure = dbp_receivePacket(server_.get(), &out, reader_);
            // A null failure ends the loop even when no packet came: that is how a bad packet
            // without a text is reported. Callers therefore have to look at both the result and
            // the packet.
            if (!failure || std::strcmp(failure, NotReady) != 0) break;
            if (!waitReadable()) break;
        }
        // Hands the packet to the caller's pointer, which frees the one it held before.
        packet->reset(out);
        return failure;
    }

    // Writes below the packet layer, so malformed and partial packets can be sent. A failed ASSERT
    // in here leaves just this helper, not the test that called it.
    void sendRaw(const std::string& bytes) {
        ASSERT_EQ(ipcSendString(client_.get(), static_cast<int>(bytes.size()), bytes.data()), nullptr);
    }

    // Nothing is waiting on the server side.
    void expectNothingWaiting() {
        dbp_packet* out = nullptr;
        EXPECT_STREQ(dbp_receivePacket(server_.get(), &out, reader_), NotReady);
        EXPECT_EQ(out, nullptr);
    }

    IpcPtr listener_, client_, server_;
    // At most 1048576 bytes in one string or data block and 1000 arguments in one packet. The
    // bad-packet cases go one above each limit, and the large-block test stays exactly on the
    // first.
    PacketReader reader_{PacketLimits{1u << 20, 1000}};
};

TEST_F(LoopbackPair, GetOptionRequestArrivesByteExact) {
    PacketPtr packet(dbp_returnPacket('A', 'G', '0', '0', 0, 0, 1));
    packet->connId = 42;
    packet->seq = 7;
    packet->ack = 7;
    dbp_addStringArg(packet.get(), "connectionTimeout");
    ASSERT_EQ(dbp_sendPacket(packet.get(), client_.get()), nullptr);

    const std::string expected = "P42,7,7,AG00,0,0,1\nS17,connectionTimeout\n";
    std::string arrived(expected.size(), '\0');
    unsigned got = 0;
    // Reads the raw bytes without the packet reader, so an error made alike in writing and reading
    // cannot cancel out.
    ASSERT_EQ(ipcReceiveFixedLengthString(server_.get(), &arrived[0], expected.size(), 5, got), nullptr);
    EXPECT_EQ(arrived.substr(0, got), expected);
}

TEST_F(LoopbackPair, EverySampleMakesTheRoundTrip) {
    for (const auto& sample : packetsamples::samples()) {
        SCOPED_TRACE(sample.name);
        PacketPtr sent = sample.make();
        // A packet with a stamp goes out with the server clock in its place, and the two
        // descriptions would then differ. Zero is sent as zero.
        sent->timestamp = 0;
        // Sends from a second thread, because a packet larger than the socket buffers can block
        // the sender until this thread reads.
        std::thread sender([&] { EXPECT_EQ(dbp_sendPacket(sent.get(), client_.get()), nullptr); });
        PacketPtr received;
        EXPECT_EQ(receive(&received), nullptr);
        sender.join();
        EXPECT_EQ(describe(received.get()), describe(sent.get()));
    }
    // After the last sample no byte may be left over, which would mean that a packet was read too
    // short.
    expectNothingWaiting();
}

TEST_F(LoopbackPair, ALargeDataBlockArrivesWhole) {
    PacketPtr sent(dbp_returnPacket('F', 'W', '0', '0', 0, 0, 2));
    std::string block(1u << 20, '\0');
    // The pattern repeats after 251 bytes, which does not divide the power-of-two sizes usual for
    // buffers, so a lost or swapped piece shows up as a difference.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 251);
    packetsamples::addData(sent.get(), block);
    // An argument after the block shows that the reader found the exact end of the data.
    dbp_addIntegerArg(sent.get(), 99);
    std::thread sender([&] { EXPECT_EQ(dbp_sendPacket(sent.get(), client_.get()), nullptr); });
    PacketPtr received;
    EXPECT_EQ(receive(&received), nullptr);
    sender.join();
    EXPECT_EQ(describe(received.get()), describe(sent.get()));
    // A block of 1 MiB has passed through, yet the endpoint's own buffer must be no larger than
    // its usual size.
    EXPECT_LE(server_->rxEnd - server_->rxStart, static_cast<long>(IpcReceiveBufferSize))
        << "the receive buffer grew with the packet";
}

// Each byte is its own receive; the packet completes with its last byte,
// and no byte is received twice.
TEST_F(LoopbackPair, APacketArrivingAByteAtATime) {
    // The sample with commas and line ends inside its strings, so the pieces also break at bytes
    // that look like separators.
    PacketPtr sent = packetsamples::samples()[3].make();
    const std::string bytes = wireOf(sent.get(), 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        sendRaw(bytes.substr(i, 1));
        // Makes sure the byte has arrived. "Not ready" below then means an incomplete packet and
        // not a slow connection.
        ASSERT_TRUE(waitReadable());
        dbp_packet* out = nullptr;
        const char* failure = dbp_receivePacket(server_.get(), &out, reader_);
        PacketPtr packet(out);
        if (i + 1 < bytes.size()) {
            ASSERT_STREQ(failure, NotReady) << "at byte " << i;
            ASSERT_EQ(out, nullptr);
        } else {
            ASSERT_EQ(failure, nullptr);
            EXPECT_EQ(describe(packet.get()), describe(sent.get()));
        }
    }
    // The count covers the whole packet, so a byte fetched from the socket twice would make it too
    // high.
    EXPECT_EQ(server_->bytesReceived, bytes.size());
}

// Two packets and the start of a third in one write: one receive takes them
// all; the first call gives the first packet, the following bytes wait in
// the endpoint (which says it has input) and the next call gives the second
// from there without a receive; the third completes when its rest comes.
TEST_F(LoopbackPair, BackToBackPacketsComeInOneReceiveAndAreServedInOrder) {
    PacketPtr first = packetsamples::samples()[1].make();
    PacketPtr second = packetsamples::samples()[4].make();
    PacketPtr third = packetsamples::samples()[3].make();
    const std::string thirdBytes = wireOf(third.get(), 0);
    // The third packet contributes its first seven bytes, "P42,7,6", which stop in the middle of
    // the header.
    const std::string segment = wireOf(first.get(), 0) + wireOf(second.get(), 0) + thirdBytes.substr(0, 7);
    sendRaw(segment);
    PacketPtr received;
    ASSERT_EQ(receive(&received), nullptr);
    EXPECT_EQ(describe(received.get()), describe(first.get()));
    // All bytes of the segment have left the socket, though just the first packet has been handed
    // out.
    EXPECT_EQ(server_->bytesReceived, segment.size());
    EXPECT_EQ(ipcHasBufferedInput(server_.get()), 1);
    dbp_packet* out = nullptr;
    // Calls the library directly, without the waiting loop: the second packet has to come from the
    // buffer in a single call, and the unchanged byte count below shows that nothing new was
    // received.
    ASSERT_EQ(dbp_receivePacket(server_.get(), &out, reader_), nullptr);
    received.reset(out);
    EXPECT_EQ(describe(received.get()), describe(second.get()));
    EXPECT_EQ(server_->bytesReceived, segment.size());
    // This call moves the seven header bytes into the reader. They are no longer buffered input,
    // and the reader keeps them until the rest arrives.
    EXPECT_STREQ(dbp_receivePacket(server_.get(), &out, reader_), NotReady);
    EXPECT_EQ(ipcHasBufferedInput(server_.get()), 0);
    sendRaw(thirdBytes.substr(7));
    ASSERT_EQ(receive(&received), nullptr);
    EXPECT_EQ(describe(received.get()), describe(third.get()));
}

// Many small packets in one write fill more than the endpoint's usual
// buffer: it grows to hold them and gives the room back once served.
TEST_F(LoopbackPair, TheBufferGrowsForFollowingPacketsAndShrinksWhenEmptied) {
    std::string segment;
    const int count = 2000;
    // The sequence number is the packet's place in the row, so the loop below notices a lost,
    // doubled or reordered packet. The lines are 18 to 21 bytes long, 40890 bytes in all.
    for (int i = 0; i < count; ++i) segment += "P1," + std::to_string(i) + ",0,AD00,0,0,0\n";
    // Guards the test itself: if the usual buffer became larger, this segment might no longer make
    // it grow.
    ASSERT_GT(segment.size(), IpcReceiveBufferSize * 2);
    std::thread sender([&] { sendRaw(segment); });
    PacketPtr received;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(receive(&received), nullptr) << i;
        ASSERT_EQ(received->seq, i);
    }
    sender.join();
    // Checks for equality, not just an upper bound: once all packets are served, the buffer must
    // be back at exactly its usual size.
    EXPECT_EQ(server_->rxEnd - server_->rxStart, static_cast<long>(IpcReceiveBufferSize));
    expectNothingWaiting();
}

// A call takes at most the reader's per-receive bound from the socket; the
// packet completes over later calls.
TEST_F(LoopbackPair, OneCallTakesAtMostTheReceiveBound) {
    // The last value, 4096, is the bound on what one call may take from the socket.
    PacketReader bounded(PacketLimits{1u << 20, 10, UINT64_MAX, 4096});
    std::string block(100000, 'x');
    const std::string bytes = "P1,2,3,FW00,0,0,1\nD100000\n" + block + "\n";
    std::thread sender([&] { sendRaw(bytes); });
    dbp_packet* out = nullptr;
    int calls = 0;
    const char* failure = NotReady;
    // Goes on only while the answer is "not ready". A packet or another failure ends the loop, and
    // the call limit keeps a stuck connection from looping forever.
    while (failure != nullptr && std::strcmp(failure, NotReady) == 0 && calls < 100000) {
        const uint64_t before = server_->bytesReceived;
        failure = dbp_receivePacket(server_.get(), &out, bounded);
        // Compares the byte counter before and after each single call, so one call that takes too
        // much is caught even if the total is right.
        EXPECT_LE(server_->bytesReceived - before, 4096u);
        ++calls;
        if (failure != nullptr) waitReadable(1000);
    }
    sender.join();
    PacketPtr packet(out);
    ASSERT_EQ(failure, nullptr);
    ASSERT_NE(packet, nullptr);
    // The bytes number 100027, and 24 full takes of 4096 give 98304, so fewer than 24 calls would
    // mean the bound was broken.
    EXPECT_GE(calls, static_cast<int>(bytes.size() / 4096));
    EXPECT_EQ(packet->firstArg->length, 100000);
}

TEST_F(LoopbackPair, BadPacketsFailAndTheConnectionGoesOn) {
    struct Case {
        const char* name;
        std::string bytes;
        // With null here the test expects no failure text and no packet, the pair that stands for
        // a bad packet.
        const char* failure;  // null: a bad packet without text
    };
    // The long header is 17 characters plus 983 spaces, 1000 before its line end. 1001 arguments
    // and lengths of 1048577 are one above the reader's limits. In "S3,abcd" the byte after the
    // three announced ones is d and not a line end.
    const Case cases[] = {
        {"UnreadableHeader", "P42,7,7,AG00,x,0,0\n", "database protocol error"},
        {"HeaderOf1000Bytes", "P1,2,3,AG00,0,0,0" + std::string(983, ' ') + "\n",
         "Packet size is exceeding the buffer size"},
        {"UnknownKind", "P1,2,3,AG00,0,0,1\nX1\n", "database protocol error"},
        {"CountAboveLimit", "P1,2,3,AG00,0,0,1001\n", nullptr},
        {"StringAboveLimit", "P1,2,3,AG00,0,0,1\nS1048577,", nullptr},
        {"DataAboveLimit", "P1,2,3,AG00,0,0,1\nD1048577\n", nullptr},
        {"NegativeLength", "P1,2,3,AG00,0,0,1\nS-3,abc\n", nullptr},
        {"ValueOverflows", "P1,2,3,AG00,0,0,1\nI99999999999\n", nullptr},
        {"ZeroByteInString", std::string("P1,2,3,AG00,0,0,1\nS3,a\0b\n", 24), nullptr},
        {"StringNotEnded", "P1,2,3,AG00,0,0,1\nS3,abcd\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sendRaw(c.bytes);
        PacketPtr packet;
        const char* failure = receive(&packet);
        if (c.failure)
            EXPECT_STREQ(failure, c.failure);
        else
            EXPECT_EQ(failure, nullptr);
        EXPECT_EQ(packet, nullptr);
        // A bad packet may leave bytes of its own in the socket; a good
        // packet after a pause is read as it was sent.
        while (waitReadable(50)) {
            char scrap[4096];
            int got = 0;
            if (ipcReceiveString(server_.get(), sizeof scrap, scrap, &got)) break;
        }
        // Drops what the endpoint still buffers, after the socket has been emptied. Together with
        // the reader's reset, this makes the good packet start from a clean state on the same
        // connection.
        server_->rxPos = server_->rxLimit = server_->rxStart;
        reader_.reset();
        PacketPtr good = packetsamples::samples()[1].make();
        ASSERT_EQ(dbp_sendPacket(good.get(), client_.get()), nullptr);
        ASSERT_EQ(receive(&packet), nullptr);
        EXPECT_EQ(describe(packet.get()), describe(good.get()));
    }
}

TEST_F(LoopbackPair, UnreadableHeaderIsLoggedWithItsBytesEscaped) {
    testsupport::TempDir dir;
    const std::string path = dir.file("wire.log");
    Debug::Logger& log = Debug::Logger::getLogger();
    ASSERT_EQ(log.start(path.c_str(), 1), nullptr);
    // Three numbers and the four letters A, G, carriage return and 0 can be read, then x stands
    // where the time stamp should be: hence "7 of 10" in the log. Both control bytes must appear
    // as \x0D and \x1B.
    sendRaw("P42,7,7,AG\r0,x,0,0\x1b\n");
    PacketPtr packet;
    EXPECT_STREQ(receive(&packet), "database protocol error");
    // Reset before the file is read, which also detaches the shared logger from this test's
    // directory.
    log.reset();
    const std::string text = testsupport::TempDir::read(path);
    EXPECT_NE(text.find("Received unrecognizable packet header from [127.0.0.1:-1->" +
                        std::to_string(server_->sd_client()) + "] (7 of 10):[P42,7,7,AG\\x0D0,x,0,0\\x1B]\n"),
              std::string::npos)
        << text;
}

TEST_F(LoopbackPair, TracedBadPacketsShowWhatWasRead) {
    testsupport::TempDir dir;
    const std::string path = dir.file("trace.log");
    Debug::Logger& log = Debug::Logger::getLogger();
    // Level 2 traces packets as header lines, without listing their arguments.
    ASSERT_EQ(log.start(path.c_str(), 2), nullptr);
    PacketPtr good(dbp_returnPacket('A', 'D', '0', '0', 0, 0, 0));
    ASSERT_EQ(dbp_sendPacket(good.get(), client_.get()), nullptr);
    // Two arguments are announced. The first is read, the second fails because its string is
    // longer than it says, so the trace shows the header and a wrong number of arguments.
    sendRaw("P1,2,3,AG00,0,0,2\nI5\nS3,abcd\n");
    PacketPtr packet;
    ASSERT_EQ(receive(&packet), nullptr);
    // No failure text together with no packet means a bad packet, and the connection stays open.
    EXPECT_EQ(receive(&packet), nullptr);
    EXPECT_EQ(packet, nullptr);
    log.reset();
    const std::string text = testsupport::TempDir::read(path);
    for (const std::string& expected :
         {std::string(" Sending packet: Id=0; Seq=0; Ack=0; Packet=Admin,Disconnect;\n"),
          std::string("Received packet: Id=0; Seq=0; Ack=0; Packet=Admin,Disconnect;\n"),
          "Unable to receive packet or bad packet from [127.0.0.1:-1->" + std::to_string(server_->sd_client()) +
              "]\n",
          std::string(" Bad packet: Id=1; Seq=2; Ack=3; Packet=Admin,GetOption;\nERROR - Wrong number of args\n")})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nnot in\n" << text;
}

TEST_F(LoopbackPair, SendingRefusesWhatIsNotAWholePacket) {
    PacketPtr unfilled(dbp_returnPacket('A', 'G', '0', '0', 0, 0, 2));
    // One of two declared arguments. Sent like this, the peer would take the following packet for
    // the missing argument.
    dbp_addStringArg(unfilled.get(), "one");
    EXPECT_STREQ(dbp_sendPacket(unfilled.get(), client_.get()), "database protocol error");
    EXPECT_STREQ(dbp_sendPacket(nullptr, client_.get()), "database protocol error");
    PacketPtr whole(dbp_returnPacket('A', 'D', '0', '0', 0, 0, 0));
    EXPECT_STREQ(dbp_sendPacket(whole.get(), nullptr), "database protocol error");
    dbp_packet* out = nullptr;
    EXPECT_STREQ(dbp_receivePacket(nullptr, &out, reader_), "database protocol error");
    // The refusals must come before any byte is written, so the server side has nothing to read.
    expectNothingWaiting();
}

TEST_F(LoopbackPair, AStampedRequestsReplyCarriesTheServerClock) {
    ServerTime::reset();
    // A fixed clock makes the stamp on the wire predictable; TearDown resets it.
    ServerTime::setTimeSource([] { return int64_t{1500000000}; });
    // The stamp 77 is not zero, which asks for a time in the reply. The wire must carry the
    // clock's 1500000000 and not 77, while the transit value 2 passes through unchanged.
    PacketPtr request(dbp_returnPacket('F', 'O', '0', '0', 77, 2, 0));
    PacketPtr reply(dbp_successPacket(request.get(), 0));
    ASSERT_EQ(dbp_sendPacket(reply.get(), client_.get()), nullptr);
    // The counterpart: with stamp 0 the packet stays unstamped even though the clock is set.
    PacketPtr unstamped(dbp_returnPacket('A', 'M', '0', '0', 0, 0, 0));
    ASSERT_EQ(dbp_sendPacket(unstamped.get(), client_.get()), nullptr);
    PacketPtr received;
    ASSERT_EQ(receive(&received), nullptr);
    EXPECT_EQ(received->timestamp, 1500000000);
    EXPECT_EQ(received->transit, 2);
    ASSERT_EQ(receive(&received), nullptr);
    EXPECT_EQ(received->timestamp, 0);
}

TEST_F(LoopbackPair, InjectedReceiveErrorsDropTheConnection) {
    sendRaw("P1,2,3,AG00,0,0,0\n");
    // Waits for the data first, so the failure below comes from the injected error and not from an
    // empty socket.
    ASSERT_TRUE(waitReadable());
    error_rate = 1000;
    dbp_packet* out = nullptr;
    EXPECT_STREQ(dbp_receivePacket(server_.get(), &out, reader_), "IPC Injected Socket Error");
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(server_->connectionLost, 0);
    // The descriptor is given up along with the connection, so nothing can go on using it.
    EXPECT_EQ(server_->sd_client(), -1);
}

TEST_F(LoopbackPair, APeerThatClosesMidPacketIsAFailure) {
    // The header is complete, but the string has 3 of its 10 bytes when the peer closes.
    sendRaw("P1,2,3,AG00,0,0,1\nS10,abc");
    client_.reset();
    PacketPtr packet;
    const char* failure = receive(&packet);
    ASSERT_NE(failure, nullptr);
    // "Not ready" would be the wrong answer here, since a caller would then wait for bytes that
    // can no longer come.
    EXPECT_STRNE(failure, NotReady);
    EXPECT_EQ(packet, nullptr);
    EXPECT_NE(server_->connectionLost, 0);
    // The reader must drop the half-read packet, or its state would spill into whatever is read
    // next.
    EXPECT_FALSE(reader_.started());
}

}  // namespace
