/*
 * Exercises the process-wide list of connections together with what hangs on it: ids, locks,
 * parked requests, cached replies and deferred work. The fixture builds the lock list and the file
 * list around each test and kills the remaining connections before those lists go. Tests append
 * Process objects straight to the table, set their fields by hand and then call the server
 * functions, so no event loop runs. Where an answer must be seen from outside, a loopback socket
 * pair supplies the stream; where time matters, ServerTime reads a variable of the test.
 */
#include "server/ProcessTable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "database/CacheLevels.h"
#include "database/ConnectionHooks.h"
#include "database/DataDirectory.h"
#include "database/DatabaseFileOperations.h"
#include "database/FileList.h"
#include "database/LockList.h"
#include "database/Packet.h"
#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "database/PacketWire.h"
#include "server/Process.h"
#include "server/ProcessHooks.h"
#include "server/ReplyCache.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TolvadProtocol;
using testsupport::TempDir;

// A connected loopback pair: the server's side (handed over as the loop
// hands it to a connection) and the client's.
struct LoopbackPair {
    std::unique_ptr<IPC> server;
    std::unique_ptr<IPC> client;
};

// Listens on port 0, so the system picks a free port, and reads the chosen port back for the
// client to connect to. The client can connect before the accept because the kernel completes the
// handshake from the listen queue, so one thread is enough. The listener object ends on return;
// the caller owns both ends of the connection.
LoopbackPair connectLoopback() {
    IPC* listener = nullptr;
    EXPECT_EQ(ipcServerSocket(nullptr, 0, &listener, true), nullptr);
    std::unique_ptr<IPC> listening(listener);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listening->sd(), reinterpret_cast<sockaddr*>(&address), &length);
    IPC* client = nullptr;
    EXPECT_EQ(ipcClientSocket(nullptr, ntohs(address.sin_port), "127.0.0.1", &client), nullptr);
    EXPECT_EQ(ipcAccept(listening.get()), nullptr);
    return {std::unique_ptr<IPC>(ipcGetServerClient(listening.get())), std::unique_ptr<IPC>(client)};
}

// The process table is process-wide: each test starts and ends with it empty.
class ProcessTable : public ::testing::Test {
protected:
    void SetUp() override {
        // A connection left over from another test would turn up in lookups and listings. A failed
        // assertion here keeps the test body from running.
        ASSERT_EQ(procs.head, nullptr);
        // This global counter is compared with exact values below, so each test starts it at zero.
        runnable_procs = 0;
        registerProcessHooks();
        ASSERT_EQ(serv_initLockList(), nullptr);
        ASSERT_EQ(serv_initFileList(), nullptr);
    }
    void TearDown() override {
        // Ending a connection gives its locks back, so the connections must go while the lock list
        // and the file list still exist.
        serv_killAllProcesses();
        serv_disposeFileList();
        serv_disposeLockList();
        setConnectionHooks(nullptr);
        ServerTime::reset();
        Debug::Logger::getLogger().reset();
    }

    // A listed connection with an id.
    Process* addConnection(int connId, const char* user = "alice", const char* host = "ws1") {
        // The table takes the raw pointer and ending the connection frees it, so a test may not
        // use the pointer after a kill that unlinks it. A null user or host stays null.
        auto* process = new Process();
        process->connId = connId;
        process->user = user ? Str_Save_Ex(nullptr, user) : nullptr;
        process->host = host ? Str_Save_Ex(nullptr, host) : nullptr;
        procs.append(process);
        return process;
    }

    void logTo(const std::string& path, unsigned level) {
        ASSERT_EQ(Debug::Logger::getLogger().start(path.c_str(), level), nullptr);
    }
};

// Ids need not be unique in the table: with 10, 11, 10 listed, the lookup of 10 gives the first
// match from the head. Moving a to the tail leaves b, c, a, and the same lookup then gives c.
TEST_F(ProcessTable, ListOrderLookupsAndMovesToTheTail) {
    Process* a = addConnection(10);
    Process* b = addConnection(11);
    Process* c = addConnection(10);
    EXPECT_EQ(db_proc_from_procid(10), a);
    EXPECT_EQ(db_proc_from_procid(11), b);
    EXPECT_EQ(db_proc_from_procid(12), nullptr);
    procs.moveToTail(a);
    EXPECT_EQ(procs.head, b);
    EXPECT_EQ(procs.tail, a);
    EXPECT_EQ(db_proc_from_procid(10), c);
    EXPECT_EQ(procs.size(), 3);
}

TEST_F(ProcessTable, ConnectionIdsGrowByOneFromTheStartTime) {
    // The clock is read before the start and again for the upper bound, so a second that passes in
    // between does not break the test. Started at time T, the first id is T + 1 and the second T +
    // 2.
    const auto before = static_cast<int32_t>(std::time(nullptr));
    initializeConnId();
    int first = 0;
    int second = 0;
    EXPECT_EQ(getNextId(&lConnId, &first), nullptr);
    EXPECT_EQ(getNextId(&lConnId, &second), nullptr);
    EXPECT_GE(first, before + 1);
    EXPECT_LE(first, static_cast<int32_t>(std::time(nullptr)) + 1);
    EXPECT_EQ(second, first + 1);
}

// A connection that waits for its child keeps its state and only has the wait marked as stopped;
// the other one is halted at once. Id 99 is not listed, and shutting it down must change nothing.
TEST_F(ProcessTable, ShuttingDownHaltsOrMarksAChildWait) {
    Process* running = addConnection(1);
    running->state = PROC_WAIT_INPUT;
    Process* waiting = addConnection(2);
    waiting->state = PROC_WAIT_CHILD;
    waiting->pendingKind = PendingChild;
    waiting->pendingData.childState = ChildWaiting;

    serv_shutdownProcess(1);
    serv_shutdownProcess(2);
    serv_shutdownProcess(99);
    EXPECT_EQ(running->state, PROC_HALTED);
    EXPECT_EQ(waiting->state, PROC_WAIT_CHILD);
    EXPECT_EQ(waiting->pendingData.childState, ChildStopped);
}

TEST_F(ProcessTable, UserLinesCountAnsweredConnectionsAndAreCutAt140) {
    TempDir dir;
    logTo(dir.file("log"), 2);
    // An outSeq of 0 means that no reply has been sent yet, and the listing leaves such a
    // connection out: four are added, three are counted.
    addConnection(1, "never-answered", "h")->outSeq = 0;
    Process* admin = addConnection(2, "root", "console");
    admin->outSeq = 3;
    admin->adminState = 1;
    addConnection(3, nullptr, nullptr)->outSeq = 1;
    const std::string longUser(200, 'u');
    addConnection(4, longUser.c_str(), "far")->outSeq = 1;

    // With a null list only the count is produced. Starting from -1 shows that the call really
    // writes it.
    int count = -1;
    serv_Users(&count, nullptr);
    EXPECT_EQ(count, 3);

    std::vector<std::string> lines;
    serv_Users(&count, &lines);
    ASSERT_EQ(count, 3);
    ASSERT_EQ(lines.size(), 3u);
    // The character after the id tells an administrator (*) from others (:), and a missing user or
    // host is written as Unknown.
    EXPECT_EQ(lines[0], "2*root@console");
    EXPECT_EQ(lines[1], "3:Unknown@Unknown");
    EXPECT_EQ(lines[2].size(), UserLineMaxLength);
    // The cut applies to the whole line, not to the name: "4:" takes two characters, so a limit of
    // 140 leaves room for 138 of the 200 letters.
    EXPECT_EQ(lines[2], ("4:" + longUser).substr(0, UserLineMaxLength));

    const std::string log = TempDir::read(dir.file("log"));
    EXPECT_NE(log.find("Dumping procs"), std::string::npos);
    EXPECT_NE(log.find(" 4: uuu"), std::string::npos);
    EXPECT_NE(log.find("Dumped procs"), std::string::npos);
}

TEST_F(ProcessTable, LockLinesForcedUnlocksAndReleaseAtTheEnd) {
    Process* holder = addConnection(5);
    Process* waiter = addConnection(6);
    ASSERT_EQ(serv_addLock(holder, "/data/a.dat", 1), nullptr);
    // A second claim of the same kind by the same holder raises the use count instead of adding an
    // entry, which is the 2 in "5:/data/a.dat:1:2:acquired".
    ASSERT_EQ(serv_addLock(holder, "/data/a.dat", 1), nullptr);
    // Preset to true, so that the false below must come from the call.
    bool acquired = true;
    ASSERT_EQ(serv_addLock(waiter, "/data/a.dat", 2, acquired), nullptr);
    EXPECT_FALSE(acquired);
    EXPECT_EQ(waiter->state, PROC_WAIT_LOCK);

    int count = 0;
    std::vector<std::string> lines;
    serv_LockedFiles(&count, &lines);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"5:/data/a.dat:1:2:acquired", "6:/data/a.dat:2:1:pending"}));

    // Only the interned name finds the lock; a waiting claim is left to its
    // grant or time-out.
    char notInterned[] = "/data/a.dat";
    // The lock is found by the name's pointer, not by its characters. Interning equal text gives
    // the pointer stored with the lock, while the local array has an address of its own.
    InternedString name(Str_Save_Ex(nullptr, "/data/a.dat"));
    EXPECT_EQ(serv_forceUnlockFile(5, notInterned), nullptr);
    EXPECT_EQ(serv_forceUnlockFile(99, name.get()), nullptr);
    EXPECT_EQ(serv_forceUnlockFile(6, name.get()), nullptr);
    // The three calls above return null although they unlock nothing, so only the unchanged
    // listing shows that they had no effect.
    serv_LockedFiles(&count, &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"5:/data/a.dat:1:2:acquired", "6:/data/a.dat:2:1:pending"}));

    // The forced unlock takes both uses at once, and the waiter is granted.
    EXPECT_EQ(serv_forceUnlockFile(5, name.get()), nullptr);
    serv_LockedFiles(&count, &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"6:/data/a.dat:2:1:pending"}));
    EXPECT_EQ(waiter->state, PROC_RUNNING);
    EXPECT_EQ(runnable_procs, 1);
    // Being granted only makes the waiter runnable; its line still says pending. The claim becomes
    // a held lock when the connection repeats its request, as it does here.
    ASSERT_EQ(serv_addLock(waiter, "/data/a.dat", 2, acquired), nullptr);
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(serv_heldLock(waiter, name.get()));

    // The holder's end afterwards leaves the waiter's lock alone.
    KillProcess(holder);
    EXPECT_TRUE(serv_heldLock(waiter, name.get()));
}

TEST_F(ProcessTable, ATimedOutLockWaitAnswersTheParkedRequest) {
    int64_t now = 1800000000;
    // The lambda holds the variable by reference, so adding to it moves the server's clock without
    // any real waiting.
    ServerTime::setTimeSource([&now] { return now; });
    LoopbackPair pair = connectLoopback();
    Process* holder = addConnection(20);
    Process* waiter = addConnection(21);
    // The process owns its stream, so the pair gives up the server's end. The client's end stays
    // with the test to read the answer.
    waiter->stream = pair.server.release();
    ASSERT_EQ(serv_addLock(holder, "/data/busy.dat", 1), nullptr);
    bool acquired = true;
    ASSERT_EQ(serv_addLock(waiter, "/data/busy.dat", 1, acquired), nullptr);
    ASSERT_FALSE(acquired);
    waiter->lastRequest = dbp_returnPacket('F', 'L', '0', '0', 0, 0, 0);

    // One second past the limit, so that the wait has run out whichever way the boundary is
    // compared.
    now += LockWaitSeconds + 1;
    serv_ProcessLockTimeouts();
    EXPECT_EQ(waiter->lastRequest, nullptr);
    // Answering uses up the parked request and takes the connection from its lock wait to the wait
    // for output.
    EXPECT_EQ(waiter->state, PROC_WAIT_OUTPUT);

    // A reply that never comes then fails the test instead of blocking it.
    pair.client->setReceiveTimeout(5);
    PacketReader reader;
    dbp_packet* received = nullptr;
    ASSERT_EQ(dbp_receivePacket(pair.client.get(), &received, reader), nullptr);
    PacketPtr reply(received);
    ASSERT_NE(reply, nullptr);
    // The first letter marks a failure; the class and type after it repeat those of the parked
    // request, F and L.
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(reply->replyClass, 'F');
    EXPECT_EQ(reply->replyType, 'L');
    char* text = nullptr;
    ASSERT_TRUE(dbp_getStringArgCopy(reply.get(), 0, &text));
    InternedString held(text);
    EXPECT_STREQ(text, "Lock request timed out");
}

TEST_F(ProcessTable, KillingReleasesEverythingAndUnlinks) {
    LoopbackPair pair = connectLoopback();
    Process* process = addConnection(8);
    process->stream = pair.server.release();
    process->lastRequest = dbp_returnPacket('F', 'O', '0', '0', 0, 0, 0);
    process->childReply = dbp_returnPacket('A', 'S', 'F', 'O', 0, 0, 0);
    auto* node = new dbp_packetList{dbp_returnPacket('A', 'S', 'F', 'R', 0, 0, 0), nullptr};
    // Head and tail must both point to the node, since it is the only one in the list.
    process->replyCache = process->replyCacheTail = node;
    // The commit has to be set before the lock name, because setting a deferred commit discards a
    // lock name that is already there.
    SetDeferredCloseCache(process, 1, "<dcn/>");
    SetDeferredCacheLockfile(process, const_cast<char*>("/data/commit.lck"));

    KillProcess(process);
    EXPECT_EQ(procs.head, nullptr);
    // The client sees its connection closed.
    char byte = 0;
    int got = 0;
    pair.client->setReceiveTimeout(5);
    EXPECT_NE(ipcReceiveString(pair.client.get(), 1, &byte, &got), nullptr);
    EXPECT_EQ(got, 0);
}

// A connection waiting for its child is released twice: when it is stopped,
// and when the child's end has halted it.
TEST_F(ProcessTable, KillingAChildWaitKeepsTheObjectAndASecondKillEndsIt) {
    LoopbackPair pair = connectLoopback();
    Process* process = addConnection(9);
    process->stream = pair.server.release();
    process->state = PROC_WAIT_CHILD;
    process->pendingKind = PendingChild;
    process->pendingData.childState = ChildWaiting;
    process->childReply = dbp_returnPacket('A', 'S', 'B', 'A', 0, 0, 0);
    process->lastRequest = dbp_returnPacket('B', 'A', '0', '0', 0, 0, 0);

    KillProcess(process);
    // The first kill releases what the connection owns but leaves it listed with its id and its
    // pending child, so the end of the child can still find it.
    ASSERT_EQ(procs.head, process);
    EXPECT_EQ(process->stream, nullptr);
    EXPECT_EQ(process->user, nullptr);
    EXPECT_EQ(process->host, nullptr);
    EXPECT_EQ(process->childReply, nullptr);
    EXPECT_EQ(process->lastRequest, nullptr);
    EXPECT_EQ(process->connId, 9);
    EXPECT_EQ(process->pendingKind, PendingChild);
    EXPECT_EQ(process->pendingData.childState, ChildWaiting);

    // Repeating the kill meets fields that are already null and must neither release them again
    // nor unlink the connection.
    KillProcess(process);
    EXPECT_EQ(procs.head, process) << "still waiting for its child";

    // Set by hand in place of the child's end. Only from this state does the kill unlink the
    // object.
    process->state = PROC_HALTED;
    KillProcess(process);
    EXPECT_EQ(procs.head, nullptr);
}

TEST_F(ProcessTable, KillingForgetsAStreamFileAndFreesADeferredWrite) {
    Process* streaming = addConnection(12);
    streaming->pendingKind = PendingFileStream;
    // The address is not a real file. Releasing the pending data must only forget the pointer,
    // because closing or reading through it would touch memory that holds no DBFILE.
    streaming->pendingData.streamFile = reinterpret_cast<TolvadProtocol::DBFILE*>(&streaming->pendingData);
    streaming->pendingData.streamHandle = 4;
    streaming->releasePendingData();
    EXPECT_EQ(streaming->pendingKind, PendingNone);
    EXPECT_EQ(streaming->pendingData.streamFile, nullptr);

    Process* writing = addConnection(13);
    SetDeferredFileWrite(writing, nullptr, 16, dbp_newData(16));
    KillProcess(writing);  // the block is freed (the leak check sees it)
    KillProcess(streaming);
    EXPECT_EQ(procs.head, nullptr);
}

// The end of a connection whose deferred commit waits for a lock: its locks
// go first (the queued claim withdrawn, the granted one released), then its
// cache level; nothing is left that could grant, wake or time out the freed
// connection, and its new copies stay on disk.
TEST_F(ProcessTable, KillingAConnectionWhoseCommitWaitsLeavesNothingBehind) {
    int64_t now = 1800000000;
    ServerTime::setTimeSource([&now] { return now; });
    TempDir dir;
    db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
    dir.write("proj/a.dtc", "old a");
    Process* holder = addConnection(30);
    Process* committer = addConnection(31);
    // The holder's shared claim on a.dt is what the commit will have to wait for; nothing stands
    // in the way of b.dt.
    ASSERT_EQ(serv_addLock(holder, "/proj/a.dt", ClaimShared), nullptr);
    for (const char* name : {"/proj/a.dt", "/proj/b.dt"}) {
        TolvadProtocol::DBFILE* file = nullptr;
        // Writes under the cached policy land in a .dtn file beside the .dtc file, as the reads at
        // the end show. The old a.dtc stays as it was until a commit goes through.
        ASSERT_EQ(TolvadProtocol::db_fcopen_proc((dir.path() + name).c_str(), SWrite, &file, committer,
                                                 CachePolicyCached),
                  nullptr);
        int put = 0;
        ASSERT_EQ(db_fwrite(file, 3, "new", &put), nullptr);
        ASSERT_EQ(db_fclose(file), nullptr);
    }
    SetDeferredCloseCache(committer, 0, nullptr);
    ASSERT_EQ(db_close_cache_(committer, 0, nullptr), nullptr);
    ASSERT_TRUE(db_cache_commit_waits(committer));
    ASSERT_EQ(committer->state, PROC_WAIT_LOCK);
    // The commit already has its lock on b.dt while it queues for a.dt, so the kill below has both
    // a granted and a waiting claim to clear.
    ASSERT_NE(serv_findLockResource("/proj/b.dt"), nullptr);

    KillProcess(committer);
    EXPECT_EQ(db_proc_from_procid(31), nullptr);
    EXPECT_EQ(serv_findLockResource("/proj/b.dt"), nullptr);
    // Zeroed so that a wake-up caused by any of the following steps would show.
    runnable_procs = 0;
    // Were the dead connection's claim still queued, this release would grant it and the lock
    // resource would remain. That it is gone proves that nobody was waiting.
    ASSERT_EQ(serv_removeLock(holder, "/proj/a.dt", ClaimShared, 1), nullptr);
    EXPECT_EQ(serv_findLockResource("/proj/a.dt"), nullptr);
    // Both time-out passes run an hour later and must find no waiter to wake.
    now += 3600;
    serv_ProcessLockTimeouts();
    db_cache_commit_timeouts();
    EXPECT_EQ(runnable_procs, 0);
    EXPECT_EQ(TempDir::read(dir.file("proj/a.dtc")), "old a");
    EXPECT_EQ(TempDir::read(dir.file("proj/a.dtn")), "new");
    EXPECT_EQ(TempDir::read(dir.file("proj/b.dtn")), "new");
    Str_Delete_Ex(nullptr, db_data_dir);
    db_data_dir = nullptr;
}

}  // namespace
