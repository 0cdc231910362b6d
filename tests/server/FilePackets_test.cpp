// The file and cache packets over the real server loop on loopback: clients
// write through cache levels, commit and read back from other connections,
// stream, lock, and send hostile paths and foreign handles.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "database/CacheLevels.h"
#include "database/DataDirectory.h"
#include "database/ItemVersion.h"
#include "database/LockList.h"
#include "database/Packet.h"
#include "database/ProtectedPaths.h"
#include "database/RelationalQueries.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "relational/Command.h"
#include "relational/Query.h"
#include "relational/ResultTokeniser.h"
#include "relational/SQLiteDatabase.h"
#include "server/ControlFiles.h"
#include "server/FileAccessChecks.h"
#include "server/FileRequests.h"
#include "server/StartupValues.h"
#include "tests/relational/StoreFixture.h"
#include "tests/server/LoopHarness.h"
#include "tests/server/PacketArguments.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TolvadProtocol;
using looptest::LoopClient;
using testsupport::TempDir;

using looptest::Arg;
using looptest::D;
using looptest::I;
using looptest::S;
using looptest::addArgs;
using looptest::failureOf;
using looptest::intOf;
using looptest::stringOf;
using looptest::succeeded;

// One request of class "F": its type and arguments.
struct FileRequest {
    char type;
    // Holds at least one argument, in the order the request sends them: describe takes the first
    // and the last without checking for an empty vector.
    std::vector<Arg> args;
};
// Makes the trace text that tells which entry of a request table failed, such as "K", the source
// and the target. A request with a single argument shows it twice.
std::string describe(const FileRequest& request) {
    return std::string(1, request.type) + " " + request.args.front().bytes + " " + request.args.back().bytes;
}

// Takes the block out of a reply. A missing reply or an argument of another kind fails the test
// and gives an empty string, so the caller goes on to its own comparison instead of reading a null
// pointer.
std::string dataOf(const PacketPtr& reply, unsigned index) {
    const dbp_arg* block = reply ? dbp_getArg(reply.get(), index) : nullptr;
    if (block == nullptr || block->kind != ArgData) {
        ADD_FAILURE() << "no data argument " << index;
        return {};
    }
    // The length comes from the argument and not from a terminating zero, so zero bytes inside the
    // block survive. An empty block may have a null pointer, which std::string must not be given.
    return std::string(block->value.data != nullptr ? block->value.data : "", block->length);
}

// Bytes of every value, so that text decoding would show.
std::string content(std::size_t size, int seed = 0) {
    std::string bytes(size, '\0');
    // The step 7 has no common factor with 256, so 256 bytes in a row hold each byte value once,
    // zero and line ends included. With seed 0 the bytes start 0, 7, 14; a seed of 3 makes it 3,
    // 10, 17.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 256);
    return bytes;
}

// Gives each test its own data directory and server loop. The server keeps the directory's name,
// its checks and its command makers in process-wide variables, so what a test installs there is
// taken back in TearDown.
class FilePackets : public ::testing::Test {
protected:
    void SetUp() override {
        // The data directory is one level below the temporary one, so that a test can put a file
        // beside it, outside what clients may reach, and see that it stays untouched.
        data = dir.file("data");
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((data + "/proj").c_str(), 0700), 0);
        savedDataDir = db_data_dir;
        // The server's variable gets its own copy of the name, because TearDown frees it. The
        // pointer that was there before is only kept aside, not freed.
        db_data_dir = Str_Save_Ex(nullptr, data.c_str());
    }
    void TearDown() override {
        // The connections go first, while the data directory's name and the request state they may
        // still use are in place. The resets after it keep the next test of the same process from
        // inheriting protected names, access checks or makers.
        serv_killAllProcesses();
        resetProtectedPaths();
        setFileAccessChecks(nullptr);
        setCommandMaker(nullptr);
        setQueryMaker(nullptr);
        resetFileRequestState();
        // Frees the copy made in SetUp before the saved pointer overwrites it; the other way round
        // the copy would leak and the restored name would be freed.
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = savedDataDir;
    }

    // Connects and gives the server's side of the connection the id, which is also how the
    // server's log names it, as in "Process 10".
    std::unique_ptr<LoopClient> client(int32_t id) {
        auto connected = harness.connect();
        harness.giveId(*connected, id);
        return connected;
    }
    Process* connectionOf(const LoopClient& c) { return harness.connectionOf(c); }

    // Only sends. Requests that get no answer, such as the writes of a stream, and requests that
    // are expected to wait go through here, and the test then uses silent or receive on its own.
    void send(LoopClient& c, char packetClass, char packetType, const std::vector<Arg>& args) {
        c.sendRequest(packetClass, packetType, static_cast<unsigned>(args.size()),
                      [&](dbp_packet* packet) { addArgs(packet, args); });
    }
    // Sends one request and takes the next packet as its answer. It fits only requests that are
    // answered once: after an unanswered one the packet of a later request would be taken for its
    // reply.
    PacketPtr ask(LoopClient& c, char packetClass, char packetType, const std::vector<Arg>& args) {
        send(c, packetClass, packetType, args);
        return harness.receive(c);
    }
    // No reply within a few turns.
    bool silent(LoopClient& c, int turns = 30) {
        // Silence can only be seen by letting the server run, so the loop is turned a fixed number
        // of times. A packet that does arrive is taken from the client and fails the test, and a
        // later receive will not find it.
        for (int n = 0; n < turns; ++n) {
            harness.turn();
            if (PacketPtr unexpected = c.tryReceive()) {
                ADD_FAILURE() << "unexpected reply " << unexpected->packetClass << unexpected->packetType;
                return false;
            }
        }
        return true;
    }

    // A client of the connection with that id, known as alice@desk.
    std::unique_ptr<LoopClient> namedClient(int32_t id) {
        auto c = client(id);
        Process* connection = connectionOf(*c);
        // The user and the host are set straight on the server's side. They are the same two names
        // that reconnect sends when it asks for this connection back.
        connection->user = Str_Save_Ex(nullptr, "alice");
        connection->host = Str_Save_Ex(nullptr, "desk");
        return c;
    }
    // A new client that takes the lost one's connection over: its packets after
    // the reconnect's answer are the replies sent again.
    std::unique_ptr<LoopClient> reconnect(const LoopClient& lost, int32_t id) {
        auto again = harness.connect();
        // The request names the connection by its id and carries the lost client's two counters as
        // they stood when it closed. What the lost client had already received is not sent again,
        // as the test of the resent blocks shows.
        send(*again, 'A', 'R', {S("alice"), S("desk"), I(10), I(7), I(id), I(lost.seq), I(lost.ack)});
        PacketPtr answer = harness.receive(*again);
        EXPECT_TRUE(succeeded(answer)) << failureOf(answer);
        // The new client speaks for the old connection from here on, so it takes over the id and
        // goes on counting its requests where the lost client stopped.
        again->connId = id;
        again->seq = lost.seq;
        return again;
    }

    // Writes the file through a new cache level of policy 1, closes it and
    // commits the level; true when every step succeeded.
    bool writeAndCommit(LoopClient& c, const std::string& path, const std::string& bytes) {
        // The third argument is the number of cache levels to push, here one, and the fourth the
        // policy. The file's bytes go to a new copy that readers do not see until the level is
        // committed.
        PacketPtr opened = ask(c, 'F', 'O', {S(path), S("wb"), I(1), I(1)});
        if (!succeeded(opened)) {
            ADD_FAILURE() << "open: " << failureOf(opened);
            return false;
        }
        const int handle = intOf(opened, 0);
        // Pieces of 5000 bytes do not line up with the 6144 byte blocks of reading: 6145 bytes are
        // written as 5000 and 1145 but read as 6144 and 1. An empty file makes no write at all and
        // is created by the open and close alone.
        for (std::size_t at = 0; at < bytes.size(); at += 5000) {
            const std::string piece = bytes.substr(at, 5000);
            PacketPtr written = ask(c, 'F', 'W', {I(handle), D(piece)});
            // The first value of the reply is the number of bytes accepted, which must be the
            // whole piece. The step that failed is not named here; the caller only sees false.
            if (!succeeded(written) || intOf(written, 0) != static_cast<int>(piece.size())) return false;
        }
        // The file is closed before the level is committed, because the server refuses to commit a
        // level that still has a file open for writing.
        if (!succeeded(ask(c, 'F', 'C', {I(handle), D("")}))) return false;
        if (!succeeded(ask(c, 'C', 'C', {I(1)}))) return false;
        Process* connection = connectionOf(c);
        // The success of the commit request is sent before the files are put in place. Without
        // waiting for the pending work to end, a reader could still find the old content.
        return harness.runUntil([&] { return connection->pendingKind == PendingNone; }, 200);
    }

    // Opens the file for reading with policy 1 and reads it to its short
    // block; the bytes read, "(failed)" when a step failed.
    std::string readBack(LoopClient& c, const std::string& path, int* blocks = nullptr) {
        // The open's reply already holds the handle and the first block, so a short file takes a
        // single request. The -1 pushes no cache level, so reading leaves the connection's depth
        // as it was.
        PacketPtr reply = ask(c, 'F', 'O', {S(path), S("rb"), I(-1), I(1)});
        if (!succeeded(reply)) return "(failed) " + failureOf(reply);
        const int handle = intOf(reply, 0);
        std::string block = dataOf(reply, 1);
        std::string bytes = block;
        int count = 1;
        // A full block means that more may follow, and a shorter one ends the file. A file of
        // exactly 6144 bytes therefore takes two blocks, the second empty. No close is sent, as
        // the server closes the file with the short block.
        while (block.size() == static_cast<std::size_t>(FileBlockSize)) {
            reply = ask(c, 'F', 'R', {I(handle)});
            if (!succeeded(reply)) return "(failed) " + failureOf(reply);
            block = dataOf(reply, 0);
            bytes += block;
            ++count;
        }
        if (blocks != nullptr) *blocks = count;
        return bytes;
    }

    TempDir dir;
    // Path of the data directory. Paths in requests begin with a slash and are appended to it as
    // they stand to find the file on disk.
    std::string data;
    // The server's earlier directory name, held only to be put back.
    char* savedDataDir = nullptr;
    // Declared last and so destroyed first, while the temporary directory is still there.
    looptest::LoopHarness harness;
};

// The number of blocks is the size divided by 6144, rounded down, plus one: 6143 gives 1, 6144
// gives 2, and 18437, which is three blocks and 5 bytes, gives 4.
TEST_F(FilePackets, WrittenThroughACacheLevelCommittedAndReadBackInBlocks) {
    const struct {
        std::size_t size;
        int blocks;
    } cases[] = {{0, 1}, {6143, 1}, {6144, 2}, {6145, 2}, {3 * 6144 + 5, 4}};
    auto writer = client(10);
    auto reader = client(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The size is part of the name, so each case creates a new file instead of replacing the
        // one before.
        const std::string path = "/proj/file" + std::to_string(c.size) + ".dt";
        const std::string bytes = content(c.size, static_cast<int>(c.size));
        ASSERT_TRUE(writeAndCommit(*writer, path, bytes));
        int blocks = 0;
        // Compared inside EXPECT_TRUE, so that a difference does not print thousands of binary
        // bytes.
        EXPECT_TRUE(readBack(*reader, path, &blocks) == bytes);
        EXPECT_EQ(blocks, c.blocks);
        // The level writes under the file's name with an "n" added, and a commit leaves the
        // content under the name with a "c". A remaining "n" file would be a commit that did not
        // finish.
        EXPECT_EQ(::access((data + path + "n").c_str(), F_OK), -1) << "no new copy is left";
    }
    // Every file was closed: the reader holds no lock and no open file.
    EXPECT_TRUE(connectionOf(*reader)->openFiles.empty());
    EXPECT_TRUE(connectionOf(*reader)->heldLocks.empty());
}

// Starts from a committed file, writes a second version in a new level, and looks from another
// connection before and after the level is abandoned. Both reads must give the first version.
TEST_F(FilePackets, NothingIsSeenBeforeTheCommitAndAbandonKeepsTheOldContent) {
    auto writer = client(10);
    auto reader = client(11);
    ASSERT_TRUE(writeAndCommit(*writer, "/proj/kept.dt", "old content"));

    PacketPtr opened = ask(*writer, 'F', 'O', {S("/proj/kept.dt"), S("wb"), I(1), I(1)});
    ASSERT_TRUE(succeeded(opened));
    ASSERT_TRUE(succeeded(ask(*writer, 'F', 'W', {I(intOf(opened, 0)), D("new content")})));
    // Closing the file ends the writing but not the level: the new content stays in its own copy
    // until the level is committed or abandoned.
    ASSERT_TRUE(succeeded(ask(*writer, 'F', 'C', {I(intOf(opened, 0)), D("")})));
    EXPECT_EQ(readBack(*reader, "/proj/kept.dt"), "old content") << "the level is not committed yet";

    // The abandon takes the number of levels and may carry a text, which makes no difference here.
    // It removes both the level and its new copy, so the depth is back at 0.
    ASSERT_TRUE(succeeded(ask(*writer, 'C', 'A', {I(1), S("ignored")})));
    EXPECT_EQ(readBack(*reader, "/proj/kept.dt"), "old content");
    EXPECT_EQ(::access((data + "/proj/kept.dtn").c_str(), F_OK), -1) << "the new copy is deleted";
    EXPECT_EQ(db_cache_depth(connectionOf(*writer)), 0);
    // Abandoning without levels changes nothing.
    EXPECT_TRUE(succeeded(ask(*writer, 'C', 'A', {I(0)})));
}

TEST_F(FilePackets, ACacheCloseRefusesALevelWithAFileStillOpenForWriting) {
    auto writer = client(10);
    PacketPtr opened = ask(*writer, 'F', 'O', {S("/proj/half.dt"), S("wb"), I(1), I(1)});
    ASSERT_TRUE(succeeded(opened));
    ASSERT_TRUE(succeeded(ask(*writer, 'F', 'W', {I(intOf(opened, 0)), D("half")})));
    // The refusal names the file as the client opened it, without the added letter. It leaves the
    // level as it was, so the client can close the file and commit again.
    PacketPtr refused = ask(*writer, 'C', 'C', {I(1)});
    EXPECT_THAT(failureOf(refused), ::testing::HasSubstr("still open for writing: /proj/half.dt"));
    EXPECT_EQ(connectionOf(*writer)->pendingKind, PendingNone) << "nothing is committed";

    // A close may bring the last bytes with it. They are written after those of the earlier write,
    // so "half" and " written" make one text.
    ASSERT_TRUE(succeeded(ask(*writer, 'F', 'C', {I(intOf(opened, 0)), D(" written")})));
    ASSERT_TRUE(succeeded(ask(*writer, 'C', 'C', {I(1), S("")})));
    EXPECT_TRUE(harness.runUntil([&] { return connectionOf(*writer)->pendingKind == PendingNone; }, 200));
    // Read straight from the disk under the committed name, so the check does not depend on the
    // server's own reading.
    EXPECT_EQ(TempDir::read(data + "/proj/half.dtc"), "half written");
}

TEST_F(FilePackets, ACacheCloseAnswersTheFailedWriteOfAFileOfItsLevelAndCommitsNothing) {
    // The level's new copy of the file cannot take the bytes.
    ASSERT_EQ(::symlink("/dev/full", (data + "/proj/full.dtn").c_str()), 0);
    // Opening the device behind the link succeeds and only writing to it fails, so the failure
    // comes up in the write and not in the open.
    auto writer = client(10);
    PacketPtr opened = ask(*writer, 'F', 'O', {S("/proj/full.dt"), S("wb"), I(1), I(1)});
    ASSERT_TRUE(succeeded(opened)) << failureOf(opened);
    // The reply to a write goes out before the bytes are written, so it is a success even here.
    // The failure is kept with the file until a later request can report it.
    ASSERT_TRUE(succeeded(ask(*writer, 'F', 'W', {I(intOf(opened, 0)), D(content(70000))})));

    // The file is both failed and still open for writing. The answer is the failure of the write,
    // which tells the client more than the refusal for an open file would.
    PacketPtr refused = ask(*writer, 'C', 'C', {I(1)});
    EXPECT_THAT(failureOf(refused), ::testing::HasSubstr("No space left on device"));
    EXPECT_EQ(connectionOf(*writer)->pendingKind, PendingNone) << "nothing is committed";
    // A refused commit does not end the level. It stays on the connection until the client
    // abandons it, which is the last step below.
    EXPECT_EQ(db_cache_depth(connectionOf(*writer)), 1);
    EXPECT_EQ(::access((data + "/proj/full.dtc").c_str(), F_OK), -1);
    EXPECT_TRUE(succeeded(ask(*writer, 'C', 'A', {I(1)}))) << "the connection goes on";
}

TEST_F(FilePackets, ShortFirstBlocksCloseAtOnce) {
    dir.write("data/empty.dt", "");
    dir.write("data/full.dt", content(6144));
    auto c = client(10);

    // The empty file gives a first block of 0 bytes, shorter than 6144, so the server closes it
    // within the open. The reply still has a handle, but it is no longer valid.
    PacketPtr empty = ask(*c, 'F', 'O', {S("/empty.dt"), S("rb"), I(-1), I(0)});
    ASSERT_TRUE(succeeded(empty));
    EXPECT_EQ(dataOf(empty, 1), "");
    EXPECT_TRUE(connectionOf(*c)->openFiles.empty()) << "closed at the open";

    // Exactly 6144 bytes is a full block, so the file stays open and the end only shows in the
    // next read, which is empty and closes it.
    PacketPtr full = ask(*c, 'F', 'O', {S("/full.dt"), S("rb"), I(-1), I(0)});
    ASSERT_TRUE(succeeded(full));
    EXPECT_EQ(dataOf(full, 1).size(), 6144u);
    PacketPtr last = ask(*c, 'F', 'R', {I(intOf(full, 0))});
    EXPECT_EQ(dataOf(last, 0), "");
    EXPECT_TRUE(connectionOf(*c)->heldLocks.empty());

    // The empty file's handle is gone: reading it ends the connection.
    EXPECT_EQ(failureOf(ask(*c, 'F', 'R', {I(intOf(empty, 0))})), "protocol argument error");
    // A request with an unknown handle is answered once and then the server drops the connection,
    // so this check has to come last.
    EXPECT_TRUE(harness.waitClosed(*c));
}

TEST_F(FilePackets, AReadingStreamSendsTheWholeFileAndClosesWhenTheLastBlockIsAcknowledged) {
    // 13000 bytes in all, which makes two full blocks and a last one of 712.
    const std::string bytes = content(2 * 6144 + 712, 3);
    dir.write("data/streamed.dt", bytes);
    auto c = client(10);
    // One request starts the stream and the server sends block after block without being asked.
    // Each block is a reply of its own, with the data as its first argument because there is no
    // handle to give.
    send(*c, 'F', 'S', {S("/streamed.dt"), S("rb"), I(-1), I(0)});
    std::string received;
    std::vector<std::size_t> sizes;
    std::vector<int32_t> stamps;
    while (sizes.empty() || sizes.back() == 6144u) {
        PacketPtr block = harness.receive(*c);
        ASSERT_TRUE(succeeded(block)) << failureOf(block);
        sizes.push_back(dataOf(block, 0).size());
        stamps.push_back(block->timestamp);
        received += dataOf(block, 0);
    }
    EXPECT_THAT(sizes, ::testing::ElementsAre(6144u, 6144u, 712u));
    EXPECT_NE(stamps[0], 0);
    EXPECT_EQ(stamps[2], 0) << "the last block has no time stamp";
    EXPECT_TRUE(received == bytes);
    Process* connection = connectionOf(*c);
    // The server keeps the file and its lock after sending the last block, since a lost connection
    // may need the block again.
    EXPECT_EQ(connection->openFiles.size(), 1u) << "open until the last block is acknowledged";

    // Any next request shows the server that the last block has arrived. An existence check is
    // used because it opens nothing itself, so the lists below show only what the stream left
    // behind.
    PacketPtr exists = ask(*c, 'F', 'E', {S("/streamed.dt"), I(0)});
    EXPECT_EQ(intOf(exists, 0), 1);
    EXPECT_TRUE(connection->openFiles.empty());
    EXPECT_TRUE(connection->heldLocks.empty());
    EXPECT_EQ(connection->pendingKind, PendingNone);
}

// The stream's open and writes are sent without waiting for answers, and the first packet to come
// back is the reply to the close. The writes name the stream with handle 0.
TEST_F(FilePackets, AWritingStreamTakesWritesWithoutRepliesUntilItsClose) {
    auto c = client(10);
    send(*c, 'F', 'S', {S("/proj/out.dt"), S("wb"), I(-1), I(0)});
    send(*c, 'F', 'W', {I(0), D("first ")});
    send(*c, 'F', 'W', {I(0), D("second")});
    EXPECT_TRUE(silent(*c));
    // The close answers with 0 and then the 64 bit offset reached, which is 12 for the 6 bytes of
    // "first " and the 6 of "second".
    PacketPtr closed = ask(*c, 'F', 'C', {I(0), D("")});
    ASSERT_TRUE(succeeded(closed)) << failureOf(closed);
    EXPECT_EQ(intOf(closed, 0), 0);
    long long offset = 0;
    EXPECT_TRUE(dbp_getInteger64Arg(closed.get(), 1, &offset));
    EXPECT_EQ(offset, 12);
    // Opened without a level and with policy 0, the file is written under the very name that was
    // asked for, with no letter added.
    EXPECT_EQ(TempDir::read(data + "/proj/out.dt"), "first second");
    EXPECT_EQ(connectionOf(*c)->pendingKind, PendingNone);

    // Another stream while a writing stream is open ends the connection.
    send(*c, 'F', 'S', {S("/proj/out.dt"), S("ab"), I(-1), I(0)});
    // The appending stream is accepted in silence like the first one. Only the stream asked for
    // while it is open is answered, and that answer ends the connection.
    EXPECT_TRUE(silent(*c, 5));
    EXPECT_EQ(failureOf(ask(*c, 'F', 'S', {S("/proj/out.dt"), S("rb"), I(-1), I(0)})), "protocol argument error");
    EXPECT_TRUE(harness.waitClosed(*c));
}

TEST_F(FilePackets, ACacheCloseDuringAWritingStreamIsRefusedAndTheStreamGoesOn) {
    auto c = client(10);
    // A level with a finished file, then a stream outside any level.
    PacketPtr opened = ask(*c, 'F', 'O', {S("/proj/levelled.dt"), S("wb"), I(1), I(1)});
    ASSERT_TRUE(succeeded(opened));
    // The whole content comes with the close, without a write before it. The level now has no open
    // file, so the stream is the only thing that can hold up its commit.
    ASSERT_TRUE(succeeded(ask(*c, 'F', 'C', {I(intOf(opened, 0)), D("levelled")})));
    send(*c, 'F', 'S', {S("/proj/plain.dt"), S("wb"), I(-1), I(0)});
    send(*c, 'F', 'W', {I(0), D("first ")});

    // The commit gets an answer although the stream's own requests get none. The refusal must not
    // touch the stream's state, or the next write would be taken for one outside a stream.
    PacketPtr refused = ask(*c, 'C', 'C', {I(1), S("")});
    EXPECT_THAT(failureOf(refused), ::testing::HasSubstr("still being streamed: /proj/plain.dt"));
    EXPECT_EQ(connectionOf(*c)->pendingKind, PendingFileStream);
    EXPECT_EQ(::access((data + "/proj/levelled.dtc").c_str(), F_OK), -1) << "nothing is committed";

    send(*c, 'F', 'W', {I(0), D("second")});
    PacketPtr closed = ask(*c, 'F', 'C', {I(0), D("")});
    ASSERT_TRUE(succeeded(closed)) << failureOf(closed);
    long long offset = 0;
    EXPECT_TRUE(dbp_getInteger64Arg(closed.get(), 1, &offset));
    // 12 bytes again: the refused commit in between neither added to the stream nor made it start
    // over.
    EXPECT_EQ(offset, 12);
    EXPECT_EQ(TempDir::read(data + "/proj/plain.dt"), "first second");

    // The same commit goes through once the stream is closed, which shows that the refusal left
    // the level complete.
    ASSERT_TRUE(succeeded(ask(*c, 'C', 'C', {I(1)})));
    EXPECT_TRUE(harness.runUntil([&] { return connectionOf(*c)->pendingKind == PendingNone; }, 200));
    EXPECT_EQ(TempDir::read(data + "/proj/levelled.dtc"), "levelled");
}

TEST_F(FilePackets, BlocksResentAfterAReconnectAreReadAgainFromTheFile) {
    // 18532 bytes, so four blocks: three of 6144 and one of 100. The first is received before the
    // connection is lost and 12388 bytes remain.
    const std::string bytes = content(3 * 6144 + 100, 5);
    dir.write("data/resent.dt", bytes);
    auto first = namedClient(30);
    Process* old = connectionOf(*first);
    send(*first, 'F', 'S', {S("/resent.dt"), S("rb"), I(-1), I(0)});
    PacketPtr block = harness.receive(*first);
    ASSERT_TRUE(succeeded(block));
    ASSERT_TRUE(dataOf(block, 0) == bytes.substr(0, 6144));
    // The client goes away in the middle of the stream. The server does not drop the connection
    // but keeps it, with its open file, waiting for a reconnect; the pointer `old` stays in use
    // for that reason.
    first->close();
    ASSERT_TRUE(harness.runUntil([&] { return old->state == PROC_WAIT_RECONNECT; }, 2000));

    auto second = reconnect(*first, 30);
    std::string received;
    for (;;) {
        // The remaining blocks come without a new request. The block of 100 bytes ends the loop.
        PacketPtr next = harness.receive(*second);
        ASSERT_TRUE(succeeded(next)) << failureOf(next);
        received += dataOf(next, 0);
        if (dataOf(next, 0).size() < 6144u) break;
    }
    // The first block must not come a second time and none may be left out, so the bytes are
    // compared with the rest of the file from 6144 on.
    EXPECT_TRUE(received == bytes.substr(6144)) << received.size() << " bytes after the first block";
    // This request acknowledges the last block, and only then may the file be closed.
    ASSERT_TRUE(succeeded(ask(*second, 'F', 'E', {S("/resent.dt"), I(0)})));
    EXPECT_TRUE(old->openFiles.empty());
}

// The server's sending side of the connection is shut, so that its next
// reply cannot be sent and the connection goes into the reconnect wait.
void breakSending(Process* connection) {
    ::signal(SIGPIPE, SIG_IGN);
    // Only the sending half is shut, so the server can still read a request that is on its way.
    // Its reply then fails; with the broken pipe signal ignored above, that is an error of the
    // write and does not end the test process.
    ASSERT_EQ(::shutdown(ipcGetSocket(connection->stream, nullptr), SHUT_WR), 0);
}

TEST_F(FilePackets, ACacheCommitWhoseReplyWasNotSentRunsOnceAfterTheResend) {
    auto first = namedClient(30);
    Process* old = connectionOf(*first);
    // Two levels: a commit run twice would end both.
    PacketPtr opened = ask(*first, 'F', 'O', {S("/proj/late.dt"), S("wb"), I(2), I(1)});
    ASSERT_TRUE(succeeded(opened));
    ASSERT_TRUE(succeeded(ask(*first, 'F', 'W', {I(intOf(opened, 0)), D("committed late")})));
    ASSERT_TRUE(succeeded(ask(*first, 'F', 'C', {I(intOf(opened, 0)), D("")})));

    // The request is sent and the server's sending side is shut before the loop is run again, so
    // the commit is accepted but its reply cannot leave.
    send(*first, 'C', 'C', {I(1)});
    breakSending(old);
    ASSERT_TRUE(harness.runUntil([&] { return old->state == PROC_WAIT_RECONNECT; }, 2000));
    EXPECT_EQ(old->pendingKind, PendingCacheCommit) << "nothing is committed before the reply has gone";
    EXPECT_EQ(::access((data + "/proj/late.dtc").c_str(), F_OK), -1);

    // The new client sends no commit of its own. The stored reply goes out again, and its sending
    // is what lets the pending commit start.
    auto second = reconnect(*first, 30);
    EXPECT_TRUE(succeeded(harness.receive(*second))) << "the close's reply is sent again";
    EXPECT_TRUE(harness.runUntil([&] { return old->pendingKind == PendingNone; }, 200));
    EXPECT_EQ(TempDir::read(data + "/proj/late.dtc"), "committed late");
    // Two levels were pushed and one was committed, so one is left. A depth of 0 would mean that
    // the commit had run a second time.
    EXPECT_EQ(db_cache_depth(old), 1);
    EXPECT_EQ(readBack(*second, "/proj/late.dt"), "committed late");
    EXPECT_EQ(db_cache_depth(old), 1);
}

// Both connections ask for the same name for writing. In the first half the second one gets the
// file when the first closes it, in the second half it waits too long and is refused.
TEST_F(FilePackets, AnExclusiveLockMakesAnotherOpenWaitUntilReleasedOrTimedOut) {
    auto holder = client(20);
    auto waiter = client(21);
    PacketPtr held = ask(*holder, 'F', 'O', {S("/proj/locked.dt"), S("wb"), I(-1), I(0)});
    ASSERT_TRUE(succeeded(held));

    // The waiting open asks for two cache levels: pushed once, not per run.
    send(*waiter, 'F', 'O', {S("/proj/locked.dt"), S("w"), I(2), I(1)});
    EXPECT_TRUE(silent(*waiter));
    EXPECT_EQ(connectionOf(*waiter)->state, PROC_WAIT_LOCK);
    // The holder's close releases the lock, and the server then runs the waiting open again from
    // its start. That is why the levels could be pushed twice and the depth is checked for 2.
    ASSERT_TRUE(succeeded(ask(*holder, 'F', 'C', {I(intOf(held, 0)), D("holder")})));
    PacketPtr granted = harness.receive(*waiter);
    ASSERT_TRUE(succeeded(granted)) << failureOf(granted);
    EXPECT_EQ(db_cache_depth(connectionOf(*waiter)), 2);
    ASSERT_TRUE(succeeded(ask(*waiter, 'F', 'C', {I(intOf(granted, 0)), D("")})));

    // Now the other way round, and the waiter gives up after the wait.
    PacketPtr again = ask(*holder, 'F', 'O', {S("/proj/locked.dt"), S("a"), I(-1), I(0)});
    ASSERT_TRUE(succeeded(again));
    send(*waiter, 'F', 'O', {S("/proj/locked.dt"), S("wb"), I(-1), I(0)});
    EXPECT_TRUE(silent(*waiter));
    // The server's clock is moved past the lock wait instead of letting the time pass. The timeout
    // is an ordinary failure, so the connection can be used afterwards.
    harness.useClockOffset(LockWaitSeconds + 6);
    PacketPtr timedOut = harness.receive(*waiter);
    EXPECT_EQ(failureOf(timedOut), "Lock request timed out");
    EXPECT_TRUE(succeeded(ask(*waiter, 'F', 'E', {S("/proj/locked.dt"), I(0)}))) << "the connection goes on";
}

TEST_F(FilePackets, OpensStackAtMostAThousandCacheLevels) {
    // Past the bound at once: refused before anything is pushed or locked.
    auto greedy = client(30);
    EXPECT_EQ(failureOf(ask(*greedy, 'F', 'O', {S("/proj/deep.dt"), S("w"), I(1001), I(1)})),
              "protocol argument error");
    EXPECT_TRUE(harness.waitClosed(*greedy));

    // Up to the bound, then one level past it.
    auto deep = client(31);
    // Levels of several opens add up: 999 and 1 make exactly 1000 and are accepted, and one more
    // would be 1001. The file is closed before each new open, so the lock of the earlier one is
    // not in the way.
    PacketPtr opened = ask(*deep, 'F', 'O', {S("/proj/deep.dt"), S("w"), I(999), I(1)});
    ASSERT_TRUE(succeeded(opened)) << failureOf(opened);
    ASSERT_TRUE(succeeded(ask(*deep, 'F', 'C', {I(intOf(opened, 0)), D("")})));
    opened = ask(*deep, 'F', 'O', {S("/proj/deep.dt"), S("w"), I(1), I(1)});
    ASSERT_TRUE(succeeded(opened)) << failureOf(opened);
    EXPECT_EQ(db_cache_depth(connectionOf(*deep)), 1000);
    ASSERT_TRUE(succeeded(ask(*deep, 'F', 'C', {I(intOf(opened, 0)), D("")})));
    EXPECT_EQ(failureOf(ask(*deep, 'F', 'O', {S("/proj/deep.dt"), S("w"), I(1), I(1)})), "protocol argument error");
    EXPECT_TRUE(harness.waitClosed(*deep));
}

TEST_F(FilePackets, HostilePathsAreRefusedBeforeAnythingIsTouched) {
    // The file beside the data directory that the parent steps in the paths below would reach.
    dir.write("secret", "outside");
    auto c = client(10);
    // Covers parent steps with either slash, a step that only leads back to the data directory,
    // names without a leading slash, the empty name, a control character and a drive letter. Each
    // is tried with every request type below, since each type reads its path on its own.
    for (const char* path : {"/../secret", "\\..\\secret", "/proj/../../secret", "/proj/..", "secret", "../secret",
                             "", "/proj/a\tb", "C:\\secret"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failureOf(ask(*c, 'F', 'O', {S(path), S("w"), I(-1), I(0)})), "Invalid path");
        EXPECT_EQ(failureOf(ask(*c, 'F', 'O', {S(path), S("r"), I(-1), I(1)})), "Invalid path");
        EXPECT_EQ(failureOf(ask(*c, 'F', 'S', {S(path), S("rb"), I(-1), I(0)})), "Invalid path");
        // Copying takes two names, so the bad one is tried as the target here and as the source in
        // the next line, with a harmless name in the other place.
        EXPECT_EQ(failureOf(ask(*c, 'F', 'K', {S("/proj/x"), S(path)})), "Invalid path");
        EXPECT_EQ(failureOf(ask(*c, 'F', 'K', {S(path), S("/proj/x")})), "Invalid path");
        EXPECT_EQ(failureOf(ask(*c, 'F', 'N', {S(path), S("/proj/x")})), "Invalid path");
        EXPECT_EQ(failureOf(ask(*c, 'F', 'D', {S(path), I(0)})), "Invalid path");
        EXPECT_EQ(failureOf(ask(*c, 'F', 'I', {S(path)})), "Invalid path");
        // The existence check adds the path to its refusal, exactly as the client sent it.
        EXPECT_EQ(failureOf(ask(*c, 'F', 'E', {S(path), I(0)})), std::string("Invalid path: ") + path);
        // The link request reports a refusal differently: its reply is a success and the reason is
        // the text in it, which would be empty if the link had been made.
        PacketPtr link = ask(*c, 'F', 'B', {S(path), S("/store")});
        EXPECT_TRUE(succeeded(link));
        EXPECT_EQ(stringOf(link, 0), "Invalid path");
    }
    EXPECT_EQ(TempDir::read(dir.file("secret")), "outside");
    EXPECT_TRUE(connectionOf(*c)->heldLocks.empty());
    EXPECT_TRUE(connectionOf(*c)->openFiles.empty());
}

TEST_F(FilePackets, TheServersControlFilesAreRefusedToEveryChange) {
    // Registers the names of the control files with the path check. TearDown removes them again
    // through resetProtectedPaths.
    protectControlFiles();
    const std::string settings = "settings content";
    const std::string password = "password record";
    dir.write("data/server_settings.dtc", settings);
    dir.write("data/dbdata.dtc", password);
    dir.write("data/proj/x.dt", "x");
    ASSERT_EQ(::mkdir((data + "/store").c_str(), 0700), 0);
    const std::string refusal = "Access to a file of the server itself is not allowed";
    // Names are protected in the form they have on disk. "/server_settings.dt" with policy 1 is
    // refused because it stands for the file with the "c" added, and a temporary name such as
    // "/dbdata.dtc.tmpAb12Cd" is refused along with the file it would replace.
    const FileRequest changes[] = {
        {'O', {S("/server_settings.dtc"), S("w"), I(-1), I(0)}},
        {'O', {S("/server_settings.dtc"), S("ab"), I(-1), I(0)}},
        {'O', {S("/server_settings.dt"), S("wb"), I(1), I(1)}},
        {'O', {S("\\dbdata.dtc"), S("a"), I(-1), I(0)}},
        {'S', {S("/server_settings.dtc"), S("wb"), I(-1), I(0)}},
        {'S', {S("/servdata.dtc"), S("a"), I(-1), I(0)}},
        {'K', {S("/proj/x.dt"), S("/server_settings.dtc")}},
        {'K', {S("/proj/x.dt"), S("/dbdata.dtc.tmpAb12Cd")}},
        {'N', {S("/server_settings.dtc"), S("/proj/moved.dt")}},
        {'N', {S("/proj/x.dt"), S("/dbdata.dtc")}},
        {'D', {S("/server_settings.dtc"), I(0)}},
        {'D', {S("/dbdata.dt"), I(1)}},
        {'I', {S("/servdata.dtc")}},
        // The password record is not even read.
        {'O', {S("/dbdata.dtc"), S("rb"), I(-1), I(0)}},
        {'S', {S("/dbdata.dtc"), S("r"), I(-1), I(0)}},
        {'K', {S("/dbdata.dtc"), S("/proj/stolen.dt")}},
        // Nor is the notification cache or its rewrite.
        {'O', {S("/dcnCache"), S("r"), I(-1), I(0)}},
        {'O', {S("/dcnCache"), S("a"), I(-1), I(0)}},
        {'O', {S("/dcnCache.new"), S("w"), I(-1), I(0)}},
        {'K', {S("/dcnCache"), S("/proj/stolen.dt")}},
    };
    auto c = client(10);
    for (const auto& change : changes) {
        SCOPED_TRACE(describe(change));
        // A refusal does not end the connection, unlike a malformed request, so one client can go
        // through the whole table.
        EXPECT_EQ(failureOf(ask(*c, 'F', change.type, change.args)), refusal);
    }
    EXPECT_EQ(failureOf(ask(*c, 'F', 'E', {S("/dbdata.dtc"), I(0)})), refusal + ": /dbdata.dtc");
    EXPECT_EQ(stringOf(ask(*c, 'F', 'B', {S("/server_settings.dtc"), S("/store")}), 0), refusal);
    EXPECT_EQ(stringOf(ask(*c, 'F', 'B', {S("/proj/x.dt"), S("/")}), 0), refusal)
        << "the data directory holds the control files";

    EXPECT_EQ(TempDir::read(data + "/server_settings.dtc"), settings);
    EXPECT_EQ(TempDir::read(data + "/dbdata.dtc"), password);
    EXPECT_EQ(TempDir::read(data + "/proj/x.dt"), "x");
    // Names that one of the refused requests would have created. "/LINKED_DATA1" is the name the
    // first file gets in a link folder, here the data directory itself.
    for (const char* absent : {"/proj/moved.dt", "/proj/stolen.dt", "/dbdata.dtc.tmpAb12Cd", "/LINKED_DATA1"}) {
        EXPECT_EQ(::access((data + absent).c_str(), F_OK), -1) << absent;
    }
    EXPECT_TRUE(connectionOf(*c)->heldLocks.empty());
    EXPECT_TRUE(connectionOf(*c)->openFiles.empty());
    EXPECT_EQ(db_cache_depth(connectionOf(*c)), 0) << "a refused open pushes no level";
    // Clients still read the settings.
    EXPECT_EQ(readBack(*c, "/server_settings.dt"), settings);
}

TEST_F(FilePackets, AFoldersVersionFileIsReadOnlyToClientsAndTheFolderStaysFree) {
    auto c = client(10);
    // The commit writes the folder's version file, so the test gets a real one and need not make
    // it up.
    ASSERT_TRUE(writeAndCommit(*c, "/proj/x.dt", "x"));
    const std::string version = TempDir::read(data + "/proj/version9.ver");
    ASSERT_EQ(ItemVersion("/proj").getBase16(), "00000002");
    const std::string refusal = "Access to a file of the server itself is not allowed";
    // The same file is written in several ways: with doubled slashes, with backslashes and with a
    // temporary ending. The refusal must come from the name after tidying, not from its spelling.
    const FileRequest changes[] = {
        {'O', {S("/proj/version9.ver"), S("w"), I(-1), I(0)}},
        {'O', {S("/proj/version9.ver"), S("ab"), I(-1), I(0)}},
        {'O', {S("/proj/version9.ver"), S("wb"), I(1), I(1)}},
        {'O', {S("/version9.ver.tmpAb12Cd"), S("wb"), I(-1), I(0)}},
        {'S', {S("/proj//version9.ver"), S("wb"), I(-1), I(0)}},
        {'K', {S("/proj/x.dtc"), S("/proj/version9.ver")}},
        {'K', {S("/proj/x.dtc"), S("/proj/version9.ver.tmp")}},
        {'N', {S("/proj/version9.ver"), S("/proj/old.ver")}},
        {'N', {S("/proj/x.dtc"), S("\\proj\\version9.ver")}},
        {'D', {S("/proj/version9.ver"), I(0)}},
        {'I', {S("/proj/version9.ver.tmp")}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(describe(change));
        EXPECT_EQ(failureOf(ask(*c, 'F', change.type, change.args)), refusal);
    }
    EXPECT_EQ(TempDir::read(data + "/proj/version9.ver"), version);
    for (const char* absent : {"/proj/old.ver", "/version9.ver.tmpAb12Cd", "/proj/version9.ver.tmp"}) {
        EXPECT_EQ(::access((data + absent).c_str(), F_OK), -1) << absent;
    }
    // Reading it, and names that only begin like it, stay open.
    PacketPtr read = ask(*c, 'F', 'O', {S("/proj/version9.ver"), S("rb"), I(-1), I(0)});
    ASSERT_TRUE(succeeded(read)) << failureOf(read);
    EXPECT_EQ(dataOf(read, 1), version);
    // The version file may be the source of a copy, as that only reads it. A name with one letter
    // more is a different file and is open to writing.
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'K', {S("/proj/version9.ver"), S("/proj/copy.ver")})));
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'K', {S("/proj/x.dtc"), S("/proj/version9.verx")})));
    // The folder that holds it is renamed with it.
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'N', {S("/proj"), S("/moved")})));
    // Renaming the folder takes the file along unchanged, although renaming the file itself is
    // refused.
    EXPECT_EQ(TempDir::read(data + "/moved/version9.ver"), version);
    EXPECT_TRUE(connectionOf(*c)->heldLocks.empty());
    EXPECT_EQ(db_cache_depth(connectionOf(*c)), 0);
}

TEST_F(FilePackets, TreeLockFilesAndTheLockCounterAreReadOnlyToFileRequests) {
    auto c = client(10);
    ASSERT_EQ(::mkdir((data + "/v6data").c_str(), 0700), 0);
    // The lock files under their committed and backup names, and the counter. Each holds its own
    // name in its text, so a mix-up between them would show.
    const std::string kept[] = {"/proj/treedatalock.dtc", "/proj/treedatalock.dtb", "/v6data/lockcount.dtc"};
    for (const std::string& name : kept) dir.write("data" + name, "kept " + name);
    const std::string refusal = "Access to a file of the server itself is not allowed";
    // The protection goes by the file's own name with the letters c, b and n, in whatever folder
    // it is: even a copy into "/other", which does not exist here, is refused for its name and not
    // for the missing folder.
    const FileRequest changes[] = {
        {'O', {S("/proj/treedatalock.dt"), S("wb"), I(1), I(2)}},
        {'O', {S("/proj/treedatalock.dtc"), S("w"), I(-1), I(0)}},
        {'O', {S("/proj/treedatalock.dtn"), S("ab"), I(-1), I(0)}},
        {'O', {S("/v6data/lockcount.dt"), S("wb"), I(1), I(2)}},
        {'O', {S("/v6data/lockcount.dtc"), S("w"), I(-1), I(0)}},
        {'D', {S("/proj/treedatalock.dtb"), I(0)}},
        {'D', {S("\\v6data\\lockcount.dtc"), I(0)}},
        {'N', {S("/proj/treedatalock.dtc"), S("/proj/gone.dt")}},
        {'K', {S("/proj/treedatalock.dtc"), S("/v6data/lockcount.dtb")}},
        {'K', {S("/proj/treedatalock.dtc"), S("/other/treedatalock.dtn")}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(describe(change));
        EXPECT_EQ(failureOf(ask(*c, 'F', change.type, change.args)), refusal);
    }
    for (const std::string& name : kept) EXPECT_EQ(TempDir::read(data + name), "kept " + name);
    for (const char* absent : {"/proj/gone.dt", "/v6data/lockcount.dtb", "/proj/treedatalock.dtn"}) {
        EXPECT_EQ(::access((data + absent).c_str(), F_OK), -1) << absent;
    }
    // Reading them, and names that only begin like them, stay open.
    EXPECT_EQ(readBack(*c, "/proj/treedatalock.dt"), "kept /proj/treedatalock.dtc");
    EXPECT_EQ(readBack(*c, "/v6data/lockcount.dt"), "kept /v6data/lockcount.dtc");
    // The ending "x" is none of the letters the server adds, so this name is an ordinary file.
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'K', {S("/proj/treedatalock.dtc"), S("/proj/treedatalock.dtx")})));
    // The folder that holds them is renamed with them.
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'N', {S("/proj"), S("/moved")})));
    EXPECT_EQ(TempDir::read(data + "/moved/treedatalock.dtc"), "kept /proj/treedatalock.dtc");
    EXPECT_TRUE(connectionOf(*c)->heldLocks.empty());
}

// A file has one new copy, owned by the first level that writes it: another
// connection's write through a level, and its plain changes of the file's
// names on disk, wait for that level as for a lock.
TEST_F(FilePackets, AFileWhoseNewCopyAnotherLevelOwnsWaitsForThatLevel) {
    const std::string path = "/proj/shared.dt";
    auto owner = client(20);
    auto other = client(21);
    ASSERT_TRUE(writeAndCommit(*owner, path, "old"));
    // A copy of the first content under a free name. It later serves as the source of a rename and
    // of a copy onto names of the shared file.
    ASSERT_TRUE(succeeded(ask(*owner, 'F', 'K', {S(path + "c"), S("/proj/spare.dt")})));
    // Writes and closes the file but leaves the level uncommitted. The lock is gone after the
    // close, so what makes others wait from then on is only the level's ownership of the new copy.
    auto writeInLevel = [&](LoopClient& c, const std::string& bytes) {
        PacketPtr opened = ask(c, 'F', 'O', {S(path), S("wb"), I(1), I(1)});
        ASSERT_TRUE(succeeded(opened)) << failureOf(opened);
        ASSERT_TRUE(succeeded(ask(c, 'F', 'W', {I(intOf(opened, 0)), D(bytes)})));
        ASSERT_TRUE(succeeded(ask(c, 'F', 'C', {I(intOf(opened, 0)), D("")})));
    };
    writeInLevel(*owner, "owner's");

    // The other connection's write waits; the owner abandons and it goes on.
    send(*other, 'F', 'O', {S(path), S("wb"), I(1), I(1)});
    EXPECT_TRUE(silent(*other));
    EXPECT_EQ(connectionOf(*other)->state, PROC_WAIT_LOCK);
    // Abandoning gives up the new copy, and that alone lets the other connection's waiting open go
    // on.
    ASSERT_TRUE(succeeded(ask(*owner, 'C', 'A', {I(1), S("x")})));
    PacketPtr granted = harness.receive(*other);
    ASSERT_TRUE(succeeded(granted)) << failureOf(granted);
    ASSERT_TRUE(succeeded(ask(*other, 'F', 'W', {I(intOf(granted, 0)), D("other's")})));
    ASSERT_TRUE(succeeded(ask(*other, 'F', 'C', {I(intOf(granted, 0)), D("")})));
    ASSERT_TRUE(succeeded(ask(*other, 'C', 'C', {I(1)})));
    ASSERT_TRUE(harness.runUntil([&] { return connectionOf(*other)->pendingKind == PendingNone; }, 200));
    EXPECT_EQ(readBack(*owner, path), "other's") << "the abandon took nothing of the other's";

    // Every change of the file by the other connection waits until it times
    // out; reading goes on meanwhile.
    writeInLevel(*owner, "owner's again");
    // Besides writing through a level, these name the file's versions on disk directly, with "n",
    // "c" and "b". Each would change a file that the owner's commit or abandon still has to move
    // or delete.
    const FileRequest waits[] = {
        {'O', {S(path), S("w"), I(1), I(2)}},
        {'S', {S(path), S("wb"), I(0), I(1)}},
        {'O', {S(path + "n"), S("wb"), I(-1), I(0)}},
        {'O', {S(path + "c"), S("ab"), I(-1), I(0)}},
        {'N', {S(path + "c"), S("/proj/moved.dt")}},
        {'N', {S("/proj/spare.dt"), S(path + "b")}},
        {'K', {S("/proj/spare.dt"), S(path + "n")}},
        {'D', {S(path + "n"), I(0)}},
    };
    int64_t offset = 0;
    for (const auto& change : waits) {
        SCOPED_TRACE(describe(change));
        send(*other, 'F', change.type, change.args);
        EXPECT_TRUE(silent(*other, 10));
        EXPECT_EQ(connectionOf(*other)->state, PROC_WAIT_LOCK);
        // Each wait begins at a time already moved forward, so the offset has to grow by another
        // full wait for each case; repeating the same offset would not make the second one time
        // out.
        harness.useClockOffset(offset += LockWaitSeconds + 6);
        EXPECT_EQ(failureOf(harness.receive(*other)), "Lock request timed out");
        ASSERT_TRUE(succeeded(ask(*owner, 'F', 'E', {S(path), I(0)}))) << "the owner is busy, not idle";
    }
    EXPECT_EQ(readBack(*other, path), "other's");
    // Reading the uncommitted copy under its own name is allowed and takes no ownership, so it
    // does not wait.
    EXPECT_TRUE(succeeded(ask(*other, 'F', 'O', {S(path + "n"), S("rb"), I(-1), I(0)})));
    EXPECT_EQ(db_cache_depth(connectionOf(*other)), 0) << "a waiting open pushed no level";

    ASSERT_TRUE(succeeded(ask(*owner, 'C', 'C', {I(1)})));
    ASSERT_TRUE(harness.runUntil([&] { return connectionOf(*owner)->pendingKind == PendingNone; }, 200));
    EXPECT_EQ(readBack(*other, path), "owner's again");
    EXPECT_EQ(::access((data + "/proj/moved.dt").c_str(), F_OK), -1);
    // It still has the first content under its own name, so neither the rename nor the copy from
    // it did anything before timing out.
    EXPECT_EQ(TempDir::read(data + "/proj/spare.dt"), "old");
}

TEST_F(FilePackets, AnotherConnectionsHandleIsUnknown) {
    // 7000 bytes are more than one block, so the file is still open after the first read and its
    // handle is valid for the owner.
    dir.write("data/mine.dt", content(7000));
    auto owner = client(40);
    PacketPtr opened = ask(*owner, 'F', 'O', {S("/mine.dt"), S("rb"), I(-1), I(0)});
    ASSERT_TRUE(succeeded(opened));
    const int handle = intOf(opened, 0);
    int id = 41;
    for (const char type : {'R', 'W', 'C'}) {
        SCOPED_TRACE(type);
        // Each attempt ends the connection that makes it, so each request type gets a new one with
        // the next id.
        auto intruder = client(id++);
        const std::vector<Arg> args = type == 'R' ? std::vector<Arg>{I(handle)} : std::vector<Arg>{I(handle), D("")};
        EXPECT_EQ(failureOf(ask(*intruder, 'F', type, args)), "protocol argument error");
        EXPECT_TRUE(harness.waitClosed(*intruder));
    }
    // The owner's next block holds the remaining 856 bytes. The other connections' attempts
    // neither closed the file nor moved its position.
    EXPECT_TRUE(dataOf(ask(*owner, 'F', 'R', {I(handle)}), 0) == content(7000).substr(6144));
}

// A write to a file opened for reading must fail, but the reply has gone by then. The failure
// waits with the file and is given to its next write.
TEST_F(FilePackets, AFailedDeferredWriteIsReportedByTheNextWriteOfThatFile) {
    dir.write("data/read.dt", content(7000));
    auto c = client(10);
    PacketPtr opened = ask(*c, 'F', 'O', {S("/read.dt"), S("rb"), I(-1), I(0)});
    const int handle = intOf(opened, 0);
    PacketPtr accepted = ask(*c, 'F', 'W', {I(handle), D("abc")});
    ASSERT_TRUE(succeeded(accepted)) << "the write is done after the reply";
    EXPECT_EQ(intOf(accepted, 0), 3);
    EXPECT_EQ(failureOf(ask(*c, 'F', 'W', {I(handle), D("def")})), "database error");
    // The kept failure concerns writing only, so the read that follows is answered as usual with
    // the rest of the file.
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'R', {I(handle)}))) << "the connection and the file go on";
}

TEST_F(FilePackets, AFailedWriteIsReportedByTheCloseOfThatFile) {
    ASSERT_EQ(::symlink("/dev/full", (data + "/full.dt").c_str()), 0);
    auto c = client(10);
    PacketPtr opened = ask(*c, 'F', 'O', {S("/full.dt"), S("wb"), I(-1), I(0)});
    ASSERT_TRUE(succeeded(opened)) << failureOf(opened);
    // Accepted like the deferred write above. This time no other write follows, so the close is
    // the last chance to tell the client.
    ASSERT_TRUE(succeeded(ask(*c, 'F', 'W', {I(intOf(opened, 0)), D(content(70000))})));
    PacketPtr closed = ask(*c, 'F', 'C', {I(intOf(opened, 0)), D("")});
    EXPECT_THAT(failureOf(closed), ::testing::HasSubstr("No space left on device"));
    // A close that reports a failure still gives back the lock; otherwise other connections would
    // wait for a file nobody has open.
    EXPECT_TRUE(connectionOf(*c)->heldLocks.empty());
}

TEST_F(FilePackets, FinalDataWithTheCloseOfAReadFileEndsTheConnection) {
    dir.write("data/read.dt", content(7000));
    auto c = client(10);
    PacketPtr opened = ask(*c, 'F', 'O', {S("/read.dt"), S("rb"), I(-1), I(0)});
    ASSERT_TRUE(succeeded(opened));
    // A plain write to such a file is only a failure, but a close with bytes in it is treated as a
    // broken protocol. An empty last argument is the normal close.
    EXPECT_EQ(failureOf(ask(*c, 'F', 'C', {I(intOf(opened, 0)), D("x")})), "database protocol error");
    EXPECT_TRUE(harness.waitClosed(*c));
    EXPECT_TRUE(TempDir::read(data + "/read.dt") == content(7000));
}

TEST_F(FilePackets, AnOpenNearTheDescriptorLimitLogsTheOpenFilesOnce) {
    const std::string logPath = dir.file("server.log");
    ASSERT_EQ(Debug::Logger::getLogger().start(logPath.c_str(), 1), nullptr);
    const int savedLimit = fileDescriptorsLimit;
    fileDescriptorsLimit = 1;  // every handle is near it
    dir.write("data/proj/a.dt", content(7000));
    auto c = client(10);
    // The file is longer than a block and so stays open, which lets it appear in the list of open
    // files that the warning brings with it.
    PacketPtr first = ask(*c, 'F', 'O', {S("/proj/a.dt"), S("rb"), I(-1), I(0)});
    PacketPtr second = ask(*c, 'F', 'O', {S("/proj/b.dt"), S("wb"), I(-1), I(0)});
    // Restored before the first check that can leave the test, so that a failure here does not
    // carry the limit of 1 into other tests.
    fileDescriptorsLimit = savedLimit;
    // The logger is stopped before its file is read, so that the file is no longer being written.
    Debug::Logger::getLogger().stop();
    Debug::Logger::getLogger().reset();
    ASSERT_TRUE(succeeded(first));
    ASSERT_TRUE(succeeded(second));
    const std::string logged = TempDir::read(logPath);
    const std::string warning = "Near file descriptor limit: number " + std::to_string(intOf(first, 0)) + " assigned";
    EXPECT_THAT(logged, ::testing::HasSubstr(warning));
    EXPECT_THAT(logged, ::testing::HasSubstr("Process 10:\n"));
    EXPECT_THAT(logged, ::testing::HasSubstr(std::to_string(intOf(first, 0)) + ": /proj/a.dt\n"));
    // The search starts one character after the first warning, so it can only find a second one.
    // The second open is near the limit too and must not have added it.
    EXPECT_EQ(logged.find("Near file descriptor limit", logged.find(warning) + 1), std::string::npos)
        << "once per server run";
}

TEST_F(FilePackets, MalformedRequestsEndTheConnection) {
    const struct {
        char packetClass;
        char packetType;
        std::vector<Arg> args;
        const char* failure;
    } cases[] = {
        {'F', 'O', {S("/proj/a"), S("rw"), I(-1), I(0)}, "protocol argument error"},
        {'F', 'O', {S("/proj/a"), S("r"), I(-1), I(-1)}, "protocol argument error"},
        {'F', 'O', {S("/proj/a"), S("r"), I(-1)}, "protocol argument error"},
        {'F', 'S', {S("/proj/a"), S("r"), I(-1), I(3)}, "protocol argument error"},
        {'F', 'D', {S("/proj/a"), I(-1)}, "protocol argument error"},
        {'F', 'R', {S("1")}, "protocol argument error"},
        {'F', 'Z', {}, "database protocol error"},
        {'C', 'C', {I(1), S("a"), S("b")}, "protocol argument error"},
        {'C', 'X', {I(1)}, "database protocol error"},
        {'F', 'O', {S("(query)"), S("r"), I(-1), I(3)}, "relational command refused: this server has no relational store"},
    };
    // A malformed request costs the connection, so each case runs on its own one.
    int id = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.packetClass) + c.packetType);
        auto connection = client(id++);
        EXPECT_EQ(failureOf(ask(*connection, c.packetClass, c.packetType, c.args)), c.failure);
        EXPECT_TRUE(harness.waitClosed(*connection));
    }
}

// A relational store of tests: every command text is accepted, and its
// result is the text repeated to 7000 bytes.
struct TestCommand : relationaldb::Command {
    // The query below uses only the text and does not run the command, so these overrides merely
    // satisfy the interface.
    void toToken(GenericWriter&) const override {}
    Message executeSql(relationaldb::Query*) const override { return Message(); }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    std::unique_ptr<relationaldb::ResultTokeniser> createTokeniser(std::string&) const override { return nullptr; }
    // Must not be empty, since the query divides by its length to find the next character.
    std::string text;
};
class RepeatingQuery : public QueryResult {
public:
    // Takes ownership of the command. The cast holds because parseAny, installed together with
    // this query, makes nothing but TestCommand objects.
    explicit RepeatingQuery(relationaldb::Command* command) : command(static_cast<TestCommand*>(command)) {}
    // Fills the buffer as far as it can and reports the count. With a buffer of 6144 the first
    // call gives 6144 bytes and the second 856, and the smaller count marks the end.
    Message fillBuffer(int size, char* buffer, int* count) override {
        int n = 0;
        while (n < size && sent < 7000) buffer[n++] = command->text[sent++ % command->text.size()];
        *count = n;
        return Message();
    }

private:
    std::unique_ptr<TestCommand> command;
    // Counts over all calls, so that the second chunk goes on in the text where the first one
    // stopped.
    int sent = 0;
};
// A null return means that the text was accepted; the command is handed over through the
// reference.
const char* parseAny(std::string& text, std::unique_ptr<relationaldb::Command>& command) {
    auto made = std::make_unique<TestCommand>();
    made->text = text;
    command = std::move(made);
    return nullptr;
}
std::unique_ptr<QueryResult> repeat(relationaldb::Command* command) {
    return std::make_unique<RepeatingQuery>(command);
}

TEST_F(FilePackets, ARelationalCommandIsReadLikeAFile) {
    setCommandMaker(parseAny);
    setQueryMaker(repeat);
    auto c = client(10);
    // With policy 99 the first argument is a command and not a path, which is why "abc" passes
    // without a leading slash.
    PacketPtr opened = ask(*c, 'F', 'O', {S("abc"), S("r"), I(-1), I(99)});
    ASSERT_TRUE(succeeded(opened)) << failureOf(opened);
    EXPECT_LT(intOf(opened, 0), 0) << "query handles are negative";
    // 6144 bytes come with the open and 856 with the one read, together 7000. The short second
    // block also closes the query.
    std::string result = dataOf(opened, 1) + dataOf(ask(*c, 'F', 'R', {I(intOf(opened, 0))}), 0);
    EXPECT_EQ(result.size(), 7000u);
    EXPECT_EQ(result.substr(0, 7), "abcabca");
    EXPECT_TRUE(connectionOf(*c)->openFiles.empty());
    EXPECT_TRUE(connectionOf(*c)->heldLocks.empty()) << "a query takes no lock";
}

// Commands of tests on the real store: the text "<n>" answers n bytes, "fail"
// runs a statement SQLite refuses, "raise" raises a failure of 7000 bytes.
int raisedRuns = 0;
// The text is given by the test as a request's first argument. Anything but the two words has to
// begin with a number, because std::stoi throws otherwise.
const char* parseTestCommand(std::string& text, std::unique_ptr<relationaldb::Command>& command) {
    if (text == "fail") {
        command.reset(storetest::selecting("SELECT * FROM Missing;"));
    } else if (text == "raise") {
        command = std::make_unique<storetest::ScriptedCommand>([](relationaldb::Query*) -> Message {
            // Counted before the throw, so the test can tell whether a later read ran the command
            // again. The message is longer than a block, so the error itself takes more than one
            // read.
            ++raisedRuns;
            throw Message(std::string(7000, 'r'), 3, 0);
        });
    } else {
        const std::string bytes = std::to_string(std::stoi(text));
        // SQLite writes n zero bytes as 2n digits "0", and each pair becomes one "x". For 3 that
        // is "000000" and then "xxx", an answer of exactly 3 bytes.
        command.reset(storetest::selecting("SELECT replace(hex(zeroblob(" + bytes + ")), '00', 'x');"));
    }
    return nullptr;
}

// Runs the same packets against the real SQLite store, which lies in the test's own data
// directory.
class RelationalRoad : public FilePackets {
protected:
    void SetUp() override {
        FilePackets::SetUp();
        ASSERT_EQ(::mkdir((data + "/v6data").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((data + "/v6data/relData").c_str(), 0700), 0);
        // The store and the handle counter outlive a test. The store is dropped so that the next
        // command opens it in the new directory, and the counter starts over so that handle
        // numbers can be predicted.
        relationaldb::SQLiteDatabase::dispose();
        TolvadProtocol::DBFILE::resetQueryHandles();
        setCommandMaker(parseTestCommand);
        setQueryMaker(relationaldb::QueryFactory::createQueryResult);
        raisedRuns = 0;
    }
    void TearDown() override {
        // The connections and their queries are ended first, and the store they may be using only
        // after them.
        FilePackets::TearDown();
        relationaldb::SQLiteDatabase::dispose();
    }
    // Opens the command and reads its answer to the short chunk; the sizes
    // of the chunks, the answer in `answer`.
    std::vector<std::size_t> chunks(LoopClient& c, const std::string& text, std::string& answer,
                                    int* handle = nullptr) {
        PacketPtr opened = ask(c, 'F', 'O', {S(text), S("r"), I(-1), I(99)});
        EXPECT_TRUE(succeeded(opened)) << failureOf(opened);
        if (handle) *handle = intOf(opened, 0);
        answer = dataOf(opened, 1);
        std::vector<std::size_t> sizes{answer.size()};
        // As with files, a full chunk asks for another read. The loop must stop at the short one,
        // because the server has closed the query by then and its handle is unknown.
        while (sizes.back() == static_cast<std::size_t>(FileBlockSize)) {
            PacketPtr read = ask(c, 'F', 'R', {I(intOf(opened, 0))});
            EXPECT_TRUE(succeeded(read)) << failureOf(read);
            const std::string block = dataOf(read, 0);
            answer += block;
            sizes.push_back(block.size());
        }
        EXPECT_TRUE(connectionOf(c)->openFiles.empty()) << "the short chunk closed the query";
        return sizes;
    }
};

TEST_F(RelationalRoad, AnswersAreReadInChunksOf6144AndTheShortOneClosesTheQuery) {
    using Sizes = std::vector<std::size_t>;
    struct Case {
        int bytes;
        Sizes sizes;
    };
    const Case cases[] = {
        {0, {0}}, {6143, {6143}}, {6144, {6144, 0}}, {6145, {6144, 1}}, {12288, {6144, 6144, 0}},
    };
    auto c = client(10);
    int32_t expectedHandle = INT32_MIN;
    // An answer that is an exact multiple of 6144 ends with an empty chunk: 12288 gives 6144, 6144
    // and 0. Each case takes one new handle, starting at INT32_MIN.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bytes);
        std::string answer;
        int handle = 0;
        EXPECT_EQ(chunks(*c, std::to_string(k.bytes), answer, &handle), k.sizes);
        EXPECT_EQ(answer, std::string(static_cast<std::size_t>(k.bytes), 'x'));
        EXPECT_EQ(handle, expectedHandle++) << "query handles count up from the lowest int";
    }
}

TEST_F(RelationalRoad, AFailingCommandAnswersSuccessWithOneErrorElementAndRunsOnce) {
    auto c = client(10);
    std::string answer;
    EXPECT_EQ(chunks(*c, "fail", answer).size(), 1u);
    // Leaves out the first line, so that the error element must stand at the very start of what
    // follows.
    std::string body = answer.substr(answer.find('\n') + 1);
    EXPECT_EQ(body.rfind("<Error ", 0), 0u) << answer;
    EXPECT_NE(body.find("<ErrorString <no such table: Missing\n> >"), std::string::npos) << body;
    EXPECT_EQ(body.find("<Error ", 1), std::string::npos) << "one Error element";

    // The 7000 letters and the element around them need more than 6144 bytes but less than two
    // full chunks.
    EXPECT_EQ(chunks(*c, "raise", answer).size(), 2u) << "the Error element fills two chunks";
    EXPECT_NE(answer.find(std::string(7000, 'r')), std::string::npos);
    EXPECT_EQ(raisedRuns, 1) << "the read after the failure does not run the command again";
}

TEST_F(RelationalRoad, NoClientRequestReachesTheStoresFolder) {
    auto c = client(10);
    std::string answer;
    chunks(*c, "3", answer);  // the store is open and holds its file's locks
    const std::string store = data + "/v6data/relData/store.rdb";
    const std::string before = TempDir::read(store);
    dir.write("data/proj/x.dt", "x");
    const std::string refusal = "Access to a file of the server itself is not allowed";
    // The whole folder is closed, to reading as well. Renaming "/v6data" is refused because it
    // would carry the store away, and "store.rd" with the letter "b" added would be the store's
    // own name.
    const struct {
        char type;
        std::vector<Arg> args;
    } requests[] = {
        {'O', {S("/v6data/relData/store.rdb"), S("rb"), I(-1), I(0)}},
        {'O', {S("/v6data//relData/./store.rdb"), S("r"), I(-1), I(0)}},
        {'O', {S("/v6data/relData/store.rdb"), S("wb"), I(-1), I(0)}},
        {'O', {S("\\v6data\\relData\\store.rd"), S("ab"), I(1), I(1)}},
        {'S', {S("/v6data/relData/store.rdb"), S("rb"), I(-1), I(0)}},
        {'K', {S("/v6data/relData/store.rdb"), S("/proj/copy.dt")}},
        {'K', {S("/proj/x.dt"), S("/v6data/relData/store.rdb")}},
        {'N', {S("/v6data/relData/store.rdb"), S("/proj/moved.dt")}},
        {'N', {S("/v6data/relData"), S("/proj/moved")}},
        {'N', {S("/v6data"), S("/proj/moved")}},
        {'D', {S("/v6data/relData/store.rdb"), I(0)}},
        {'I', {S("/v6data/relData/store.rdb")}},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(std::string(1, request.type) + " " + request.args[0].bytes + " " + request.args.back().bytes);
        EXPECT_EQ(failureOf(ask(*c, 'F', request.type, request.args)), refusal);
    }
    EXPECT_EQ(failureOf(ask(*c, 'F', 'E', {S("/v6data/relData/store.rdb"), I(0)})),
              refusal + ": /v6data/relData/store.rdb");
    EXPECT_EQ(stringOf(ask(*c, 'F', 'B', {S("/v6data/relData/store.rdb"), S("/proj")}), 0), refusal);
    // Listings read the folder through the same check.
    ClientPath path;
    // The check returns the refusal, or null when the path is allowed. The second call shows that
    // other files in "/v6data" stay open to changes.
    EXPECT_STREQ(db_client_path("/v6data/relData", PathAccess::Read, path), refusal.c_str());
    EXPECT_EQ(db_client_path("/v6data/other.dt", PathAccess::Change, path), nullptr);

    EXPECT_EQ(TempDir::read(store), before);
    for (const char* absent : {"/proj/copy.dt", "/proj/moved.dt", "/proj/moved"}) {
        EXPECT_EQ(::access((data + absent).c_str(), F_OK), -1) << absent;
    }
    // A new answer shows that the refused requests did not disturb the open database.
    EXPECT_EQ(chunks(*c, "4", answer), std::vector<std::size_t>{4}) << "the store still works";
}

// Checks whose answer after a close is pending for a few runs.
class PendingAfterClose : public FileAccessChecks {
public:
    // Holds the close back twice and lets it pass at the third call. False without a failure text
    // means that the answer is still to come; the two values set on the connection make the server
    // ask again in a later run.
    bool checkModifyFinalize(Process* connection, int, const char*& failure) override {
        failure = nullptr;
        if (++runs < 3) {
            connection->state = PROC_WAIT_OUTPUT;
            connection->pendingKind = PendingAccessCheck;
            return false;
        }
        // Clears the mark left by the earlier calls, otherwise the connection would go on waiting
        // for a check that is done.
        connection->pendingKind = PendingNone;
        return true;
    }
    int runs = 0;
};

TEST_F(FilePackets, AStreamClosedWhileItsCheckIsPendingKeepsItsStateForTheReply) {
    PendingAfterClose checks;
    setFileAccessChecks(&checks);
    auto c = client(10);
    send(*c, 'F', 'S', {S("/proj/checked.dt"), S("wb"), I(-1), I(0)});
    // The close is asked about three times, so what it needs for its reply must last through those
    // runs. The offset of 14 is the length of "streamed bytes" and shows that it was written once.
    send(*c, 'F', 'W', {I(0), D("streamed bytes")});
    PacketPtr closed = ask(*c, 'F', 'C', {I(0), D("")});
    ASSERT_TRUE(succeeded(closed)) << failureOf(closed);
    EXPECT_EQ(checks.runs, 3);
    long long offset = 0;
    EXPECT_TRUE(dbp_getInteger64Arg(closed.get(), 1, &offset)) << "the reply of a stream's close";
    EXPECT_EQ(offset, 14);
    EXPECT_EQ(connectionOf(*c)->pendingKind, PendingNone);
    EXPECT_FALSE(connectionOf(*c)->pendingData.closeDone);
    EXPECT_EQ(TempDir::read(data + "/proj/checked.dt"), "streamed bytes");
}

// Checks that name a backup copy for every open of one name.
class BackupNames : public FileAccessChecks {
public:
    explicit BackupNames(std::string backup) : backup(std::move(backup)) {}
    // Replaces the path in place. The string belongs to the server, so the old one is freed and
    // the new one made with the server's own functions. Other names are left alone.
    void updatePathWithBackupFilename(Process*, const std::string&, int&, char*& path) override {
        if (std::string(path) != "/proj/current.dt") return;
        Str_Delete_Ex(nullptr, path);
        path = Str_Save_Ex(nullptr, backup.c_str());
    }
    // Public so that a test can change the name between two opens.
    std::string backup;
};

TEST_F(FilePackets, ABackupNameOfTheMonitorPassesThePathCheckLikeTheRequestsName) {
    dir.write("data/proj/current.dt", "current");
    dir.write("data/proj/backup.dt", "backup");
    dir.write("secret", "outside");
    auto c = client(10);
    // The extra "./" makes the name differ from its tidy form. Lock and release must use the same
    // form, or the lock would stay behind.
    BackupNames checks("/proj/./backup.dt");
    setFileAccessChecks(&checks);
    PacketPtr opened = ask(*c, 'F', 'O', {S("/proj/current.dt"), S("rb"), I(-1), I(0)});
    ASSERT_TRUE(succeeded(opened)) << failureOf(opened);
    EXPECT_EQ(dataOf(opened, 1), "backup");
    EXPECT_TRUE(connectionOf(*c)->heldLocks.empty()) << "the backup's lock is released under the name it was taken";

    // The client's own name is harmless in this and the next open; only the replaced one is not.
    // The refusal therefore has to come from a check made after the replacement.
    checks.backup = "/proj/../../secret";
    EXPECT_EQ(failureOf(ask(*c, 'F', 'O', {S("/proj/current.dt"), S("rb"), I(-1), I(0)})), "Invalid path");
    protectControlFiles();
    dir.write("data/dbdata.dtc", "password record");
    checks.backup = "/dbdata.dtc";
    EXPECT_EQ(failureOf(ask(*c, 'F', 'O', {S("/proj/current.dt"), S("rb"), I(-1), I(0)})),
              "Access to a file of the server itself is not allowed");
    EXPECT_TRUE(connectionOf(*c)->heldLocks.empty());
    EXPECT_TRUE(connectionOf(*c)->openFiles.empty());
}

// Checks that deny every access to one name, and record the modes asked.
class DenyOneName : public FileAccessChecks {
public:
    bool checkFileOpenRequest(Process*, const std::string& path, const std::string& mode, cachePolicy,
                              const char*& failure) override {
        // Recorded before the decision, so that refused requests are in the list as well.
        asked.push_back(path + " " + mode);
        // Compares with one exact spelling. The test sends the name with "./", doubled slashes and
        // backslashes, so it is refused only if the server tidies the path before asking.
        if (path != "/v6data/users/userlist.dt") return true;
        failure = "Access denied";
        return false;
    }
    std::vector<std::string> asked;
};

TEST_F(FilePackets, CopyRenameAndDeleteAskTheMonitorForEachName) {
    dir.write("data/v6data/users/userlist.dt", "users");
    dir.write("data/proj/a.dt", "a");
    DenyOneName checks;
    setFileAccessChecks(&checks);
    // The guarded name is first the target and then the source of the rename, since a rename
    // changes both places.
    for (const std::vector<Arg>& request :
         {std::vector<Arg>{S("/proj/a.dt"), S("/v6data/users/userlist.dt")},
          std::vector<Arg>{S("/v6data/users/./userlist.dt"), S("/proj/b.dt")}}) {
        auto c = client(10);
        EXPECT_EQ(failureOf(ask(*c, 'F', 'N', request)), "Access denied");
    }
    auto c = client(10);
    EXPECT_EQ(failureOf(ask(*c, 'F', 'D', {S("//v6data\\users/userlist.dt"), I(0)})), "Access denied");
    auto d = client(11);
    EXPECT_TRUE(succeeded(ask(*d, 'F', 'K', {S("/proj/a.dt"), S("/proj/b.dt")})));
    EXPECT_EQ(TempDir::read(data + "/v6data/users/userlist.dt"), "users");
    // A copy asks to read the source and then to write the target, so these are the last two
    // entries, in that order.
    EXPECT_EQ(checks.asked.back(), "/proj/b.dt w");
    EXPECT_EQ(checks.asked[checks.asked.size() - 2], "/proj/a.dt r");
}

TEST_F(FilePackets, LocksCountTheirUses) {
    auto c = client(10);
    auto other = client(11);
    // With no lock held at all a release is a failure. Further down, releasing an unknown name
    // while another lock is held succeeds and changes nothing.
    EXPECT_EQ(failureOf(ask(*c, 'F', 'U', {S("/any"), I(1)})), "There are no locks to remove");
    // Locking the same name twice counts 2. The first release leaves 1 and the other connection
    // still waits; the second leaves 0 and it gets the lock.
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'L', {S("/name"), I(1)})));
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'L', {S("/name"), I(1)})));
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'U', {S("/not held"), I(1)})));
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'U', {S("/name"), I(1)})));
    send(*other, 'F', 'L', {S("/name"), I(0)});
    EXPECT_TRUE(silent(*other)) << "one use is still held";
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'U', {S("/name"), I(1)})));
    EXPECT_TRUE(succeeded(harness.receive(*other)));
}

TEST_F(FilePackets, SingleFileOperations) {
    dir.write("data/proj/a.dt", "a");
    auto c = client(10);
    // The second argument asks for a directory when it is 1 and for a file when it is 0, and the
    // answer is 1 only if the path is of that kind.
    EXPECT_EQ(intOf(ask(*c, 'F', 'E', {S("/proj"), I(1)}), 0), 1);
    EXPECT_EQ(intOf(ask(*c, 'F', 'E', {S("/proj/a.dt"), I(0)}), 0), 1);
    EXPECT_EQ(intOf(ask(*c, 'F', 'E', {S("/proj/a.dt"), I(1)}), 0), 0) << "a file is no directory";
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'K', {S("/proj/a.dt"), S("/proj/b.dt")})));
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'N', {S("/proj/b.dt"), S("/proj/c.dt")})));
    EXPECT_EQ(TempDir::read(data + "/proj/c.dt"), "a");
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'D', {S("/proj/c.dt"), I(0)})));
    EXPECT_TRUE(succeeded(ask(*c, 'F', 'D', {S("/proj/c.dt"), I(0)}))) << "a missing file is no failure";
    EXPECT_EQ(intOf(ask(*c, 'F', 'E', {S("/proj/c.dt"), I(0)}), 0), 0);
    EXPECT_EQ(intOf(ask(*c, 'F', 'I', {S("/proj/m")}), 0), 1);
    EXPECT_EQ(intOf(ask(*c, 'F', 'I', {S("/proj/m")}), 0), 2);
    // The indexes 1 and 2 were given out, and the file on disk has the number after them.
    EXPECT_EQ(::access((data + "/proj/m3.0").c_str(), F_OK), 0);
    EXPECT_EQ(failureOf(ask(*c, 'F', 'I', {S("/missing/m")})),
              "Database server failed to allocate a new data file index");
    // Failing to make an index ends the connection, unlike the deletion of a missing file above,
    // so it is tried last.
    EXPECT_TRUE(harness.waitClosed(*c));
}

// Two names with the same inode number are hard links to one file. A missing file gives 0, so two
// missing files would look equal; the caller checks one side against 0 first.
ino_t inodeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(FilePackets, SharedStoreLinksIdenticalFilesToOneStoredCopy) {
    ASSERT_EQ(::mkdir((data + "/store").c_str(), 0700), 0);
    dir.write("data/proj/one.dt", "same");
    dir.write("data/proj/two.dt", "same");
    dir.write("data/proj/three.dt", "different");
    auto c = client(10);
    EXPECT_EQ(stringOf(ask(*c, 'F', 'B', {S("/proj/none.dt"), S("/store")}), 0), "Selected file does not exist");
    for (const char* path : {"/proj/one.dt", "/proj/two.dt", "/proj/three.dt"}) {
        // An empty text is the success of a link request, and anything else is the reason why no
        // link was made.
        EXPECT_EQ(stringOf(ask(*c, 'F', 'B', {S(path), S("/store")}), 0), "") << path;
    }
    // The first file becomes the stored copy LINKED_DATA1. The second has the same content and is
    // linked to it, and the third differs and becomes LINKED_DATA2.
    const ino_t stored = inodeOf(data + "/store/LINKED_DATA1");
    EXPECT_NE(stored, 0u);
    EXPECT_EQ(inodeOf(data + "/proj/one.dt"), stored);
    EXPECT_EQ(inodeOf(data + "/proj/two.dt"), stored);
    EXPECT_EQ(inodeOf(data + "/proj/three.dt"), inodeOf(data + "/store/LINKED_DATA2"));
    EXPECT_EQ(TempDir::read(data + "/proj/three.dt"), "different");
    EXPECT_EQ(::access((data + "/proj/one.dt.link").c_str(), F_OK), -1) << "no temporary name is left";
}

}  // namespace
