// Messages, lock-available notices and keep-alives over real loopback
// connections: their numbers, the cache, the broadcast filter and who a
// broadcast reaches.
#include "server/UnsolicitedPackets.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/Packet.h"
#include "general/IPC.h"
#include "server/Process.h"
#include "server/Sequencing.h"
#include "tests/server/LoopbackConnections.h"

namespace {

using namespace TolvadProtocol;
using testsupport::cachedSeqs;
using testsupport::request;
using ::testing::ElementsAre;

PacketPtr keepAlive() { return PacketPtr(dbp_returnPacket('A', 'M', '0', '0', 0, 0, 0)); }

dbp_packet* reply() {
    PacketPtr req = request('F', 'E', 0, 0, 1);
    return dbp_successPacket(req.get(), 0);
}

// The last argument of request matches the number of arguments added below it; the tests keep the
// two in step.
PacketPtr broadcastRequest(int connId) {
    PacketPtr packet = request('A', 'B', 0, 0, connId, 2);
    dbp_addStringArg(packet.get(), "Message from the administrator:");  // the client's header: not used
    // The line break inside the text lets the broadcast test show that it arrives unchanged.
    dbp_addStringArg(packet.get(), "lunch, then\r\nreview");
    return packet;
}

class Unsolicited : public testsupport::LoopbackConnections {
protected:
    // A connection of a current client that asked for messages.
    Process* connectWantingMessages(int connId, const char* user = "alice", const char* host = "desk") {
        Process* process = connect(connId, user, host);
        // The value must be exactly "True"; BroadcastFilter shows that "true" does not count for a
        // 10.7 client.
        process->setOptionValue("ReceiveBroadcastMessages", "True");
        return process;
    }

    // The next packet the client receives is of this type and sequence number.
    void expectNext(Process* process, char type, int seq) {
        // Each call takes one packet off the client's stream, so calls must follow the order of
        // sending. A failed ASSERT leaves only this helper, and the calling test goes on.
        PacketPtr packet = client(process).receive();
        ASSERT_TRUE(packet);
        EXPECT_EQ(type, packet->packetType);
        EXPECT_EQ(seq, packet->seq);
    }
};

// The first reply uses number 0 and moves outSeq to 1. The message, the notice and the keep-alive
// then all carry 1 and leave it there, so the second reply also goes out as 1 and outSeq ends at
// 2.
TEST_F(Unsolicited, CarryTheCurrentNumberWithoutConsumingIt) {
    Process* sender = connect(10);
    Process* process = connectWantingMessages(11);
    // Set to a value other than the default so that the message's ack of 3 below can only come
    // from here.
    process->inSeq = 3;
    serverReturnPacket(reply(), 'F', 'E', nullptr, nullptr, 0, process);
    EXPECT_EQ(nullptr, db_server_sendMessageFrom("Message from bob@lab:", "hello", sender, process));
    // 4000000000 does not fit a signed 32-bit integer. It is read back below as -294967296, and
    // the cast to unsigned restores it.
    EXPECT_EQ(nullptr, db_server_sendLockAvailableMessage("/project/module", 4, 4000000000u, process));
    EXPECT_EQ(nullptr, db_server_sendPacket(keepAlive().get(), process, false));
    serverReturnPacket(reply(), 'F', 'E', nullptr, nullptr, 0, process);

    expectNext(process, 'S', 0);
    PacketPtr message = client(process).receive();
    ASSERT_TRUE(message);
    EXPECT_EQ('O', message->packetType);
    EXPECT_EQ(1, message->seq);
    EXPECT_EQ(3, message->ack);
    EXPECT_EQ('0', message->replyClass);
    EXPECT_NE(0, message->timestamp) << "stamped with the server clock";
    int senderId = 0;
    // Arguments 0 and 1 are the header and the text; the sender's connection id follows them as
    // argument 2.
    EXPECT_TRUE(dbp_getIntegerArg(message.get(), 2, &senderId));
    EXPECT_EQ(10, senderId);

    PacketPtr notice = client(process).receive();
    ASSERT_TRUE(notice);
    EXPECT_EQ('K', notice->packetType);
    EXPECT_EQ(1, notice->seq);
    int second = 0;
    EXPECT_TRUE(dbp_getIntegerArg(notice.get(), 2, &second));
    EXPECT_EQ(4000000000u, static_cast<unsigned>(second));

    expectNext(process, 'M', 1);
    expectNext(process, 'S', 1);
    EXPECT_EQ(2, process->outSeq);
    // Had an unsolicited packet been cached, number 1 would appear more than once here.
    EXPECT_THAT(cachedSeqs(process), ElementsAre(0, 1)) << "only the replies are cached";
}

// A null result means no error: a recipient that cannot be reached is passed over silently, and
// its sequence number stays untouched.
TEST_F(Unsolicited, RecipientsWithoutStreamOrIdGetNothing) {
    Process* sender = connect(12);
    Process* unconnected = connect();
    EXPECT_EQ(nullptr, db_server_sendMessageFrom("h", "m", sender, unconnected));
    EXPECT_EQ(nullptr, db_server_sendLockAvailableMessage("/a", 1, 2, unconnected));
    Process* waiting = connect(13);
    // This one has an id but is waiting for its client to reconnect, unlike the connection above,
    // which never got an id.
    waiting->setReconnectState("link broke", 60);
    EXPECT_EQ(nullptr, db_server_sendMessageFrom("h", "m", sender, waiting));
    EXPECT_EQ(0, waiting->outSeq);
    EXPECT_TRUE(client(unconnected).idle());
}

TEST_F(Unsolicited, BroadcastFilter) {
    struct Case {
        int major;
        int minor;
        const char* option;  // "ReceiveBroadcastMessages", or null when not set
        bool receives;
    };
    // Up to 9.3 a client receives broadcasts whatever the option says, even "False". From 9.4 on
    // it must have set exactly "True"; unset, empty and "true" all count as no.
    const Case cases[] = {
        {9, 3, nullptr, true},   {8, 0, nullptr, true},   {9, 4, nullptr, false}, {10, 0, nullptr, false},
        {10, 7, nullptr, false}, {10, 7, "True", true},   {10, 7, "true", false}, {10, 7, "", false},
        {9, 3, "False", true},
    };
    Process* sender = connect(20);
    // Each case gets its own connection and id, 21 to 29 for the nine cases, next to the sender's
    // 20.
    int connId = 21;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " " + (c.option ? c.option : "-"));
        Process* process = connect(connId++, "carol", "desk", c.major, c.minor);
        if (c.option != nullptr) process->setOptionValue("ReceiveBroadcastMessages", c.option);
        EXPECT_EQ(c.receives, receivesBroadcastMessages(process));
        // The result is null for a filtered recipient too, so only the packets read below tell
        // whether it was sent.
        EXPECT_EQ(nullptr, db_server_sendMessageFrom("h", "m", sender, process));
        EXPECT_EQ(nullptr, db_server_sendPacket(keepAlive().get(), process, false));
        // Lock-available notices and replies are never filtered.
        EXPECT_EQ(nullptr, db_server_sendLockAvailableMessage("/a", 1, 2, process));
        // No reply is sent in this test, so every packet carries number 0. For a filtered client
        // the notice must be the first packet; a message that slipped through would show up as a
        // wrong type.
        if (c.receives) {
            expectNext(process, 'O', 0);
            expectNext(process, 'M', 0);
        }
        expectNext(process, 'K', 0);
        EXPECT_TRUE(client(process).idle());
    }
}

TEST_F(Unsolicited, BroadcastReachesEveryOtherConnectedClient) {
    Process* first = connectWantingMessages(30);
    // The sender asks for messages as well, so its silence at the end comes from being the sender
    // and not from the filter.
    Process* sender = connectWantingMessages(31, "bob", "lab");
    Process* unconnected = connect();
    Process* last = connectWantingMessages(32);
    PacketPtr broadcast = broadcastRequest(31);
    EXPECT_EQ(nullptr, db_server_broadcastPacket(broadcast.get(), sender));

    for (Process* recipient : {first, last}) {
        PacketPtr message = client(recipient).receive();
        ASSERT_TRUE(message);
        EXPECT_EQ('O', message->packetType);
        // The packet is addressed to each recipient in turn and does not keep the id of the
        // request, which is 31.
        EXPECT_EQ(recipient->connId, message->connId);
        char* text = nullptr;
        ASSERT_TRUE(dbp_getStringArgCopy(message.get(), 0, &text));
        EXPECT_STREQ("Message from bob@lab:", text) << "the sender's own user and host";
        // The copy belongs to the caller and is freed before the pointer is reused for the next
        // argument.
        Str_Delete_Ex(nullptr, text);
        ASSERT_TRUE(dbp_getStringArgCopy(message.get(), 1, &text));
        EXPECT_STREQ("lunch, then\r\nreview", text);
        Str_Delete_Ex(nullptr, text);
        int senderId = 0;
        EXPECT_TRUE(dbp_getIntegerArg(message.get(), 2, &senderId));
        EXPECT_EQ(31, senderId);
    }
    EXPECT_TRUE(client(sender).idle()) << "never to its sender";
    EXPECT_TRUE(client(unconnected).idle()) << "nor to a connection without an id";
}

// Relies on recipients being visited in the order they connected: 41 gets the message, 42 fails,
// and 43 is not tried any more.
TEST_F(Unsolicited, FirstFailingSendEndsTheBroadcast) {
    Process* sender = connect(40);
    Process* before = connectWantingMessages(41);
    Process* broken = connectWantingMessages(42);
    Process* after = connectWantingMessages(43);
    // Unlike a connection waiting for a reconnect, which is skipped without an error, a closed
    // stream makes the send fail, and its error text becomes the result of the broadcast.
    ipcDisconnect(broken->stream);
    PacketPtr broadcast = broadcastRequest(40);
    EXPECT_STREQ("IPC is not connected", db_server_broadcastPacket(broadcast.get(), sender));
    expectNext(before, 'O', 0);
    EXPECT_TRUE(client(after).idle());
}

// Both requests are refused with the same error: the first has too few arguments, the second has
// two but an integer where the text belongs.
TEST_F(Unsolicited, BroadcastNeedsTwoStrings) {
    Process* sender = connect(50);
    PacketPtr one = request('A', 'B', 0, 0, 50, 1);
    dbp_addStringArg(one.get(), "header only");
    EXPECT_STREQ("protocol argument error", db_server_broadcastPacket(one.get(), sender));
    PacketPtr wrongKind = request('A', 'B', 0, 0, 50, 2);
    dbp_addStringArg(wrongKind.get(), "header");
    dbp_addIntegerArg(wrongKind.get(), 7);
    EXPECT_STREQ("protocol argument error", db_server_broadcastPacket(wrongKind.get(), sender));
}

}  // namespace
