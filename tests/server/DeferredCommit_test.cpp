// A request that changes a file through a cache-level scope while another
// connection holds the file's lock: its commit is deferred to the loop, waits
// for the lock after the reply, and runs when the lock is given back; a wait
// that lasts as long as a commit may gives up and loses nothing.
#include "database/CacheLevels.h"
#include "database/DataDirectory.h"
#include "database/DatabaseCache.h"
#include "database/DatabaseFileOperations.h"
#include "database/ItemVersion.h"
#include "database/LockList.h"
#include "database/Packet.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "server/PacketDispatch.h"
#include "server/Process.h"
#include "server/Sequencing.h"
#include "tests/server/LoopHarness.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace TolvadProtocol;
using looptest::LoopHarness;

const char* const Name = "/proj/n.dt";

std::string fullPath() { return std::string(db_data_dir) + Name; }

// "F"/"K": writes "7" to the counter file through a scope of its own, then
// answers.
const char* counterHandler(dbp_packet* request, Process* connection) {
    {
        DatabaseCache scope("counter", __FILE__, __LINE__, 1, connection);
        TolvadProtocol::DBFILE* file = nullptr;
        if (!TolvadProtocol::db_fcopen_proc(fullPath().c_str(), SWrite, &file, connection,
                                            CachePolicyCachedWithBackup)) {
            int put = 0;
            db_fwrite(file, 1, "7", &put);
            if (!db_fclose(file)) scope.success();
        }
    }
    return serverReturnPacket(dbp_successPacket(request, 0), request->packetClass, request->packetType, nullptr,
                              nullptr, 0, connection);
}

class DeferredCommitTest : public testing::Test {
protected:
    void SetUp() override {
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
        dir.write("proj/n.dtc", "6");
        replacePacketHandler('F', counterHandler);
        client = harness.connect();
        holder = harness.connect();
        connection = harness.giveId(*client, 41);
        holderConnection = harness.giveId(*holder, 42);
        bool acquired = false;
        ASSERT_EQ(serv_addLock(holderConnection, Name, ClaimShared, acquired), nullptr);
        ASSERT_TRUE(acquired);
    }
    void TearDown() override {
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = nullptr;
        Debug::Logger::getLogger().reset();
    }

    std::string current() const { return testsupport::TempDir::read(dir.file("proj/n.dtc")); }

    testsupport::TempDir dir;
    LoopHarness harness;
    std::unique_ptr<looptest::LoopClient> client;
    std::unique_ptr<looptest::LoopClient> holder;
    Process* connection = nullptr;
    Process* holderConnection = nullptr;
};

TEST_F(DeferredCommitTest, TheCommitWaitsAfterTheReplyAndRunsWhenTheLockIsGivenBack) {
    client->sendRequest('F', 'K');
    ASSERT_TRUE(harness.receive(*client, 50));
    ASSERT_TRUE(harness.runUntil([&] { return connection->state == PROC_WAIT_LOCK; }, 50));
    EXPECT_EQ(connection->pendingKind, PendingCacheCommit);
    EXPECT_EQ(current(), "6");

    ASSERT_EQ(serv_removeLock(holderConnection, Name, ClaimShared, 1), nullptr);
    ASSERT_TRUE(harness.runUntil([&] { return connection->pendingKind == PendingNone; }, 50));
    EXPECT_EQ(current(), "7");
    EXPECT_EQ(testsupport::TempDir::read(dir.file("proj/n.dtb")), "6");
    EXPECT_EQ(ItemVersion("/proj").getBase16(), "00000002");
    EXPECT_EQ(connection->cacheLevels, nullptr);
    EXPECT_TRUE(connection->heldLocks.empty());

    // The connection goes on serving requests.
    client->sendRequest('F', 'K');
    ASSERT_TRUE(harness.receive(*client, 50));
    EXPECT_EQ(connection->pendingKind, PendingNone);
}

TEST_F(DeferredCommitTest, ACommitThatWaitsTenMinutesGivesUpAndKeepsItsNewCopy) {
    client->sendRequest('F', 'K');
    ASSERT_TRUE(harness.receive(*client, 50));
    ASSERT_TRUE(harness.runUntil([&] { return connection->state == PROC_WAIT_LOCK; }, 50));

    harness.useClockOffset(CommitWaitLimitSeconds + 10);
    ASSERT_TRUE(harness.runUntil([&] { return connection->pendingKind == PendingNone; }, 200));
    EXPECT_NE(connection->state, PROC_WAIT_LOCK);
    EXPECT_EQ(current(), "6");
    EXPECT_EQ(testsupport::TempDir::read(dir.file("proj/n.dtn")), "7");
    EXPECT_EQ(db_cache_file_paths(connection), std::vector<std::string>{fullPath()});
    EXPECT_TRUE(connection->heldLocks.empty());
    // The holder's release grants nobody now.
    ASSERT_EQ(serv_removeLock(holderConnection, Name, ClaimShared, 1), nullptr);
    EXPECT_EQ(serv_findLockResource(Name), nullptr);
}

const char* failingRename(const char*, const char*) { return "injected rename failure"; }
const char* failingCopy(const char*, const char*) { return "injected copy failure"; }

// The level of the request fails to commit after the reply: the log names the
// file it left as its new copy, and not the files of the level below, which
// are still to be committed by the client.
TEST_F(DeferredCommitTest, AFailedCommitLogsOnlyTheFilesItLeftAsNewCopies) {
    const std::string logPath = dir.file("server.log");
    ASSERT_EQ(Debug::Logger::getLogger().start(logPath.c_str(), 1), nullptr);
    const std::string outer = std::string(db_data_dir) + "/proj/outer.dt";
    TolvadProtocol::DBFILE* file = nullptr;
    ASSERT_EQ(TolvadProtocol::db_fcopen_proc(outer.c_str(), SWrite, &file, connection, CachePolicyCached), nullptr);
    ASSERT_EQ(db_fclose(file), nullptr);

    client->sendRequest('F', 'K');
    ASSERT_TRUE(harness.receive(*client, 50));
    ASSERT_TRUE(harness.runUntil([&] { return connection->state == PROC_WAIT_LOCK; }, 50));
    setFileChangeCalls(failingRename, failingCopy);
    setCommitPause([](int) {});
    ASSERT_EQ(serv_removeLock(holderConnection, Name, ClaimShared, 1), nullptr);
    const bool committed = harness.runUntil([&] { return connection->pendingKind == PendingNone; }, 50);
    setFileChangeCalls(nullptr, nullptr);
    setCommitPause(nullptr);
    ASSERT_TRUE(committed);
    Debug::Logger::getLogger().stop();

    EXPECT_EQ(current(), "6");
    EXPECT_EQ(testsupport::TempDir::read(fullPath() + "n"), "7");
    EXPECT_EQ(db_cache_file_paths(connection), std::vector<std::string>{outer});
    const std::string log = testsupport::TempDir::read(logPath);
    EXPECT_NE(log.find("Deferred cache commit failed"), std::string::npos) << log;
    EXPECT_NE(log.find(fullPath() + "n"), std::string::npos) << log;
    EXPECT_EQ(log.find("outer.dt"), std::string::npos) << log;
}

}  // namespace
