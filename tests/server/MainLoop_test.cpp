// The loop over real loopback connections, driven turn by turn: fairness,
// partial packets, the gates, parked requests, lock waits that run out, the
// reconnect wait, the keep-alives, the housekeeping clock, accepting
// without descriptors and a handler that throws.
#include "server/MainLoop.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "database/CacheLevels.h"
#include "database/DatabaseCache.h"
#include "database/DatabaseFile.h"
#include "database/FileList.h"
#include "database/LockList.h"
#include "database/Packet.h"
#include "database/TokenStream.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "database/ServerOptions.h"
#include "security/ServerSecurityManager.h"
#include "security/ServerSecurityMessage.h"
#include "server/PacketDispatch.h"
#include "server/Sequencing.h"
#include "tests/server/LoopHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TolvadProtocol;
using looptest::LoopClient;
using looptest::LoopHarness;

int runsOfParkedRequest = 0;
std::vector<std::string> handled;

const char* reply(dbp_packet* request, Process* connection) {
    return serverReturnPacket(dbp_successPacket(request, 0), request->packetClass, request->packetType, nullptr,
                              nullptr, 0, connection);
}

// A file handler for the tests:
// - "E" answers at once (and ends a finished stream of the connection);
// - "Z" with one integer N streams N blocks by itself, one per run, as a
//   reading stream does: the first run only opens, the last block marks the
//   stream finished;
// - "L" waits for a lock on its first run and answers when run again.
const char* testFileHandler(dbp_packet* request, Process* connection) {
    handled.push_back(std::string("F") + request->packetType);
    PendingData& pending = connection->pendingData;
    switch (request->packetType) {
    case 'Z': {
        if (connection->pendingKind != PendingFileStream) {
            int blocks = 0;
            dbp_getIntegerArg(request, 0, &blocks);
            connection->pendingKind = PendingFileStream;
            connection->streamContinuous = 1;
            pending.streamHandle = blocks;
            return nullptr;
        }
        dbp_packet* block = dbp_successPacket(request, 1);
        dbp_addIntegerArg(block, static_cast<int>(pending.streamOffset));
        if (++pending.streamOffset == pending.streamHandle) {
            connection->state = PROC_WAIT_INPUT;
            pending.streamFinished = true;
        }
        return serverReturnPacket(block, 'F', 'Z', nullptr, nullptr, 0, connection);
    }
    case 'L':
        if (++runsOfParkedRequest == 1) {
            connection->state = PROC_WAIT_LOCK;
            return nullptr;
        }
        return reply(request, connection);
    default:
        if (connection->pendingKind == PendingFileStream) connection->clearPending();
        return reply(request, connection);
    }
}

// The node of the file a test writes through a deferred write.
FileNode deferredNode;

// "W" leaves a deferred write of "written later" to deferredNode; "K" a
// deferred cache commit with a notification text.
const char* deferringHandler(dbp_packet* request, Process* connection) {
    if (request->packetType == 'W') {
        const std::string text = "written later";
        char* data = dbp_newData(static_cast<int>(text.size()));
        std::memcpy(data, text.data(), text.size());
        SetDeferredFileWrite(connection, &deferredNode, static_cast<int>(text.size()), data);
    } else {
        SetDeferredCloseCache(connection, 1, "(Dcn)");
    }
    return reply(request, connection);
}

// The file (full path without suffix) throwingHandler writes a new copy of.
std::string thrownFile;

// Opens a token stream and a cache level holding a new copy of thrownFile
// the way a handler does, then throws half-way.
const char* throwingHandler(dbp_packet*, Process* connection) {
    static std::string text;
    db_ftoken_init("test", "test", "thrown", text, nullptr, false, true);
    DatabaseCache scope("test", __FILE__, __LINE__, 1, connection);
    std::FILE* copy = std::fopen((thrownFile + "n").c_str(), "w");
    std::fputs("half-made", copy);
    std::fclose(copy);
    db_cache_file(connection, thrownFile.c_str(), CachePolicyCachedWithBackup);
    scope.success();
    throw std::runtime_error("handler failed");
}

const char* answeringHandler(dbp_packet* request, Process* connection) {
    handled.push_back(std::string(1, request->packetClass) + request->packetType);
    return reply(request, connection);
}

class MainLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        handled.clear();
        runsOfParkedRequest = 0;
        replacePacketHandler('F', testFileHandler);
    }

    LoopHarness harness;
};

bool listed(const Process* connection) {
    for (const Process* listedOne = procs.head; listedOne != nullptr; listedOne = listedOne->next) {
        if (listedOne == connection) return true;
    }
    return false;
}

TEST_F(MainLoopTest, EveryClientIsServedWhileAnotherStreams) {
    constexpr int Clients = 200;
    constexpr int Blocks = 400;
    auto streamer = harness.connect();
    harness.giveId(*streamer, 1);
    std::vector<std::unique_ptr<LoopClient>> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(harness.connect());
        harness.giveId(*clients.back(), 100 + i);
    }

    // An unstamped stream request is served like any other, and its blocks
    // go out unstamped.
    streamer->sendRequest('F', 'Z', 1, [](dbp_packet* p) { dbp_addIntegerArg(p, Blocks); }, false);
    int blocks = 0;
    bool stampedBlock = false;
    const auto drainStreamer = [&] {
        while (PacketPtr block = streamer->tryReceive()) {
            int number = -1;
            ASSERT_TRUE(dbp_getIntegerArg(block.get(), 0, &number));
            EXPECT_EQ(number, blocks);
            stampedBlock = stampedBlock || block->timestamp != 0;
            ++blocks;
        }
    };
    ASSERT_TRUE(harness.runUntil([&] {
        drainStreamer();
        return blocks > 0;
    }));

    for (auto& client : clients) client->sendRequest('F', 'E');
    const int sentAt = harness.turns;
    std::vector<int> answeredAfter(Clients, -1);
    const int blocksBefore = blocks;
    ASSERT_TRUE(harness.runUntil(
        [&] {
            drainStreamer();
            bool all = true;
            for (int i = 0; i < Clients; ++i) {
                if (answeredAfter[i] < 0 && clients[i]->tryReceive()) answeredAfter[i] = harness.turns - sentAt;
                all = all && answeredAfter[i] >= 0;
            }
            return all;
        },
        200));
    // Each ready connection is served once per turn: all are answered within
    // a few turns, and the stream went on meanwhile without finishing.
    EXPECT_LE(*std::max_element(answeredAfter.begin(), answeredAfter.end()), 4);
    EXPECT_GT(blocks, blocksBefore);
    EXPECT_LT(blocks, Blocks);

    ASSERT_TRUE(harness.runUntil([&] {
        drainStreamer();
        return blocks == Blocks;
    }));
    EXPECT_FALSE(stampedBlock);

    // A finished stream reads its next request.
    streamer->sendRequest('F', 'E');
    PacketPtr answer = harness.receive(*streamer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->replyType, 'E');
    EXPECT_EQ(answer->seq, Blocks);
}

TEST_F(MainLoopTest, HalfAPacketDoesNotHoldUpTheOthers) {
    auto stalled = harness.connect();
    auto other = harness.connect();
    harness.giveId(*stalled, 7);
    harness.giveId(*other, 8);

    const std::string request = stalled->wireBytes(
        PacketPtr(dbp_returnPacket('F', 'E', '0', '0', 1, 0, 0)).get());
    ASSERT_GT(request.size(), 10u);
    stalled->sendBytes(request.substr(0, request.size() / 2));
    for (int round = 0; round < 3; ++round) {
        other->sendRequest('F', 'E');
        ASSERT_TRUE(harness.receive(*other, 50)) << round;
    }
    EXPECT_FALSE(stalled->tryReceive());
    EXPECT_EQ(harness.connectionOf(*stalled)->state, PROC_WAIT_INPUT);

    // The rest arrives and the request is served.
    stalled->sendBytes(request.substr(request.size() / 2));
    EXPECT_TRUE(harness.receive(*stalled, 50));
}

TEST_F(MainLoopTest, FileRequestBeforeTheChallengeIsAnsweredClosesTheConnection) {
    replacePacketHandler('A', answeringHandler);
    auto client = harness.connect();
    harness.giveId(*client, 11);
    harness.setChallenge(*client, true, true);
    Process* connection = harness.connectionOf(*client);

    client->sendRequest('F', 'E');
    ASSERT_TRUE(harness.waitClosed(*client));
    EXPECT_TRUE(handled.empty());
    EXPECT_FALSE(client->tryReceive());
    // The server shut down its sending side and waits for the peer to close.
    ASSERT_TRUE(listed(connection));
    EXPECT_EQ(connection->state, PROC_SHUTDOWN);
    client->close();
    EXPECT_TRUE(harness.runUntil([&] { return !listed(connection); }, 200));

    // The challenge answer itself passes.
    auto answering = harness.connect();
    harness.giveId(*answering, 12);
    harness.setChallenge(*answering, true, true);
    answering->sendRequest('A', 'y');
    EXPECT_TRUE(harness.receive(*answering, 50));
    EXPECT_EQ(handled, std::vector<std::string>{"Ay"});
}

TEST_F(MainLoopTest, FirstPacketMustBeAConnection) {
    replacePacketHandler('A', answeringHandler);
    replacePacketHandler('N', answeringHandler);

    auto file = harness.connect();
    file->sendRequest('F', 'E');
    EXPECT_TRUE(harness.waitClosed(*file));
    EXPECT_TRUE(handled.empty());

    // A child's notification and a reconnect pass without an id.
    auto notifier = harness.connect();
    notifier->sendRequest('N', 'P');
    EXPECT_TRUE(harness.receive(*notifier, 50));
    auto reconnecting = harness.connect();
    reconnecting->connId = 4711;
    reconnecting->sendRequest('A', 'R');
    EXPECT_TRUE(harness.receive(*reconnecting, 50));
    EXPECT_EQ(handled, (std::vector<std::string>{"NP", "AR"}));

    // A connection with an id refuses another id.
    auto wrongId = harness.connect();
    harness.giveId(*wrongId, 20);
    wrongId->connId = 21;
    wrongId->sendRequest('F', 'E');
    EXPECT_TRUE(harness.runUntil([&] { return harness.connectionOf(*wrongId) == nullptr ||
                                              harness.connectionOf(*wrongId)->state == PROC_WAIT_RECONNECT; },
                                 200));
}

TEST_F(MainLoopTest, ParkedRequestRunsAgainWhenTheConnectionRuns) {
    auto client = harness.connect();
    Process* connection = harness.giveId(*client, 30);
    client->sendRequest('F', 'L');
    ASSERT_TRUE(harness.runUntil([&] { return connection->state == PROC_WAIT_LOCK; }, 50));
    ASSERT_NE(connection->lastRequest, nullptr);
    for (int i = 0; i < 5; ++i) harness.turn();
    EXPECT_FALSE(client->tryReceive());
    EXPECT_EQ(runsOfParkedRequest, 1);

    // The lock is granted.
    connection->state = PROC_RUNNING;
    PacketPtr answer = harness.receive(*client, 50);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->replyType, 'L');
    EXPECT_EQ(runsOfParkedRequest, 2);
    EXPECT_EQ(connection->lastRequest, nullptr);
}

// "F"/"Q" claims the lock "/busy" exclusively: it waits while another
// connection holds it, and answers once it has it.
const char* lockingHandler(dbp_packet* request, Process* connection) {
    bool acquired = false;
    if (const char* failure = serv_addLock(connection, "/busy", ClaimExclusive, acquired)) return failure;
    if (!acquired) return nullptr;
    serv_removeLock(connection, "/busy", ClaimExclusive, 1);
    return reply(request, connection);
}

TEST_F(MainLoopTest, TheHousekeepingAnswersALockWaitThatRanOut) {
    replacePacketHandler('F', lockingHandler);
    auto client = harness.connect();
    Process* connection = harness.giveId(*client, 35);
    auto holder = harness.connect();
    Process* holding = harness.giveId(*holder, 36);
    ASSERT_EQ(serv_addLock(holding, "/busy", ClaimExclusive), nullptr);

    client->sendRequest('F', 'Q');
    ASSERT_TRUE(harness.runUntil([&] { return connection->state == PROC_WAIT_LOCK; }, 50));
    for (int i = 0; i < 5; ++i) harness.turn();
    EXPECT_FALSE(client->tryReceive());

    harness.useClockOffset(LockWaitSeconds + 6);
    PacketPtr answer = harness.receive(*client, 200);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->packetType, 'F');
    EXPECT_EQ(answer->replyType, 'Q');
    char* text = nullptr;
    ASSERT_TRUE(dbp_getStringArgCopy(answer.get(), 0, &text));
    InternedString held(text);
    EXPECT_STREQ(text, "Lock request timed out");
    EXPECT_TRUE(connection->heldLocks.empty());
    EXPECT_EQ(connection->lastRequest, nullptr);

    // The connection goes on: with the lock free its next request is served.
    ASSERT_EQ(serv_removeLock(holding, "/busy", ClaimExclusive, 1), nullptr);
    client->sendRequest('F', 'Q');
    answer = harness.receive(*client, 50);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->packetType, 'S');
}

TEST_F(MainLoopTest, DroppedClientWaitsForReconnectUntilItsTimeRunsOut) {
    auto client = harness.connect();
    Process* connection = harness.giveId(*client, 40);
    client->sendRequest('F', 'E');
    ASSERT_TRUE(harness.receive(*client, 50));

    client->close();
    ASSERT_TRUE(harness.runUntil([&] { return connection->state == PROC_WAIT_RECONNECT; }, 200));
    EXPECT_EQ(connection->stream, nullptr);
    EXPECT_NE(connection->replyCache, nullptr);  // kept for the reconnect

    // Within the reconnect window it stays.
    harness.useClockOffset(connection->reconnectDeadline - ServerTime::timestamp() - 2);
    for (int i = 0; i < 5; ++i) harness.turn();
    ASSERT_TRUE(listed(connection));
    EXPECT_EQ(connection->state, PROC_WAIT_RECONNECT);

    harness.useClockOffset(connection->reconnectDeadline - std::time(nullptr) + 6);
    EXPECT_TRUE(harness.runUntil([&] { return !listed(connection); }, 50));
}

TEST_F(MainLoopTest, IdleConnectionsGetKeepAlives) {
    auto idle = harness.connect();
    harness.giveId(*idle, 50);
    auto anonymous = harness.connect();  // no id: from 127.0.0.1 it is only logged

    harness.useClockOffset(inactiveClientPollInterval - 10);
    for (int i = 0; i < 5; ++i) harness.turn();
    EXPECT_FALSE(idle->tryReceive());

    harness.useClockOffset(inactiveClientPollInterval + 10);
    PacketPtr keepAlive = harness.receive(*idle, 50);
    ASSERT_TRUE(keepAlive);
    EXPECT_EQ(keepAlive->packetClass, 'A');
    EXPECT_EQ(keepAlive->packetType, 'M');
    EXPECT_EQ(keepAlive->replyClass, '0');
    EXPECT_EQ(keepAlive->connId, 50);
    EXPECT_EQ(keepAlive->argCount, 0u);
    EXPECT_FALSE(anonymous->tryReceive());
    EXPECT_NE(harness.connectionOf(*anonymous), nullptr);
}

TEST_F(MainLoopTest, DeferredOperationsRunAfterTheReply) {
    replacePacketHandler('F', deferringHandler);
    testsupport::TempDir directory;
    const std::string path = directory.file("written");
    TolvadProtocol::DBFILE file("wb", std::fopen(path.c_str(), "wb"), path);
    deferredNode.file = &file;
    deferredNode.writeError = "earlier failure";

    auto client = harness.connect();
    Process* connection = harness.giveId(*client, 60);
    client->sendRequest('F', 'W');
    ASSERT_TRUE(harness.receive(*client, 50));
    EXPECT_EQ(connection->pendingKind, PendingNone);
    EXPECT_EQ(deferredNode.writeError, nullptr);
    std::fflush(file.getStream());
    EXPECT_EQ(testsupport::TempDir::read(path), "written later");

    client->sendRequest('F', 'K');
    ASSERT_TRUE(harness.receive(*client, 50));
    EXPECT_TRUE(harness.runUntil([&] { return connection->pendingKind == PendingNone; }, 10));
    EXPECT_EQ(connection->pendingData.notification, nullptr);

    // A write that fails is kept in the node for the file's next write or
    // close to report; the connection goes on.
    TolvadProtocol::DBFILE reading("rb", std::fopen(path.c_str(), "rb"), path);
    deferredNode.file = &reading;
    client->sendRequest('F', 'W');
    EXPECT_TRUE(harness.receive(*client, 50));
    EXPECT_FALSE(harness.waitClosed(*client, 20));
    EXPECT_NE(deferredNode.writeError, nullptr);
    deferredNode = FileNode();
}

TEST(MainLoopClock, HousekeepingRunsEveryIntervalAndCatchesUpOneRunPerTurn) {
    looptest::LoopTimings timings = looptest::quickTimings();
    timings.housekeepingInterval = 3;
    LoopHarness harness(timings);
    const int32_t first = harness.processLoop().nextHousekeepingTime();
    EXPECT_EQ(first, ServerTime::timestamp() + 3);

    harness.turn();
    EXPECT_EQ(harness.processLoop().nextHousekeepingTime(), first);

    harness.useClockOffset(30);
    for (int run = 1; run <= 4; ++run) {
        harness.turn();
        EXPECT_EQ(harness.processLoop().nextHousekeepingTime(), first + 3 * run);
    }
}

TEST_F(MainLoopTest, AnExceptionInAHandlerEndsOnlyItsConnection) {
    auto victim = harness.connect();
    Process* failing = harness.giveId(*victim, 7);
    auto bystander = harness.connect();
    harness.giveId(*bystander, 8);
    replacePacketHandler('D', throwingHandler);
    testsupport::TempDir dir;
    thrownFile = dir.file("thrown.dt");
    const std::size_t streams = token_depth();

    victim->sendRequest('D', 'X');
    EXPECT_TRUE(harness.waitClosed(*victim));
    EXPECT_EQ(failing->state, PROC_WAIT_RECONNECT) << "it may reconnect, as after a broken receive";
    EXPECT_EQ(token_depth(), streams) << "the stream the request opened is closed";
    EXPECT_EQ(db_cache_depth(failing), 0) << "the level it opened is gone";
    EXPECT_FALSE(std::ifstream(thrownFile + "n")) << "abandoned: the new copy is deleted";
    EXPECT_FALSE(std::ifstream(thrownFile + "c")) << "not committed";
    EXPECT_EQ(failing->lastRequest, nullptr);

    bystander->sendRequest('F', 'E');
    PacketPtr answer = harness.receive(*bystander);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->packetType, 'S');
    EXPECT_EQ(shutdownserver, 0);
}

TEST(MainLoopStop, RequestedStopEndsTheLoopAtTheStartOfItsNextTurn) {
    IPC* listener = nullptr;
    ASSERT_EQ(ipcServerSocket(nullptr, 0, &listener, true), nullptr);
    shutdownserver = 1;
    EXPECT_EQ(mainProcessLoop(listener), 0);
    shutdownserver = 0;
    ipcDelete(listener);
}

// Requests that wait for the security service, as the monitor's checks park
// them: "P" parks on its first run; a later run answers 1 once the test has
// decided it, 0 once its deadline has come, and parks again otherwise.
struct ParkedCheck {
    int runs = 0;
    bool decided = false;
};
ParkedCheck parkedCheck;

const char* checkingHandler(dbp_packet* request, Process* connection) {
    if (request->packetType != 'P') return answeringHandler(request, connection);
    ServerSecurity::ServerSecurityManager& monitor = ServerSecurity::ServerSecurityManager::getInstance();
    ++parkedCheck.runs;
    const int64_t deadline = monitor.parkedDeadline(connection);
    const bool timedOut = deadline != 0 && ServerTime::timestamp() >= deadline;
    if (parkedCheck.runs == 1 || (!parkedCheck.decided && !timedOut)) {
        monitor.afterAccessCheck(connection, ServerSecurity::Pending);
        return nullptr;
    }
    monitor.afterAccessCheck(connection, parkedCheck.decided ? ServerSecurity::Granted : ServerSecurity::Denied);
    dbp_packet* answer = dbp_successPacket(request, 1);
    dbp_addIntegerArg(answer, parkedCheck.decided ? 1 : 0);
    return serverReturnPacket(answer, 'F', 'P', nullptr, nullptr, 0, connection);
}

// With the monitor on (and no broker: nothing is sent, only the processor's
// queue is used).
class MainLoopParkedCheck : public ::testing::Test {
protected:
    void SetUp() override {
        parkedCheck = ParkedCheck();
        settings["serverSecurityEnable"] = "True";
        replacePacketHandler('F', checkingHandler);
    }
    void TearDown() override {
        monitor().setAnswerTimeout(ServerSecurity::ServerSecurityCacheTimed::AnswerTimeoutSeconds);
        settings.erase("serverSecurityEnable");
    }

    static ServerSecurity::ServerSecurityManager& monitor() {
        return ServerSecurity::ServerSecurityManager::getInstance();
    }
    // A message the processor handles (and logs as incomplete).
    static void queueMessage() {
        monitor().getMessageProcessor().pushMessage(
            std::make_unique<ServerSecurity::ServerSecurityMessage>("AccessCheckResponse"));
    }
    static int answerOf(const PacketPtr& packet) {
        int value = -1;
        if (packet) dbp_getIntegerArg(packet.get(), 0, &value);
        return value;
    }
};

// The parked request is not run again while other connections are served,
// only after the processor handled a message.
TEST_F(MainLoopParkedCheck, RunsAgainOnlyAfterTheMonitorHandledAMessage) {
    LoopHarness harness;
    auto waiting = harness.connect();
    harness.giveId(*waiting, 1);
    auto other = harness.connect();
    harness.giveId(*other, 2);

    waiting->sendRequest('F', 'P');
    ASSERT_TRUE(harness.runUntil([] { return parkedCheck.runs == 1; }));
    for (int round = 0; round < 50; ++round) {
        other->sendRequest('F', 'E');
        ASSERT_TRUE(harness.receive(*other, 50)) << round;
    }
    for (int idle = 0; idle < 20; ++idle) harness.turn();
    EXPECT_EQ(parkedCheck.runs, 1) << "run again while nothing could have decided it";
    EXPECT_EQ(waiting->tryReceive(), nullptr);

    // A message that decides nothing: the request runs once more and waits on.
    queueMessage();
    ASSERT_TRUE(harness.runUntil([] { return parkedCheck.runs == 2; }, 50));
    for (int idle = 0; idle < 20; ++idle) harness.turn();
    EXPECT_EQ(parkedCheck.runs, 2);

    parkedCheck.decided = true;
    queueMessage();
    EXPECT_EQ(answerOf(harness.receive(*waiting, 50)), 1);
    EXPECT_EQ(parkedCheck.runs, 3);
}

// The loop's idle poll (5 s here) is cut short by a message queued from
// another thread, and by the parked request's deadline.
TEST_F(MainLoopParkedCheck, TheProcessorWakesThePollAndTheDeadlineBoundsIt) {
    looptest::LoopTimings timings;
    timings.idleWaitMs = 5000;
    LoopHarness harness(timings);
    auto waiting = harness.connect();
    harness.giveId(*waiting, 1);
    using Clock = std::chrono::steady_clock;

    waiting->sendRequest('F', 'P');
    ASSERT_TRUE(harness.runUntil([] { return parkedCheck.runs == 1; }, 10));
    parkedCheck.decided = true;
    auto start = Clock::now();
    std::thread answering([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        queueMessage();
    });
    PacketPtr answer = harness.receive(*waiting, 10);
    answering.join();
    EXPECT_EQ(answerOf(answer), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)) << "the queued message did not wake the poll";

    // No answer at all: the request runs again at its deadline, once.
    monitor().setAnswerTimeout(1);
    parkedCheck = ParkedCheck();
    waiting->sendRequest('F', 'P');
    start = Clock::now();
    answer = harness.receive(*waiting, 10);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(answerOf(answer), 0);
    EXPECT_EQ(parkedCheck.runs, 2);
    EXPECT_LT(waited, std::chrono::milliseconds(3500)) << "the deadline did not bound the poll";
}

// A burst of connects waits in the listen queue, and one turn accepts up to
// the turn's bound of them; the next turn takes the rest.
TEST(MainLoopAccept, ABurstOfConnectsIsAcceptedManyATurn) {
    LoopHarness harness;
    std::vector<std::unique_ptr<LoopClient>> clients;
    for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<LoopClient>(harness.port()));
    harness.turn();
    EXPECT_EQ(procs.size(), LoopTimings().acceptsPerTurn);
    harness.turn();
    EXPECT_EQ(procs.size(), 100);
    for (const auto& client : clients) EXPECT_NE(harness.connectionOf(*client), nullptr);
}

// Out of descriptors, the listener stays readable while accepting fails: the
// loop pauses accepting instead of spinning, logging the failure once per
// pause, and accepts the waiting client once descriptors are free again.
TEST(MainLoopAccept, BacksOffWhileOutOfDescriptors) {
    const testsupport::ChildResult result = testsupport::runInChild([] {
        // Made now: out of descriptors nothing more can be set up.
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "filling the descriptor table");
        looptest::LoopTimings timings = looptest::quickTimings();
        timings.acceptBackoffMs = 300;
        LoopHarness harness(timings);
        LoopClient client(harness.port());
        // The monitor the loop asks each turn, made on its first use.
        ServerSecurity::ServerSecurityManager::getInstance();

        std::vector<int> spare;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
            spare.push_back(fd);
            if (spare.size() > 4096) break;
        }
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(spare.back() + 1);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::open("/dev/null", O_RDONLY) >= 0) {
        }

        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while (std::chrono::steady_clock::now() < end) harness.turn();
        if (procs.head != nullptr) _exit(10);
        if (harness.turns > 500) _exit(11);  // the quick idle wait bounds the turns

        for (int fd : spare) ::close(fd);
        if (!harness.runUntil([&] { return harness.connectionOf(client) != nullptr; }, 500)) _exit(12);
    });
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = result.err.find("received invalid socket", at)) != std::string::npos; ++at) {
        ++failures;
    }
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 5u);
}

}  // namespace
