// The reconnect exchange over real loopback connections: who may take a
// connection over, and the resend of the replies the client has not
// acknowledged.
#include "server/Reconnect.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/DatabaseFile.h"
#include "database/FileList.h"
#include "database/LockList.h"
#include "database/Packet.h"
#include "general/IPC.h"
#include "server/Process.h"
#include "server/ReplyCache.h"
#include "server/Sequencing.h"
#include "tests/server/LoopbackConnections.h"

namespace {

using namespace TolvadProtocol;
using testsupport::cachedSeqs;
using testsupport::readReply;
using testsupport::request;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fields stand in the order in which the tests' braces fill them: {'R', "alice", "desk", 10,
// 60, 3, 2} asks for connection 60, with 3 as the client's next request number and 2 as the next
// reply it expects.
struct ReconnectArgs {
    char type = 'R';
    const char* user = "alice";
    const char* host = "desk";
    int major = 10;
    int oldConnId = 0;
    int clientNextSeq = 0;
    int clientExpectedSeq = 0;
};

PacketPtr reconnectPacket(const ReconnectArgs& a) {
    // The 'r' variant carries one more string at the end, so it declares eight arguments instead
    // of seven. The declared count must match the arguments appended below. The new connection has
    // no id yet, hence -1.
    PacketPtr packet = request('A', a.type, 0, 0, -1, a.type == 'r' ? 8 : 7);
    dbp_addStringArg(packet.get(), a.user);
    dbp_addStringArg(packet.get(), a.host);
    dbp_addIntegerArg(packet.get(), a.major);
    dbp_addIntegerArg(packet.get(), 7);
    dbp_addIntegerArg(packet.get(), a.oldConnId);
    dbp_addIntegerArg(packet.get(), a.clientNextSeq);
    dbp_addIntegerArg(packet.get(), a.clientExpectedSeq);
    if (a.type == 'r') dbp_addStringArg(packet.get(), "client data");
    return packet;
}

int intArg(const dbp_packet* packet, unsigned index) {
    // An unlikely value, so that an argument that cannot be read is not mistaken for a real
    // number.
    int value = -12345;
    EXPECT_TRUE(dbp_getIntegerArg(packet, index, &value)) << "argument " << index;
    return value;
}

std::string stringArg(const dbp_packet* packet, unsigned index) {
    char* text = nullptr;
    EXPECT_TRUE(dbp_getStringArgCopy(packet, index, &text)) << "argument " << index;
    std::string value = text != nullptr ? text : "";
    // The text is a copy that belongs to the caller, so it is given back once the string has its
    // own.
    Str_Delete_Ex(nullptr, text);
    return value;
}

std::string dataArg(const dbp_packet* packet, unsigned index) {
    int length = 0;
    char* data = nullptr;
    EXPECT_TRUE(dbp_getDataArgLength(packet, index, &length));
    EXPECT_TRUE(dbp_getDataArgPtr(packet, index, &data, 1));
    // Built with the explicit length, because file content may hold zero bytes.
    return std::string(data != nullptr ? data : "", static_cast<std::size_t>(length));
}

class Reconnect : public testsupport::LoopbackConnections {
protected:
    // A new connection sends the reconnect packet and the server serves it
    // as the loop does: sequence check, then the exchange.
    const char* reconnectFrom(Process* fresh, const ReconnectArgs& args) {
        PacketPtr received = sendToServer(fresh, reconnectPacket(args).get());
        EXPECT_TRUE(received);
        if (!received) return "nothing received";
        // The check must come first, as in the server's loop. It counts the request as received,
        // which is where the acknowledgement of 1 in the reply comes from.
        EXPECT_EQ(nullptr, serverCheckSequence(received.get(), fresh));
        return serverReconnect(received.get(), fresh);
    }

    // The reply to the reconnect, checked for its numbers.
    PacketPtr expectReconnectReply(Process* fresh, char type) {
        PacketPtr reply = client(fresh).receive();
        if (!reply) return reply;
        EXPECT_EQ('S', reply->packetType);
        EXPECT_EQ('A', reply->replyClass);
        EXPECT_EQ(type, reply->replyType);
        EXPECT_EQ(0, reply->seq) << "the first packet on the new stream";
        EXPECT_EQ(1, reply->ack);
        return reply;
    }

    // The stream moves from the new object to the old one, which keeps its id, counters and cached
    // replies; the new object is left halted, without stream or id. Tests therefore go on reading
    // from the new connection's client although the server now writes through the old Process.
    void expectTakenOver(Process* old, Process* fresh) {
        EXPECT_NE(nullptr, old->stream);
        EXPECT_EQ(PROC_HALTED, fresh->state);
        EXPECT_EQ(nullptr, fresh->stream);
        EXPECT_EQ(-1, fresh->connId);
    }
};

TEST_F(Reconnect, ResendsExactlyTheUnacknowledgedReplies) {
    Process* old = connect(60);
    // Set by hand, since no requests were really sent on this connection.
    old->inSeq = 4;
    old->adminState = 1;
    // Replies 0 to 3 carry the numbers 100 to 103, so a resent reply can be checked for its
    // content as well as its sequence number: reply 2 must hold 102.
    for (int i = 0; i < 4; ++i) serverReturnPacket(readReply(100 + i), 'F', 'R', nullptr, nullptr, 0, old);
    old->setReconnectState("link broke", 60);

    Process* fresh = connect();
    // The client believes it has sent 3 requests; the reply says the server
    // has received 4.
    ASSERT_EQ(nullptr, reconnectFrom(fresh, {'R', "alice", "desk", 10, 60, 3, 2}));
    expectTakenOver(old, fresh);
    EXPECT_EQ(PROC_RUNNING, old->state);
    EXPECT_EQ(0, old->adminState) << "administrator rights are not taken over";

    PacketPtr reply = expectReconnectReply(fresh, 'R');
    ASSERT_TRUE(reply);
    ASSERT_EQ(3u, reply->argCount);
    EXPECT_EQ(60, intArg(reply.get(), 0));
    EXPECT_EQ(4, intArg(reply.get(), 1)) << "the old connection's inSeq";
    // The number the client asked to continue from, which is also that of the first reply resent.
    EXPECT_EQ(2, intArg(reply.get(), 2));
    for (int seq : {2, 3}) {
        PacketPtr resent = client(fresh).receive();
        ASSERT_TRUE(resent);
        EXPECT_EQ(seq, resent->seq);
        EXPECT_EQ(4, resent->ack);
        EXPECT_EQ(60, resent->connId);
        EXPECT_EQ(100 + seq, intArg(resent.get(), 0));
    }
    // Nothing may follow reply 3: replies 0 and 1 were acknowledged by the client's expected
    // number and are not sent again.
    EXPECT_TRUE(client(fresh).idle());
    EXPECT_EQ(4, old->outSeq);
    EXPECT_EQ(4, old->inSeq);
    EXPECT_THAT(cachedSeqs(old), ElementsAre(2, 3)) << "resent replies stay cached until acknowledged";
}

TEST_F(Reconnect, StreamRepliesAreReadAgainFromTheFile) {
    serv_initLockList();
    serv_initFileList();
    std::string content;
    // One full block and a short one of 100 bytes. The pattern repeats every 251 bytes, so data
    // read from a wrong offset does not match unless the error is a multiple of 251.
    for (int i = 0; i < StreamBlockSize + 100; ++i) content += static_cast<char>(i % 251);
    const std::string path = logDir.write("streamed", content);

    struct Case {
        int clientExpects;
        std::vector<int> resent;  // the blocks resent, by number
    };
    // A client that expects reply 0 has seen nothing and gets both blocks; one that expects 1 has
    // the first and gets only the short one.
    const Case cases[] = {{0, {0, 1}}, {1, {1}}};
    int connId = 61;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clientExpects);
        Process* old = connect(connId);
        auto* file = new TolvadProtocol::DBFILE("rb", std::fopen(path.c_str(), "rb"), path);
        file->setFlags(TolvadProtocol::DBFILE::FlagKeepOpen);
        // Opened as the stream request opens it: locked and listed.
        ASSERT_EQ(nullptr, serv_addLock(old, "/streamed", 2));
        ASSERT_EQ(nullptr, serv_addFile(const_cast<char*>("/streamed"), file, old));
        old->pendingKind = PendingFileStream;
        old->pendingData.streamFile = file;
        old->pendingData.streamHandle = file->getHandle();
        old->streamContinuous = 1;
        // The parked request is what the server runs again to rebuild the blocks, so it has to
        // stay with the connection while the stream is pending.
        old->lastRequest = request('F', 'S', 0, 0, connId).release();
        old->inSeq = 1;

        // Two runs of the stream request, as the file handler does them.
        std::vector<char> buffer(StreamBlockSize);
        // The position lives in streamOffset, not in the file: it goes from 0 to StreamBlockSize
        // and then 100 further, which is the end of the file.
        for (int block = 0; block < 2; ++block) {
            int got = 0;
            ASSERT_EQ(nullptr, db_fseek(file, old->pendingData.streamOffset));
            ASSERT_EQ(nullptr, db_fread(file, StreamBlockSize, buffer.data(), &got));
            old->pendingData.streamOffset += got;
            dbp_packet* reply = dbp_successPacket(old->lastRequest, 1);
            dbp_addDataArg(reply, got, buffer.data(), 0);
            ASSERT_EQ(nullptr, serverReturnPacket(reply, 'F', 'S', nullptr, nullptr, 0, old));
        }
        // The bytes are wiped so that a resend taking them from this buffer would fail the
        // comparison. They have to come from the file.
        buffer.assign(buffer.size(), 0);
        old->setReconnectState("link broke", 60);

        Process* fresh = connect();
        ASSERT_EQ(nullptr, reconnectFrom(fresh, {'R', "alice", "desk", 10, connId, 1, c.clientExpects}));
        ASSERT_TRUE(expectReconnectReply(fresh, 'R'));
        for (int block : c.resent) {
            PacketPtr resent = client(fresh).receive();
            ASSERT_TRUE(resent);
            EXPECT_EQ(block, resent->seq);
            // Each block's number gives its place in the file. For block 1 the substr below stops
            // at the end of the content and yields the last 100 bytes.
            const std::size_t offset = static_cast<std::size_t>(block) * StreamBlockSize;
            // Compared as a plain condition, so that a mismatch does not print whole blocks of
            // binary data.
            EXPECT_TRUE(dataArg(resent.get(), 0) == content.substr(offset, StreamBlockSize)) << "block " << block;
        }
        EXPECT_TRUE(client(fresh).idle());
        EXPECT_EQ(2, old->lastRequest->ack) << "the re-run request acknowledges the last block resent";
        EXPECT_EQ(nullptr, dbp_getArg(old->replyCacheTail->packet, 0)->value.data) << "cached without data again";

        // The client acknowledges the last, short block: the stream ends.
        PacketPtr next = request('F', 'R', old->inSeq, 2, connId);
        EXPECT_EQ(nullptr, serverCheckSequence(next.get(), old));
        EXPECT_THAT(cachedSeqs(old), IsEmpty());
        EXPECT_EQ(PendingNone, old->pendingKind);
        EXPECT_EQ(nullptr, old->pendingData.streamFile);
        EXPECT_EQ(nullptr, old->lastRequest);
        EXPECT_EQ(nullptr, serv_findLockResource("/streamed")) << "the stream's lock is given back";
        // Each round uses its own id, because the earlier connection is still listed and could be
        // found instead.
        ++connId;
    }
    serv_disposeFileList();
    serv_disposeLockList();
}

// The cases vary one condition at a time. User and host must match exactly, and in each waiting
// state tried from both addresses the client must come from the old one. A running connection can
// be taken over only while it streams a file, and connections that wait for a lock or a child are
// refused.
TEST_F(Reconnect, WhoMayTakeAConnectionOver) {
    struct Case {
        const char* name;
        int32_t state;
        bool streaming;
        bool otherPeer;
        const char* user;
        const char* host;
        bool taken;
    };
    const Case cases[] = {
        {"waiting for a reconnect, from the same address", PROC_WAIT_RECONNECT, false, false, "alice", "desk", true},
        {"waiting for a reconnect, from another address", PROC_WAIT_RECONNECT, false, true, "alice", "desk", false},
        {"live, from the same address", PROC_WAIT_INPUT, false, false, "alice", "desk", true},
        {"live, from another address", PROC_WAIT_INPUT, false, true, "alice", "desk", false},
        {"waiting for output, from the same address", PROC_WAIT_OUTPUT, false, false, "alice", "desk", true},
        {"waiting for output, from another address", PROC_WAIT_OUTPUT, false, true, "alice", "desk", false},
        {"running a stream", PROC_RUNNING, true, false, "alice", "desk", true},
        {"running without a stream", PROC_RUNNING, false, false, "alice", "desk", false},
        {"waiting for a lock", PROC_WAIT_LOCK, false, false, "alice", "desk", false},
        {"waiting for a child", PROC_WAIT_CHILD, false, false, "alice", "desk", false},
        {"user differing in case", PROC_WAIT_RECONNECT, false, false, "Alice", "desk", false},
        {"host differing in case", PROC_WAIT_RECONNECT, false, false, "alice", "DESK", false},
    };
    int connId = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process* old = connect(connId);
        // Both clients really connect over loopback, so another origin is simulated by changing
        // the address recorded for the old connection.
        if (c.otherPeer) old->peerAddress = "10.0.0.9";
        if (c.streaming) old->pendingKind = PendingFileStream;
        if (c.state == PROC_WAIT_RECONNECT) {
            // This path drops the stream as a broken link would. The other states are set directly
            // and keep their stream, so a takeover there has to replace a live one.
            old->setReconnectState("link broke", 60);
        } else {
            old->state = c.state;
        }
        // Null for a connection that waits for a reconnect. A refusal must leave the old stream as
        // it was in either case.
        IPC* oldStream = old->stream;

        Process* fresh = connect();
        const char* result = reconnectFrom(fresh, {'R', c.user, c.host, 10, connId, 0, 0});
        if (c.taken) {
            EXPECT_EQ(nullptr, result);
            expectTakenOver(old, fresh);
            EXPECT_TRUE(expectReconnectReply(fresh, 'R'));
        } else {
            // The same text answers each refusal in this table, whether the user, the host, the
            // address or the state was wrong.
            EXPECT_STREQ("Attempt to reconnect failed: Connection timed out.", result);
            EXPECT_EQ(PROC_HALTED, fresh->state);
            EXPECT_EQ(c.state, old->state);
            EXPECT_EQ(oldStream, old->stream);
            PacketPtr failure = client(fresh).receive();
            ASSERT_TRUE(failure);
            EXPECT_EQ('F', failure->packetType);
            EXPECT_EQ("Attempt to reconnect failed: Connection timed out.", stringArg(failure.get(), 0));
        }
        // The streaming case set its pending kind by hand without a file behind it, so it is
        // cleared before the next round.
        old->clearPending();
        ++connId;
    }
}

TEST_F(Reconnect, ChallengeVariantCarriesAFreshChallenge) {
    Process* old = connect(70);
    old->challengeRequired = 1;
    std::strcpy(old->challenge, "BEFORE");
    old->setReconnectState("link broke", 60);
    // Entering the wait has already replaced "BEFORE" with a new challenge. The copy shows that
    // the takeover makes yet another one.
    const std::string armed = old->challenge;
    // Set as if the challenge had been answered, so the 1 expected after the takeover must come
    // from the reconnect itself.
    old->challengePending = 0;

    Process* fresh = connect();
    ASSERT_EQ(nullptr, reconnectFrom(fresh, {'r', "alice", "desk", 10, 70, 0, 0}));
    EXPECT_EQ(1, old->challengePending) << "the new client must answer a challenge";
    EXPECT_NE(armed, old->challenge);
    EXPECT_EQ(64u, std::strlen(old->challenge));

    PacketPtr reply = expectReconnectReply(fresh, 'r');
    ASSERT_TRUE(reply);
    ASSERT_EQ(4u, reply->argCount);
    // The client can only answer the challenge that the server now holds, so the fourth argument
    // must be exactly that text.
    EXPECT_EQ(old->challenge, stringArg(reply.get(), 3));
}

TEST_F(Reconnect, RefusedRequests) {
    struct Case {
        const char* name;
        ReconnectArgs args;
        // Any value above zero selects the short packet, which has six arguments whatever the
        // number.
        int argsDropped;  // the packet declares fewer arguments
        const char* failure;
    };
    const Case cases[] = {
        {"too few arguments", {'R', "alice", "desk", 10, 90, 0, 0}, 1, "protocol argument error"},
        {"protocol 9", {'R', "alice", "desk", 9, 90, 0, 0}, 0,
         "Database protocol version mismatch: check that\nyour server and client are the same version."},
        {"no such connection", {'R', "alice", "desk", 10, 91, 0, 0}, 0,
         "Attempt to reconnect failed: Connection timed out."},
        {"a connection that has no id yet", {'R', "alice", "desk", 10, -1, 0, 0}, 0,
         "Attempt to reconnect failed: Connection timed out."},
        // The old connection has sent replies 0 to 2 and holds 1 and 2.
        {"expecting a reply no longer cached", {'R', "alice", "desk", 10, 90, 0, 0}, 0,
         "Attempt to reconnect failed: Connection timed out."},
        {"expecting a reply never sent", {'R', "alice", "desk", 10, 90, 0, 4}, 0,
         "Attempt to reconnect failed: Connection timed out."},
        {"expecting the highest number", {'R', "alice", "desk", 10, 90, 0, INT32_MAX}, 0,
         "Attempt to reconnect failed: Connection timed out."},
        {"expecting a negative number", {'R', "alice", "desk", 10, 90, 0, INT32_MIN}, 0,
         "Attempt to reconnect failed: Connection timed out."},
        {"a negative next number", {'R', "alice", "desk", 10, 90, -1, 1}, 0,
         "Attempt to reconnect failed: Connection timed out."},
    };
    Process* old = connect(90);
    for (int i = 0; i < 3; ++i) serverReturnPacket(readReply(i), 'F', 'R', nullptr, nullptr, 0, old);
    // Drops the replies below 1. With 1 and 2 cached and 3 as the next number, the client may
    // expect 1, 2 or 3: reply 0 can no longer be resent, and 4 would skip one that was never sent.
    dbp_uncachePackets(1, &old->replyCache, &old->replyCacheTail);
    old->setReconnectState("link broke", 60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process* fresh = connect();
        PacketPtr packet = reconnectPacket(c.args);
        if (c.argsDropped > 0) {
            // The copy takes the first six arguments and declares six, so the packet is well
            // formed and only the client's expected number is missing.
            PacketPtr shorter = request('A', 'R', 0, 0, -1, 6);
            for (unsigned i = 0; i < 6; ++i) {
                const dbp_arg* arg = dbp_getArg(packet.get(), i);
                if (arg->kind == ArgString) {
                    dbp_addStringArg(shorter.get(), arg->value.string);
                } else {
                    dbp_addIntegerArg(shorter.get(), arg->value.integer);
                }
            }
            packet = std::move(shorter);
        }
        PacketPtr received = sendToServer(fresh, packet.get());
        ASSERT_TRUE(received);
        ASSERT_EQ(nullptr, serverCheckSequence(received.get(), fresh));
        // The text returned to the caller is also the one the client receives, as the check of its
        // argument below shows.
        EXPECT_STREQ(c.failure, serverReconnect(received.get(), fresh));
        EXPECT_NE(PROC_WAIT_INPUT, fresh->state) << "the new connection ends";
        PacketPtr failure = client(fresh).receive();
        ASSERT_TRUE(failure);
        EXPECT_EQ('F', failure->packetType);
        EXPECT_EQ(c.failure, stringArg(failure.get(), 0));
        // Each refusal leaves the old connection waiting, so a single one serves all the cases and
        // the successful reconnects after them.
        EXPECT_EQ(PROC_WAIT_RECONNECT, old->state) << "the old connection is untouched";
    }
    // Within the range the reconnect works: from the lowest cached reply to
    // the next number.
    for (int expected : {1, 3}) {
        // Expecting 1 resends both cached replies; expecting 3 resends none, since that number is
        // still to be used.
        SCOPED_TRACE(expected);
        Process* fresh = connect();
        ASSERT_EQ(nullptr, reconnectFrom(fresh, {'R', "alice", "desk", 10, 90, 0, expected}));
        expectTakenOver(old, fresh);
        // Back into the wait for the next round. Resending does not remove replies from the cache,
        // so the second attempt still finds a valid range.
        old->setReconnectState("link broke again", 60);
    }
}

}  // namespace
