// Numbering, replying and the reply cache over real loopback connections.
#include "server/Sequencing.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/Packet.h"
#include "general/IPC.h"
#include "general/ServerTime.h"
#include "server/ConnectionTimeout.h"
#include "server/Process.h"
#include "server/ReplyCache.h"
#include "tests/server/LoopbackConnections.h"

namespace {

using namespace TolvadProtocol;
using testsupport::cachedSeqs;
using testsupport::readReply;
using testsupport::request;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives the server's packet numbering over a loopback connection and checks what the client end
// receives. serverReturnPacket gives a reply the next outSeq, tries to send it and leaves it in
// the process's reply cache. serverCheckSequence compares a request's seq with inSeq, moves inSeq
// on when they match, and drops the cached replies that the request's ack confirms. A failure text
// goes to serverHandleReceiveFailure, which chooses the next process state from it. Each test
// starts with connect, because the client end and the cache are both looked up through the Process
// it returns.
class Sequencing : public testsupport::LoopbackConnections {
protected:
    // The client receives the next packet and checks its numbers.
    void expectPacket(Process* process, char packetType, int seq, int ack) {
        // ASSERT_TRUE leaves only this helper when no packet comes; the calling test runs on, so
        // one lost packet can give several failures.
        PacketPtr packet = client(process).receive();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packetType, packet->packetType);
        EXPECT_EQ(seq, packet->seq);
        EXPECT_EQ(ack, packet->ack);
        EXPECT_EQ(process->connId, packet->connId);
    }
};

TEST_F(Sequencing, RepliesTakeConsecutiveNumbersAndStayCached) {
    Process* process = connect(41);
    // inSeq is set apart from outSeq, which starts at 0, so the ack of 5 in the packets can only
    // come from inSeq.
    process->inSeq = 5;
    for (int i = 0; i < 3; ++i) {
        // A null result does not prove that the reply went out, since a failed send returns null
        // too. The packets read below prove it.
        EXPECT_EQ(nullptr, serverReturnPacket(readReply(i), 'F', 'R', nullptr, nullptr, 0, process));
    }
    for (int i = 0; i < 3; ++i) expectPacket(process, 'S', i, 5);
    EXPECT_EQ(3, process->outSeq);
    EXPECT_THAT(cachedSeqs(process), ElementsAre(0, 1, 2));
    EXPECT_TRUE(client(process).idle());
}

TEST_F(Sequencing, AcknowledgedRepliesLeaveTheCache) {
    struct Case {
        int ack;
        // ack names the next reply the client expects, so replies with a lower seq leave the
        // cache. With 0, 1 and 2 sent, ack 2 drops 0 and 1 and keeps 2, while ack 3 drops them
        // all.
        std::vector<int> left;
        bool current;  // the request acknowledges every reply sent
    };
    // An acknowledgement below 0 counts as 0: it confirms nothing.
    const Case cases[] = {{0, {0, 1, 2}, false}, {2, {2}, false},      {3, {}, true},
                          {-1, {0, 1, 2}, false}, {INT32_MIN, {0, 1, 2}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ack);
        Process* process = connect(42);
        for (int i = 0; i < 3; ++i) serverReturnPacket(readReply(i), 'F', 'R', nullptr, nullptr, 0, process);
        PacketPtr next = request('F', 'R', 0, c.ack, 42);
        EXPECT_EQ(nullptr, serverCheckSequence(next.get(), process));
        // The request's seq 0 matches the fresh inSeq, so it is accepted and counted whatever its
        // ack, even INT32_MIN.
        EXPECT_EQ(1, process->inSeq);
        EXPECT_EQ(c.left, cachedSeqs(process));
        EXPECT_EQ(c.current, serverAcknowledgesAllReplies(next.get(), process));
        // Ends the process so that the next round's connect(42) starts again with an empty cache
        // and outSeq 0.
        KillProcess(process);
    }
}

TEST_F(Sequencing, RepeatedSeqIsLoggedAndStartsTheReconnectWait) {
    logTo(2);
    Process* process = connect(43);
    PacketPtr first = request('F', 'R', 0, 0, 43);
    // This request must be accepted first: it moves inSeq to 1, which makes the second packet with
    // seq 0 a repeat.
    ASSERT_EQ(nullptr, serverCheckSequence(first.get(), process));
    serverReturnPacket(readReply(1), 'F', 'R', nullptr, nullptr, 0, process);

    // release() gives up the test's hold on the refused packet, whereas the accepted one above is
    // passed with get() and stays with its PacketPtr.
    const char* failure = serverCheckSequence(request('F', 'R', 0, 0, 43).release(), process);
    ASSERT_NE(nullptr, failure);
    EXPECT_STREQ("out-of-sequence packet received", failure);
    EXPECT_THAT(logText(), HasSubstr("ERROR: Out of sequence packet received.  Expected 1, got 0.  alice@desk"));

    // Taken before the call, so the deadline is at least this time plus the timeout even if the
    // clock moves on in between.
    const int32_t before = ServerTime::timestamp();
    serverHandleReceiveFailure(process, failure);
    EXPECT_EQ(PROC_WAIT_RECONNECT, process->state);
    EXPECT_EQ(nullptr, process->stream);
    EXPECT_GE(process->reconnectDeadline, before + getConnectionTimeout());
    // A refused packet does not move inSeq, so the request numbered 1 is still the one expected
    // after the reconnect.
    EXPECT_EQ(1, process->inSeq);
    EXPECT_THAT(cachedSeqs(process), ElementsAre(0)) << "the reply waits for the reconnect";
}

TEST_F(Sequencing, OutOfSequenceOutcomes) {
    struct Case {
        const char* name;
        int connId;
        bool streaming;
        int32_t state;
    };
    const Case cases[] = {
        {"a streaming connection only discards the packet", 44, true, PROC_WAIT_INPUT},
        {"a connection without an id is halted", -1, false, PROC_HALTED},
        {"a connection with an id waits for a reconnect", 45, false, PROC_WAIT_RECONNECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process* process = connect(c.connId);
        if (c.streaming) process->pendingKind = PendingFileStream;
        // Seq 3 against an inSeq of 0 is a gap ahead, the opposite of the repeated number in the
        // test before.
        const char* failure = serverCheckSequence(request('F', 'R', 3, 0, c.connId).release(), process);
        serverHandleReceiveFailure(process, failure);
        EXPECT_EQ(c.state, process->state);
        process->clearPending();
    }
}

TEST_F(Sequencing, DataNotReadyOnlyWaits) {
    Process* process = connect(46);
    // The handler goes by the text: this one leaves state and stream alone, where the
    // out-of-sequence text would drop the stream.
    serverHandleReceiveFailure(process, "Data not ready at TCP/IP socket");
    EXPECT_EQ(PROC_WAIT_INPUT, process->state);
    EXPECT_NE(nullptr, process->stream);
}

TEST_F(Sequencing, FailureReplies) {
    Process* process = connect(47);
    // One shared pointer, because the check below compares addresses: the very text passed in must
    // come back.
    static const char* const fatal = "fatal text";

    // The two texts differ in reach. The second is told to the client in place of the reply, and
    // null comes back; the first wins over it and is also returned. With neither text nor reply, a
    // standard error is sent and returned.
    EXPECT_EQ(nullptr, serverReturnPacket(readReply(1), 'F', 'R', nullptr, "told only", 1, process));
    EXPECT_EQ(fatal, serverReturnPacket(nullptr, 'F', 'O', fatal, "ignored", 1, process));
    EXPECT_STREQ("protocol reply error", serverReturnPacket(nullptr, 'F', 'C', nullptr, nullptr, 0, process));

    const std::pair<char, const char*> expected[] = {{'R', "told only"}, {'O', "fatal text"}, {'C', "protocol reply error"}};
    // Failure packets use up numbers 0, 1 and 2 just as successful replies do, and are cached like
    // them.
    int seq = 0;
    for (const auto& [replyType, text] : expected) {
        PacketPtr packet = client(process).receive();
        ASSERT_TRUE(packet);
        EXPECT_EQ('F', packet->packetType);
        EXPECT_EQ(replyType, packet->replyType);
        EXPECT_EQ(seq++, packet->seq);
        // Receives a copy that belongs to the test, hence the Str_Delete_Ex at the end of each
        // round.
        char* received = nullptr;
        ASSERT_TRUE(dbp_getStringArgCopy(packet.get(), 0, &received));
        EXPECT_STREQ(text, received);
        Str_Delete_Ex(nullptr, received);
    }
    EXPECT_THAT(cachedSeqs(process), ElementsAre(0, 1, 2));
}

TEST_F(Sequencing, FailedSendKeepsTheReplyForTheResend) {
    logTo(2);
    Process* process = connect(48);
    ipcDisconnect(process->stream);
    EXPECT_EQ(nullptr, serverReturnPacket(readReply(1), 'F', 'R', nullptr, nullptr, 0, process));
    EXPECT_EQ(PROC_WAIT_RECONNECT, process->state);
    EXPECT_THAT(cachedSeqs(process), ElementsAre(0));
    // The number is used up although nothing arrived, so the cached reply keeps seq 0 and the next
    // one takes 1.
    EXPECT_EQ(1, process->outSeq);
    EXPECT_THAT(logText(), HasSubstr("serverReturnPacket(): IPC is not connected"));

    // Without a stream nothing is sent, but the reply still keeps its place.
    EXPECT_STREQ("not connected to database server", db_server_sendPacket(PacketPtr(readReply(2)).get(), process));
    EXPECT_EQ(2, process->outSeq);
}

TEST_F(Sequencing, ContinuousStreamRequestMustAcknowledgeEachBlock) {
    Process* process = connect(49);
    process->pendingKind = PendingFileStream;
    process->streamContinuous = 1;
    process->lastRequest = request('F', 'S', 0, 0, 49).release();

    EXPECT_EQ(nullptr, serverReturnPacket(readReply(1), 'F', 'R', nullptr, nullptr, 0, process));
    EXPECT_EQ(1, process->lastRequest->ack) << "the re-run request acknowledges the block just sent";

    // Puts the request one block behind: one block has gone out, but the ack says 0 instead of 1,
    // and the next reply is refused.
    process->lastRequest->ack = 0;
    EXPECT_STREQ("BAD lastPacket->ackNumber!",
                 serverReturnPacket(readReply(2), 'F', 'R', nullptr, nullptr, 0, process));
    process->clearPending();
}

TEST_F(Sequencing, StreamRepliesAreCachedWithoutTheirBlock) {
    Process* process = connect(50);
    process->pendingKind = PendingFileStream;
    process->pendingData.streamOffset = 6144 + 10;
    PacketPtr stream = request('F', 'S', 0, 0, 50);
    // The reply built from this request arrives with a nonzero timestamp, so the zeros in the
    // cached copy show a reset and not a field that was never filled.
    stream->timestamp = 1;
    std::vector<char> block(10, 'x');
    dbp_packet* reply = dbp_successPacket(stream.get(), 1);
    dbp_addDataArg(reply, 10, block.data(), 0);
    EXPECT_EQ(nullptr, serverReturnPacket(reply, 'F', 'S', nullptr, nullptr, 0, process));

    PacketPtr received = client(process).receive();
    ASSERT_TRUE(received);
    ASSERT_NE(0, received->timestamp);
    int length = 0;
    ASSERT_TRUE(dbp_getDataArgLength(received.get(), 0, &length));
    EXPECT_EQ(10, length);

    ASSERT_NE(nullptr, process->replyCache);
    const dbp_packet* cached = process->replyCache->packet;
    const dbp_arg* arg = dbp_getArg(cached, 0);
    // The bytes belong to the local block vector, so the cached packet must not point at them. It
    // keeps the length 10 and the offset 6154 in their place.
    EXPECT_EQ(nullptr, arg->value.data);
    EXPECT_EQ(0, arg->ownsData);
    EXPECT_EQ(10, arg->length);
    EXPECT_EQ(6144 + 10, arg->streamOffset);
    EXPECT_EQ(0, cached->timestamp);
    EXPECT_EQ(0, cached->transit);
    process->clearPending();
}

}  // namespace
