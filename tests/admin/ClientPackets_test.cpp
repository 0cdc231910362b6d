// The client's build of the packet layer over a real loopback connection:
// the bytes it sends (string copies, the clock in every header, the fixed
// and the heap buffer), what it reads and refuses, the packet held back by
// a read that wants only unsolicited packets, and its trace.
#include "admin/ClientPackets.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>
#include <cstring>
#include <string>

#include "database/Packet.h"
#include "database/PacketNames.h"
#include "database/PacketTrace.h"
#include "database/PacketWire.h"
#include "general/IPC.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "tests/admin/ScriptedPeer.h"
#include "tests/support/TempDir.h"

using namespace TolvadProtocol;

namespace {

// The helper receive() compares failures with this text to tell "try again" from a real error, so
// it must match the packet layer's wording exactly.
const char* const NotReady = "Data not ready at TCP/IP socket";

// The client's endpoint and the raw socket of its peer.
class ClientPackets : public ::testing::Test {
protected:
    void SetUp() override {
        unsigned short port = 0;
        const int listener = peertest::listenOnLoopback(&port);
        ASSERT_GE(listener, 0);
        // The client connects before the test accepts: the listening socket's backlog completes
        // the connection, so one thread can set up both ends.
        ASSERT_EQ(ipcClientSocket(nullptr, port, "127.0.0.1", &ipc), nullptr);
        // With no receive timeout, a read that finds too few bytes comes back at once with
        // NotReady instead of blocking the thread that must also write for the peer.
        ipc->setReceiveTimeout(0);
        peer = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        ipcDeleteAndNull(&ipc);
        if (peer >= 0) ::close(peer);
        // Partly read and held-back packets are kept outside the endpoint, so deleting it is not
        // enough; they would turn up in the next test.
        dbp_resetClientReceive();
        Debug::Logger::getLogger().start(nullptr, 0);
    }

    void write(const std::string& bytes) { ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }
    // Every byte the client sent within a moment.
    std::string sent(std::size_t atLeast) {
        std::string bytes;
        // TCP may deliver one packet in several pieces, so reading goes on until enough bytes are
        // in, the peer's socket stays quiet for five seconds, or the connection ends. Callers that
        // need a whole packet must pass a large enough minimum.
        while (bytes.size() < atLeast && peertest::readable(peer, 5000)) {
            char chunk[65536];
            const ssize_t got = ::recv(peer, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes;
    }
    // A packet, or the first failure other than "not ready" (within 5 s).
    const char* receive(PacketPtr* packet, bool unsolicitedOnly = false) {
        dbp_packet* out = nullptr;
        const char* failure = NotReady;
        for (int tries = 0; tries < 1000; ++tries) {
            failure = dbp_receivePacket(ipc, &out, unsolicitedOnly);
            // A null failure without a packet also ends the loop. That is the normal result when a
            // read for unsolicited packets holds a reply back.
            if (out || !failure || std::strcmp(failure, NotReady) != 0) break;
            pollfd entry{ipcGetSocket(ipc, nullptr), POLLIN, 0};
            if (::poll(&entry, 1, 5000) != 1) break;
        }
        // The reset also happens when nothing came, so a packet left from an earlier read is freed
        // and the caller can test for null.
        packet->reset(out);
        return failure;
    }
    // Sends a packet and returns its bytes with the time stamp field as "T".
    std::string wireOf(dbp_packet* packet, std::size_t atLeast = 1) {
        EXPECT_EQ(dbp_sendPacket(packet, ipc), nullptr);
        std::string bytes = sent(atLeast);
        std::size_t comma = 0;
        // The time stamp is the fifth field, so four commas are skipped. In
        // "P0,0,0,AB00,1700000000,0,1" this leaves `comma` at 12, the first digit of the stamp.
        for (int i = 0; i < 4; ++i) comma = bytes.find(',', comma) + 1;
        const std::size_t end = bytes.find(',', comma);
        // The stamp is kept before "T" replaces it, so the texts can be compared exactly and the
        // clock checked separately.
        stamps.push_back(std::stoll(bytes.substr(comma, end - comma)));
        return bytes.replace(comma, end - comma, "T");
    }
    std::string startLog() {
        const std::string path = logs.file("client.log");
        EXPECT_EQ(Debug::Logger::getLogger().start(path.c_str(), 1), nullptr);
        return path;
    }

    IPC* ipc = nullptr;
    int peer = -1;
    std::vector<long long> stamps;
    testsupport::TempDir logs;
};

TEST_F(ClientPackets, EveryKindIsWrittenAsTheProtocolSaysWithTheClockInEveryHeader) {
    // Taken before the first packet is sent, as the lower limit for the stamps checked at the end.
    const int32_t before = ServerTime::timestamp();
    struct Case {
        std::function<void(dbp_packet*)> fill;
        unsigned count;
        std::string wire;
    };
    // A null string is written like an empty one, "S0,". The length of "line\nfeed" is 4 + 1 + 4 =
    // 9, so a line feed inside a string does not end it. The data row states its own length, 18
    // header bytes plus 7, because the zero byte inside would otherwise cut the expected text
    // short; no line feed follows the data.
    const Case cases[] = {
        {[](dbp_packet* p) { dbp_addStringArg(p, nullptr); }, 1, "P0,0,0,AB00,T,0,1\nS0,\n"},
        {[](dbp_packet* p) { dbp_addStringArg(p, "line\nfeed"); }, 1, "P0,0,0,AB00,T,0,1\nS9,line\nfeed\n"},
        {[](dbp_packet* p) {
             dbp_addIntegerArg(p, -5);
             // 1LL << 40 is 1099511627776, too large for 32 bits, so a value cut to an int would
             // show.
             dbp_addInteger64Arg(p, 1LL << 40);
         },
         2, "P0,0,0,AB00,T,0,2\nI-5\nL1099511627776\n"},
        {[](dbp_packet* p) {
             // The block is static so that its bytes still exist when the packet is sent, after
             // this lambda has returned.
             static char block[] = {'a', '\n', '\0', 'b'};
             dbp_addDataArg(p, 4, block, 0);
         },
         1, std::string("P0,0,0,AB00,T,0,1\nD4\na\n\0b", 25)},
    };
    for (const Case& c : cases) {
        PacketPtr packet(dbp_returnPacket('A', 'B', '0', '0', 0, 0, c.count));
        c.fill(packet.get());
        // The time stamp takes ten digits where "T" stands.
        EXPECT_EQ(wireOf(packet.get(), c.wire.size() + 9), c.wire);
        // The clock is also stored in the packet itself, not just written to the wire.
        EXPECT_NE(packet->timestamp, 0);
    }
    for (long long stamp : stamps) {
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, ServerTime::timestamp());
    }
}

TEST_F(ClientPackets, PacketsEitherSideOfTheFixedBufferGoWhole) {
    // The two sizes are one byte apart and give texts of 7054 and 7055 characters, one for each
    // side of the point where the fixed buffer gives way to the heap.
    for (const std::size_t argumentBytes : {std::size_t{7068}, std::size_t{7069}}) {
        const std::string text(argumentBytes - 14, 'x');
        PacketPtr packet(dbp_returnPacket('A', 'B', '0', '0', 0, 0, 1));
        dbp_addStringArg(packet.get(), text.c_str());
        const std::string bytes = wireOf(packet.get(), text.size() + 20);
        EXPECT_EQ(bytes, "P0,0,0,AB00,T,0,1\nS" + std::to_string(text.size()) + "," + text + "\n");
        // And back: the client reads it whole, its text its own copy.
        write("P0,0,0,AB00,0,0,1\nS" + std::to_string(text.size()) + "," + text + "\n");
        PacketPtr back;
        ASSERT_EQ(receive(&back), nullptr);
        char* taken = nullptr;
        ASSERT_TRUE(dbp_getStringArg(back.get(), 0, &taken));
        EXPECT_EQ(std::string(taken), text);
    }
}

TEST_F(ClientPackets, HeadersAreBoundedAndMustHoldTenFields) {
    const std::string log = startLog();
    const std::string head = "P0,1,1,AS00,0,0,0";
    // The head is 17 characters, padded here with 982 spaces to 999 before the line feed. That is
    // the longest header accepted, and the spaces after the last number do no harm. One more
    // space, below, is refused.
    write(head + std::string(999 - head.size(), ' ') + "\n");
    PacketPtr packet;
    EXPECT_EQ(receive(&packet), nullptr);
    EXPECT_NE(packet, nullptr);

    write(head + std::string(1000 - head.size(), ' ') + "\n");
    EXPECT_STREQ(receive(&packet), "Packet size is exceeding the buffer size");
    EXPECT_EQ(packet, nullptr);
    // After a refused header the stream has no known packet boundary. Receive state and both
    // sockets are discarded, then SetUp builds a new pair for the next step.
    dbp_resetClientReceive();
    ipcDeleteAndNull(&ipc);
    ::close(peer);
    peer = -1;
    SetUp();

    // The four letters count as a field each: three numbers, four letters and two numbers make
    // nine of ten. The 'P' after the line feed begins another packet and must not appear in the
    // logged header.
    write("P0,1,1,AS00,0,0\nP");
    EXPECT_STREQ(receive(&packet), "database protocol error");
    EXPECT_NE(testsupport::TempDir::read(log).find("(9 of 10):[P0,1,1,AS00,0,0]"), std::string::npos)
        << testsupport::TempDir::read(log);
}

TEST_F(ClientPackets, APacketCutShortIsReadWholeByTheNextCall) {
    const std::string whole = "P3,1,1,ASMA,0,0,2\nS5,hello\nD3\nabc";
    // The header line takes 18 bytes, so the cut at 24 falls inside the first string, after
    // "S5,hel".
    write(whole.substr(0, 24));
    PacketPtr packet;
    dbp_packet* out = nullptr;
    for (int i = 0; i < 3; ++i) {
        // The packet layer is called directly because receive() would wait for more data. Repeated
        // calls must neither lose the part already read nor report an error.
        EXPECT_STREQ(dbp_receivePacket(ipc, &out, false), NotReady);
        EXPECT_EQ(out, nullptr);
        ::usleep(20000);
    }
    write(whole.substr(24));
    ASSERT_EQ(receive(&packet), nullptr);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->connId, 3);
    EXPECT_EQ(packet->argsAdded, 2u);
}

TEST_F(ClientPackets, AReadForUnsolicitedPacketsHoldsAReplyBackForTheNextRead) {
    write(peertest::packet(3, 1, 2, "ASMA", {peertest::S("reply")}));
    PacketPtr packet;
    // The reply is read off the socket but not handed out: it goes into a slot that holds one
    // packet, and the call reports no failure.
    EXPECT_EQ(receive(&packet, true), nullptr);
    EXPECT_EQ(packet, nullptr);
    write(peertest::packet(3, 1, 2, "AM00", {peertest::S("keep-alive")}));
    // The slot is full: nothing is read and nothing handed out.
    EXPECT_EQ(receive(&packet, true), nullptr);
    EXPECT_EQ(packet, nullptr);
    // An ordinary read takes the held reply first, which keeps the order of arrival and frees the
    // slot. The next read can then reach the keep-alive.
    ASSERT_EQ(receive(&packet), nullptr);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->packetType, 'S');
    ASSERT_EQ(receive(&packet, true), nullptr);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->packetType, 'M');
}

TEST_F(ClientPackets, TheTraceHidesPasswordsAndHasNoNotifyClass) {
    const std::string log = startLog();
    PacketPtr packet(dbp_returnPacket('M', 'A', '0', '0', 0, 0, 1));
    dbp_addStringArg(packet.get(), "s3cret");
    // The two levels print the packet in different layouts, a short one and one with a line per
    // argument, and the password must be masked in both. The row of stars is longer than the six
    // characters of the password, so its length does not show either.
    for (unsigned level : {3u, 4u}) {
        Debug::Logger::getLogger().setLevel(level);
        dbp_printPacket(packet.get());
    }
    const std::string text = testsupport::TempDir::read(log);
    EXPECT_NE(text.find(" S(****************)"), std::string::npos) << text;
    EXPECT_NE(text.find("\t\tString:  ****************\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);

    const char* className = nullptr;
    const char* typeName = nullptr;
    // The client's build knows no class 'N', so both names come back as "Unknown" rather than
    // null.
    dbp_getClassAndType('N', 'S', &className, &typeName);
    EXPECT_STREQ(className, "Unknown");
    EXPECT_STREQ(typeName, "Unknown");
    dbp_getClassAndType('M', 'A', &className, &typeName);
    EXPECT_STREQ(className, "Management");
    EXPECT_STREQ(typeName, "Authorize");
}

}  // namespace
