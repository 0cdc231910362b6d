// The gates in front of the packet handlers and the dispatch by class, on
// connections without a stream: which packets reach which handler.
#include "server/PacketDispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/DatabaseMessages.h"
#include "database/Packet.h"
#include "server/Process.h"
#include "server/ServerDefaults.h"
#include "server/TolvadMessages.h"

namespace {

using namespace TolvadProtocol;

// Which handler saw which packet.
std::vector<std::string> calls;

// The class letter is fixed in each instantiation, so an entry tells which handler ran and not
// just what the packet claimed: a packet "F"/"O" that reaches the handler for F is recorded as
// "FO".
template <char Class>
const char* recordingHandler(dbp_packet* packet, Process*) {
    calls.push_back(std::string(1, Class) + packet->packetType);
    return nullptr;
}

// The order matters, since the test that walks this string expects the recorded calls in the same
// sequence.
constexpr const char Classes[] = "ABCDFIMN";

// Swaps each handler for a recorder, so a test sees where a packet ends up without any of the real
// work being done. Handlers and defaults are shared by the whole process, so both are put back
// after each test, whatever the test changed.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        replacePacketHandler('A', recordingHandler<'A'>);
        replacePacketHandler('B', recordingHandler<'B'>);
        replacePacketHandler('C', recordingHandler<'C'>);
        replacePacketHandler('D', recordingHandler<'D'>);
        replacePacketHandler('F', recordingHandler<'F'>);
        replacePacketHandler('I', recordingHandler<'I'>);
        replacePacketHandler('M', recordingHandler<'M'>);
        replacePacketHandler('N', recordingHandler<'N'>);
    }
    void TearDown() override {
        resetPacketHandlers();
        resetServerDefaults();
    }

    // The defaults fit a newly made Process: -1 stands for a connection without an id, and an
    // acknowledgement of 0 is not behind a connection that has sent nothing.
    static PacketPtr packet(char packetClass, char packetType, int32_t connId = -1, int32_t ack = 0) {
        PacketPtr made(dbp_returnPacket(packetClass, packetType, '0', '0', 0, 0, 0));
        made->connId = connId;
        made->ack = ack;
        return made;
    }
};

TEST_F(DispatchTest, ConnectionIdGate) {
    struct Case {
        int32_t connectionId;
        int32_t packetId;
        char packetClass;
        char packetType;
        const char* expected;
    };
    const char* first = Error_FirstPacketMustBeConnection_Mess_EN_PRIVATE;
    const char* invalid = Error_InvalidConnectionId_Mess_EN_PRIVATE;
    const Case cases[] = {
        {42, 42, 'F', 'O', nullptr},   // the connection's own id
        {42, 43, 'F', 'O', invalid},   // another id
        {42, -1, 'A', 'C', invalid},   // even a connect, once the connection has an id
        {-1, -1, 'F', 'O', first},     // a file request first
        {-1, 42, 'F', 'O', first},
        {-1, -1, 'M', 'A', first},
        {-1, -1, 'A', 'M', first},     // an admin packet that is no connection attempt
        {-1, -1, 'A', 'y', first},     // the challenge answer needs an id
        {-1, -1, 'A', 'C', nullptr},
        {-1, 5, 'A', 'R', nullptr},    // a reconnect carries the old id
        {-1, 5, 'A', 'r', nullptr},
        {-1, -1, 'A', 'A', nullptr},
        {-1, -1, 'A', 'a', nullptr},
        {-1, -1, 'A', 'c', nullptr},
        {-1, 9, 'N', 'P', nullptr},    // a child's notification has no id of its own
        {-1, -1, 'N', 'Q', nullptr},
    };
    for (const Case& c : cases) {
        // A new connection for each case, so no case depends on what an earlier one left behind.
        Process connection;
        connection.connId = c.connectionId;
        const PacketPtr received = packet(c.packetClass, c.packetType, c.packetId);
        const char* failure = serverCheckConnectionId(received.get(), &connection);
        // Both sides are C string pointers, so this compares addresses, not text: the gate has to
        // return these very message constants, or null where the packet may pass.
        EXPECT_EQ(failure, c.expected) << c.connectionId << " " << c.packetId << " " << c.packetClass
                                       << c.packetType;
    }
}

TEST_F(DispatchTest, EachClassGoesToItsHandler) {
    Process connection;
    for (const char* letter = Classes; *letter != '\0'; ++letter) {
        const PacketPtr request = packet(*letter, 'q');
        EXPECT_EQ(serverProcessPacket(request.get(), &connection), nullptr);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"Aq", "Bq", "Cq", "Dq", "Fq", "Iq", "Mq", "Nq"}));

    const PacketPtr unknown = packet('X', 'A');
    EXPECT_STREQ(serverProcessPacket(unknown.get(), &connection), "database protocol error");
    EXPECT_STREQ(serverProcessPacket(nullptr, &connection), "database protocol error");
    // Still the eight calls from the loop: neither the unknown class nor the null packet reached a
    // handler.
    EXPECT_EQ(calls.size(), 8u);
}

TEST_F(DispatchTest, HandlersNotBuiltYetAnswerProtocolError) {
    // Takes the recorders out again, so the packets below meet the handlers the server starts
    // with.
    resetPacketHandlers();
    Process connection;
    for (const char* letter = "BDMN"; *letter != '\0'; ++letter) {
        const PacketPtr request = packet(*letter, 'q');
        EXPECT_STREQ(serverProcessPacket(request.get(), &connection), "database protocol error") << *letter;
    }
    // An unknown index request is an ordinary failure: the connection goes on.
    const PacketPtr index = packet('I', 'q');
    EXPECT_EQ(serverProcessPacket(index.get(), &connection), nullptr);
}

TEST_F(DispatchTest, RequestNotAcknowledgingEveryReplyIsIgnored) {
    Process connection;
    // Three replies have been sent. A request that acknowledges 2 was made before the last one
    // arrived: it is dropped with a null result, so the connection stays open, but no handler
    // runs. The same request with 3 is handled.
    connection.outSeq = 3;
    const PacketPtr behind = packet('F', 'O', -1, 2);
    EXPECT_EQ(serverProcessPacket(behind.get(), &connection), nullptr);
    EXPECT_TRUE(calls.empty());

    const PacketPtr current = packet('F', 'O', -1, 3);
    EXPECT_EQ(serverProcessPacket(current.get(), &connection), nullptr);
    EXPECT_EQ(calls, std::vector<std::string>{"FO"});
}

// While a challenge is pending only connection attempts with a challenge, the
// answer and notifications pass; the rest closes the connection.
TEST_F(DispatchTest, ChallengeGate) {
    struct Case {
        char packetClass;
        char packetType;
        bool passes;
    };
    const Case cases[] = {
        {'A', 'a', true},  {'A', 'c', true},  {'A', 'r', true},  {'A', 'y', true},  {'A', 'A', false},
        {'A', 'C', false}, {'A', 'R', false}, {'A', 'G', false}, {'N', 'A', true},  {'N', 'S', true},
        {'N', 'C', true},  {'N', 'P', true},  {'N', 'X', false}, {'F', 'O', false}, {'M', 'A', false},
        {'C', 'C', false}, {'I', 'G', false}, {'D', 'D', false}, {'B', 'A', false},
    };
    // Required for every connection, or for this one.
    for (const bool everyConnection : {true, false}) {
        checkHandshake = everyConnection;
        for (const Case& c : cases) {
            // The connection is new for each case, and the record has to be emptied as well, so
            // that one call or none can be told for this packet alone.
            calls.clear();
            Process connection;
            connection.challengeRequired = !everyConnection;
            const PacketPtr request = packet(c.packetClass, c.packetType);
            const char* result = serverProcessPacket(request.get(), &connection);
            if (c.passes) {
                EXPECT_EQ(result, nullptr) << c.packetClass << c.packetType;
                EXPECT_EQ(calls.size(), 1u) << c.packetClass << c.packetType;
            } else {
                EXPECT_STREQ(result, "database protocol error") << c.packetClass << c.packetType;
                EXPECT_TRUE(calls.empty()) << c.packetClass << c.packetType;
            }
        }
    }
}

TEST_F(DispatchTest, ChallengeGateOpensOnceAnsweredAndStaysShutAfterAWrongAnswer) {
    checkHandshake = true;
    Process connection;
    // The challenge counts as answered, so a file request passes although the server still demands
    // one of every connection.
    connection.challengePending = 0;
    const PacketPtr file = packet('F', 'O');
    EXPECT_EQ(serverProcessPacket(file.get(), &connection), nullptr);
    EXPECT_EQ(calls, std::vector<std::string>{"FO"});

    calls.clear();
    // A wrong answer shuts the gate for good: even 'y' and 'c', which pass while a challenge is
    // merely pending, are refused now, so a second guess on the same connection does not reach the
    // handler.
    connection.challengePending = 1;
    connection.challengeFailed = 1;
    for (const char type : {'y', 'c'}) {
        const PacketPtr again = packet('A', type);
        EXPECT_STREQ(serverProcessPacket(again.get(), &connection), "database protocol error");
    }
    EXPECT_TRUE(calls.empty());

    // Without a challenge demanded, nothing is gated.
    checkHandshake = false;
    // A new connection is needed, because the first one still carries its failed challenge.
    Process plain;
    const PacketPtr connect = packet('A', 'C');
    EXPECT_EQ(serverProcessPacket(connect.get(), &plain), nullptr);
    EXPECT_EQ(calls, std::vector<std::string>{"AC"});
}

TEST_F(DispatchTest, ReplacingAHandlerOfNoClassChangesNothing) {
    // The null result says there was no handler to replace, and the lookup after it shows that
    // none was added for the letter either.
    EXPECT_EQ(replacePacketHandler('X', recordingHandler<'X'>), nullptr);
    EXPECT_EQ(serverPacketHandler('X'), nullptr);
    resetPacketHandlers();
    // After the reset the file class leads to the server's real handler again and not to the
    // recorder from SetUp.
    EXPECT_EQ(serverPacketHandler('F'), &serverProcessFilePacket);
}

}  // namespace
