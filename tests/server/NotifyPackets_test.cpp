// Notification packets over the real loop: a child's finish and progress
// reach only the connection that waits for it, and only from a loopback peer
// with the right answer; a stop request stops the server only with the
// configured key, the right answer and a loopback peer, and no answer
// reaches the log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/BuiltInKeys.h"
#include "database/Handshake.h"
#include "database/Packet.h"
#include "general/ServerTime.h"
#include "server/ChildProcesses.h"
#include "server/ServerDefaults.h"
#include "tests/server/LoopHarness.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

using namespace looptest;

// The id the waiting connection is known by. Notifications carry it as an argument, because the
// connection that sends them is a different one from the connection that waits.
constexpr int32_t WaitingId = 500;

// Two sides meet here: one client with a fixed id that waits for a child, and short-lived notifier
// connections that play the child. A test parks a request on the first, sends a notification over
// the second, turns the loop, and reads the outcome from the waiting client's replies or straight
// from the server's Process record.
class NotifyPackets : public ::testing::Test {
protected:
    NotifyPackets() {
        waitingClient = harness.connect();
        waiting = harness.giveId(*waitingClient, WaitingId);
    }
    // This body runs before the members are destroyed, so the child table and the fixed answer are
    // cleared while the harness still exists. Both are shared by the whole process and would
    // otherwise reach the next test.
    ~NotifyPackets() override {
        resetChildProcessesForTests();
        FixedChallengeResponse::reset();
    }

    // The waiting connection parks an archive request ("B"/"A") with its
    // success reply, as the archive handler leaves it.
    void parkArchiveRequest() {
        // Both packet fields are released before they are overwritten, so the method can be called
        // again on the same connection, as the loop over the packet types does.
        dbp_destroyPacket(waiting->lastRequest);
        waiting->lastRequest = dbp_returnPacket('B', 'A', '0', '0', 0, 0, 0);
        // The parked request counts as number 0 and as already received, so the client's counter
        // and the connection's inSeq both move on to 1. The three values belong together.
        waiting->lastRequest->seq = 0;
        waitingClient->seq = 1;
        waiting->inSeq = 1;
        dbp_destroyPacket(waiting->childReply);
        // The reply is made for three arguments but gets just the path here. The two numbers come
        // from the finish notification, which completes it as path, first number, second number.
        waiting->childReply = dbp_successPacket(waiting->lastRequest, 3);
        dbp_addStringArg(waiting->childReply, "/ar1.zip");
        waiting->pendingKind = PendingChild;
        waiting->pendingData.childState = ChildWaiting;
        waiting->state = PROC_WAIT_CHILD;
    }

    // Without a peer the connection keeps its real loopback address. With one, the address is
    // overwritten on the server's side, so a distant sender can be played without a network.
    std::unique_ptr<LoopClient> notifier(const char* peer = nullptr) {
        auto made = harness.connect();
        if (peer != nullptr) harness.connectionOf(*made)->peerAddress = peer;
        return made;
    }

    // The argument order is flag, waiting id, message, first number, second number; the second is
    // 0 throughout. Success is sent as flag 1 with an empty message.
    static void finished(LoopClient& client, int flag, long long first, const std::string& message = "") {
        client.sendRequest('N', 'A', 5, [=](dbp_packet* p) {
            dbp_addIntegerArg(p, flag);
            dbp_addIntegerArg(p, WaitingId);
            dbp_addStringArg(p, message.c_str());
            dbp_addInteger64Arg(p, first);
            dbp_addInteger64Arg(p, 0);
        });
    }
    // The message comes before the id here, the reverse of the order in the "A" notification.
    static void finishedWith(LoopClient& client, const std::string& message) {
        client.sendRequest('N', 'C', 2, [=](dbp_packet* p) {
            dbp_addStringArg(p, message.c_str());
            dbp_addIntegerArg(p, WaitingId);
        });
    }
    // Each progress packet of a child is numbered 0.
    static void progress(LoopClient& client, int count, const char* answer = nullptr, int32_t id = WaitingId) {
        client.seq = 0;
        // The declared argument count has to match what the lambda adds: two without an answer,
        // three with one.
        client.sendRequest('N', 'P', answer != nullptr ? 3 : 2, [=](dbp_packet* p) {
            dbp_addIntegerArg(p, id);
            dbp_addIntegerArg(p, count);
            if (answer != nullptr) dbp_addStringArg(p, answer);
        });
    }

    // Turns until the server has closed the notifier's connection.
    bool notifierEnded(LoopClient& client) { return harness.waitClosed(client); }

    static std::string text(const PacketPtr& packet, unsigned index) {
        char* value = nullptr;
        if (!packet || !dbp_getStringArgCopy(packet.get(), index, &value)) return "<none>";
        std::string copy = value != nullptr ? value : "";
        Str_Delete_Ex(nullptr, value);
        return copy;
    }
    // A failure gives -1, so a test that expects 0 cannot pass on an argument that is not there.
    static long long number(const PacketPtr& packet, unsigned index) {
        long long value = -1;
        if (!packet || !dbp_getInteger64Arg(packet.get(), index, &value)) return -1;
        return value;
    }

    // Members are destroyed in reverse order, so the waiting client goes before the harness it
    // came from. The Process pointer is a plain observer and is not deleted here.
    LoopHarness harness;
    std::unique_ptr<LoopClient> waitingClient;
    Process* waiting = nullptr;
};

TEST_F(NotifyPackets, FinishedWithValuesAnswersTheWaitingRequest) {
    parkArchiveRequest();
    auto child = notifier();
    finished(*child, 1, 1000);
    PacketPtr reply = harness.receive(*waitingClient);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->packetType, 'S');
    // Argument 0 was put there when the request was parked; 1000 and 0 are the two numbers of the
    // notification, appended behind it.
    EXPECT_EQ(text(reply, 0), "/ar1.zip");
    EXPECT_EQ(number(reply, 1), 1000);
    EXPECT_EQ(number(reply, 2), 0);
    EXPECT_TRUE(notifierEnded(*child));
    EXPECT_EQ(waiting->pendingKind, PendingNone);
}

// The empty message closes its notifier but leaves the request parked, which is why the second
// notifier can still fail that same request without parking it again.
TEST_F(NotifyPackets, FinishedWithAMessageIsAFailureAndAnEmptyOneChangesNothing) {
    parkArchiveRequest();
    auto quiet = notifier();
    finishedWith(*quiet, "");
    EXPECT_TRUE(notifierEnded(*quiet));
    EXPECT_EQ(waiting->state, PROC_WAIT_CHILD);
    EXPECT_EQ(waiting->pendingData.childState, ChildWaiting);

    auto failing = notifier();
    finishedWith(*failing, "disk full");
    PacketPtr reply = harness.receive(*waitingClient);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(text(reply, 0), "disk full");
    EXPECT_EQ(reply->replyClass, 'B');
}

TEST_F(NotifyPackets, NothingChangesForAConnectionThatWaitsForNoChildOrAPeerElsewhere) {
    // Waiting for nothing: refused, the notifier is closed.
    auto early = notifier();
    progress(*early, 3);
    EXPECT_TRUE(notifierEnded(*early));
    // The temporary client is gone at the end of this statement, so there is nothing left to wait
    // on. The condition that never holds just gives the loop a bounded number of turns to deal
    // with the packet.
    finished(*notifier(), 1, 5);
    harness.runUntil([] { return false; }, 50);
    EXPECT_EQ(waiting->childReply, nullptr);

    // A peer that is not on the loopback address changes nothing.
    parkArchiveRequest();
    for (char type : {'A', 'C', 'P'}) {
        SCOPED_TRACE(type);
        auto stranger = notifier("192.0.2.7");
        if (type == 'A') finished(*stranger, 0, 9, "from elsewhere");
        if (type == 'C') finishedWith(*stranger, "from elsewhere");
        if (type == 'P') progress(*stranger, 9);
        EXPECT_TRUE(notifierEnded(*stranger));
        EXPECT_EQ(waiting->state, PROC_WAIT_CHILD);
        EXPECT_EQ(waiting->progressCount, 0);
        // The temporary PacketPtr takes the reply over and frees it at the end of the statement,
        // so the field has to be cleared next and a fresh request parked for the following round.
        EXPECT_EQ(text(PacketPtr(waiting->childReply), 0), "/ar1.zip");
        waiting->childReply = nullptr;  // released by the PacketPtr above
        parkArchiveRequest();
    }
    EXPECT_EQ(waitingClient->tryReceive(), nullptr);
}

TEST_F(NotifyPackets, ProgressReachesTheClientAtMostOnceASecondAndNeedsTheAnswerWhenSecure) {
    // With the clock frozen, all three progress packets fall into the same second, however slowly
    // the test runs.
    ServerTime::setTimeSource([] { return static_cast<int64_t>(1700000000); });
    FixedChallengeResponse::init();
    checkHandshake = true;
    parkArchiveRequest();
    auto child = notifier();
    for (int count : {1, 2, 3}) progress(*child, count, FixedChallengeResponse::calculatedHandshake.c_str());
    // All three counts are taken in, the last one being stored, although just the first is passed
    // on: progressCount ends at 3 while the client receives 1.
    harness.runUntil([&] { return waiting->progressCount == 3; });
    PacketPtr first = harness.receive(*waitingClient);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->packetClass, 'B');
    EXPECT_EQ(first->packetType, 'P');
    EXPECT_EQ(first->replyClass, '0');
    int relayed = 0;
    dbp_getIntegerArg(first.get(), 0, &relayed);
    EXPECT_EQ(relayed, 1);
    harness.runUntil([] { return false; }, 50);
    EXPECT_EQ(waitingClient->tryReceive(), nullptr) << "a second progress packet in the same second";
    // The parked request acknowledges the progress packet's number.
    EXPECT_EQ(waiting->lastRequest->ack, waiting->outSeq);

    // A wrong or missing answer: refused and the notifier closed.
    testsupport::CapturedLog log;
    auto forger = notifier();
    progress(*forger, 7, "0123456789");
    EXPECT_TRUE(notifierEnded(*forger));
    auto bare = notifier();
    // Without an answer the packet has two arguments instead of three, and is refused like the
    // wrong answer. The stored count stays 3, so neither 7 nor 8 was taken.
    progress(*bare, 8);
    EXPECT_TRUE(notifierEnded(*bare));
    EXPECT_EQ(waiting->progressCount, 3);
    EXPECT_NE(log.text().find("ERROR during Notify Progress; protocol argument error; Handshake failed"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find(FixedChallengeResponse::calculatedHandshake), std::string::npos);
    EXPECT_EQ(log.text().find("0123456789"), std::string::npos);
}

TEST_F(NotifyPackets, AFinishedChildsOwnEndLeavesTheNextReplyAlone) {
    parkArchiveRequest();
    // The child ends with a failure status after its notification.
    ChildCommand command({"/bin/sh", "-c", "sleep 0.3; exit 1"});
    ASSERT_EQ(serverSystem(command, waiting, nullptr, nullptr), nullptr);
    finished(*notifier(), 1, 77);
    PacketPtr reply = harness.receive(*waitingClient);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(number(reply, 1), 77);
    // The child needs real time to end, hence the large bound on turns and the limit of ten
    // seconds. The checks below mean something only once its end has been collected.
    ASSERT_TRUE(harness.runUntil([] { return childCount() == 0; }, 200000, std::chrono::seconds(10)));
    EXPECT_EQ(waiting->childReply, nullptr);
    EXPECT_NE(waiting->state, PROC_WAIT_CHILD);
    EXPECT_EQ(waitingClient->tryReceive(), nullptr);
}

TEST_F(NotifyPackets, OnlyTheRightAnswerOverTheShutdownKeyFromLoopbackStops) {
    testsupport::CapturedLog log;
    const std::string data = "STOPDATA0123";
    auto answerWith = [&](const std::string& key) {
        char answer[64] = {};
        encodeChallengeStr(answer, sizeof answer, key.c_str(), data.c_str(), false);
        return std::string(answer);
    };
    const std::string key = "installation stop key";
    const std::string right = answerWith(key);
    // Sends one stop request and turns the loop until the server either accepts it or closes the
    // connection. The result is read from shutdownserver, which is not cleared between calls, so
    // the one request that succeeds has to come last.
    auto ask = [&](const std::string& answer, const char* peer = nullptr) {
        auto tool = notifier(peer);
        tool->sendRequest('N', 'S', 2, [&](dbp_packet* p) {
            dbp_addStringArg(p, data.c_str());
            dbp_addStringArg(p, answer.c_str());
        });
        harness.runUntil([&] { return shutdownserver != 0 || tool->serverClosed(); }, 2000);
        return shutdownserver != 0;
    };
    {
        resetBuiltInKeys();
        EXPECT_FALSE(ask(right)) << "no key configured";
    }
    testsupport::ScopedEnvironment configured("TOLVASHUTDOWNKEY", key.c_str());
    // The keys are reset after the environment changes so that the new value is picked up; the
    // same answer that failed without a key can then succeed.
    resetBuiltInKeys();
    EXPECT_FALSE(ask(answerWith("another key")));
    EXPECT_FALSE(ask(""));
    EXPECT_FALSE(ask(right, "192.0.2.7"));
    EXPECT_TRUE(ask(right));
    resetBuiltInKeys();
    EXPECT_EQ(log.text().find(right), std::string::npos);
    EXPECT_EQ(log.text().find(key), std::string::npos);
    EXPECT_NE(log.text().find("Notify Shutdown success"), std::string::npos);
    EXPECT_NE(log.text().find("ERROR during Notify Shutdown; protocol argument error"), std::string::npos);
}

}  // namespace
