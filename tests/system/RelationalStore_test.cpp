// The real tolvad and its relational store: "IRS" creates and checks the
// schema in "v6data/relData/store.rdb", whose file the test reads with the
// SQLite library once the server has stopped; a store another process holds
// fails its command within the busy time-out while other clients are served.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "database/GenericWriter.h"
#include "relational/InitialiseRelationalStoreCommand.h"
#include "tests/relational/StoreFixture.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"

namespace {

using systemtest::TolvadServer;
using testsupport::ServerClient;
using TolvadProtocol::PacketPtr;

// The token text of "IRS".
std::string irsText(const std::string& version, bool verifyOnly) {
    // The writer puts its output into `text`, and is destroyed before the return so that nothing
    // it might still hold is missing from the result.
    std::string text;
    GenericWriter::AutoPtr writer = GenericWriter::createTokenWriter(text);
    relationaldb::InitialiseRelationalStoreCommand(version, verifyOnly).toToken(*writer);
    writer.reset();
    return text;
}

// Opens a relational command: empty with the answer's first chunk in
// `answer`, or the failure text.
std::string openCommand(ServerClient& client, const std::string& text, std::string* answer = nullptr) {
    // A successful reply carries a handle as argument 0 and the first chunk as argument 1. On
    // failure `answer` keeps what the caller put there.
    PacketPtr reply = client.call('F', 'O', 4, ServerClient::openArguments(text, "r", -1, 99));
    if (std::string failure = ServerClient::expectSuccess(reply); !failure.empty()) return failure;
    if (answer) *answer = testsupport::dataArgument(reply.get(), 1);
    return std::string();
}

// An empty result means two things at once: the command succeeded and its answer was empty. A
// success with content is turned into a text, so a comparison with "" fails and shows it.
std::string irs(ServerClient& client, const std::string& version, bool verifyOnly) {
    std::string answer = "(none)";
    std::string failure = openCommand(client, irsText(version, verifyOnly), &answer);
    if (failure.empty() && !answer.empty()) return "unexpected answer: " + answer;
    return failure;
}

// Counts and values of a stopped server's store, read with SQLite.
class StoreFile {
public:
    // Without the create flag a missing store is an error instead of a new empty file. The tests
    // call `stop()` first, so the server no longer has the store open.
    explicit StoreFile(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
    }
    // SQLite hands back a handle even when most opens fail, and it must be closed as well; closing
    // a null handle does nothing.
    ~StoreFile() { sqlite3_close_v2(db); }
    // The first column of every row, joined by ",".
    std::string column(const std::string& sql) {
        std::string out;
        char* error = nullptr;
        // SQLite calls the lambda once per row. It captures nothing, as a C callback requires, and
        // reaches `out` through the context pointer. Rows 1 and 2 give "1,2", and an SQL NULL
        // gives "NULL".
        sqlite3_exec(db, sql.c_str(), [](void* context, int, char** values, char**) {
            auto* text = static_cast<std::string*>(context);
            if (!text->empty()) *text += ",";
            *text += values[0] != nullptr ? values[0] : "NULL";
            // Zero lets the query go on; another value would abort it after this row.
            return 0;
        }, &out, &error);
        // An error replaces rows already gathered, so a partial result cannot pass for a full one.
        // SQLite allocated the message, hence `sqlite3_free`.
        if (error != nullptr) {
            out = std::string("error: ") + error;
            sqlite3_free(error);
        }
        return out;
    }
    std::string count(const char* type) {
        // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY constraints have a NULL
        // `sql`, so only those created by a statement are counted.
        return column(std::string("SELECT count(*) FROM sqlite_master WHERE type = '") + type + "' AND sql IS NOT NULL;");
    }

private:
    sqlite3* db = nullptr;
};

class RelationalStore : public ::testing::Test {
protected:
    // Passing false leaves out the store's folder, which lets a test see how the server fails
    // without it.
    void start(bool withFolder = true) {
        if (withFolder) std::filesystem::create_directories(relData());
        server.startServing();
        ASSERT_EQ(client.open(server.port), nullptr);
        ASSERT_EQ(client.connect(true), "");
    }
    // Closes the fixture's client, stops the server through a separate connection and waits for a
    // normal exit. Call it before opening a `StoreFile`.
    void stop() {
        client.close();
        EXPECT_EQ(testsupport::stopServerAt(server.port), "");
        EXPECT_EQ(server.wait().status, 0);
    }
    std::string relData() const { return server.dataDir() + "/v6data/relData"; }
    std::string storeFile() const { return relData() + "/store.rdb"; }

    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    ServerClient client;
};

TEST_F(RelationalStore, IrsCreatesTheSchemaOnceAndChecksItsVersion) {
    start(false);
    // SQLite creates a missing file but not a missing folder, so the open fails with code 14, its
    // "cannot open", and no file appears.
    EXPECT_EQ(irs(client, "6", false), "SQLite DB Open Failed (14)\n");
    EXPECT_FALSE(std::filesystem::exists(storeFile()));
    std::filesystem::create_directories(relData());

    EXPECT_EQ(irs(client, "6", true), "no such table: Configuration\n") << "verify only creates nothing";
    EXPECT_EQ(irs(client, "6", false), "") << "created: an empty answer";
    EXPECT_EQ(irs(client, "6", false), "") << "the same version: nothing to do";
    EXPECT_EQ(irs(client, "6", true), "");
    EXPECT_EQ(irs(client, "7", true), "Relational store version '6' does not match '7'\n");
    // A differing version without verify only goes on to create the schema and runs into the
    // existing tables. The last check of this test shows that the stored version stays "6".
    EXPECT_EQ(irs(client, "7", false), "table Log already exists\n");
    // A refused command text ends its connection; a failed command does not.
    EXPECT_EQ(irs(client, "6", true), "") << "the connection goes on after failures";
    // Must be the last use of this client, because the server closes the connection after it.
    EXPECT_EQ(openCommand(client, "no command"), "The token is not valid command\n");
    EXPECT_TRUE(client.closedByServer());
    stop();

    StoreFile store(storeFile());
    EXPECT_EQ(store.count("table"), "6");
    EXPECT_EQ(store.count("index"), "25");
    EXPECT_EQ(store.count("trigger"), "1");
    EXPECT_EQ(store.column("SELECT SchemaVersion FROM Configuration;"), "6") << "one row, unchanged";
}

TEST_F(RelationalStore, ATooLongVersionLeavesTheStoreEmptyAndAQuotedOneRoundTrips) {
    start();
    EXPECT_NE(irs(client, std::string(300, 'v'), false), "");
    // Success here proves the rollback: a table left by the failed attempt would give "already
    // exists", as in the test above. The quote, backslash and "%s" would upset a version pasted
    // into SQL or used as a format.
    EXPECT_EQ(irs(client, "6'1 \\ %s", false), "") << "the failed creation left nothing behind";
    EXPECT_EQ(irs(client, "6'1 \\ %s", true), "");
    stop();

    StoreFile store(storeFile());
    EXPECT_EQ(store.count("table"), "6");
    EXPECT_EQ(store.column("SELECT SchemaVersion FROM Configuration;"), "6'1 \\ %s");
}

TEST_F(RelationalStore, AStoreAnotherProcessHoldsFailsWithinTheTimeOutAndWorksOnceReleased) {
    // Made here and not by `start()`, because the holder has to create and lock the store before
    // the server runs.
    std::filesystem::create_directories(relData());
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(storeFile().c_str(), &holder, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    // The transaction stays open, so the exclusive lock lasts until the ROLLBACK below.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; CREATE TABLE Held (x);", nullptr, nullptr, nullptr), SQLITE_OK);
    start();

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(irs(client, "6", false), "database is locked\n");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    ServerClient other;
    ASSERT_EQ(other.open(server.port), nullptr);
    EXPECT_EQ(other.connect(true, "bob"), "") << "other clients are served";

    // Releases the lock and discards `Held`, so the next command finds an empty store and the
    // final count is 6 tables, not 7.
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close_v2(holder);
    EXPECT_EQ(irs(client, "6", false), "");
    other.close();
    stop();
    EXPECT_EQ(StoreFile(storeFile()).count("table"), "6");
}

// The whole answer of a command: empty with it in `answer`, or the failure.
std::string readCommand(ServerClient& client, const std::string& text, std::string& answer) {
    PacketPtr reply = client.call('F', 'O', 4, ServerClient::openArguments(text, "r", -1, 99));
    if (std::string failure = ServerClient::expectSuccess(reply); !failure.empty()) return failure;
    const int handle = testsupport::integerArgument(reply.get(), 0);
    std::string block = testsupport::dataArgument(reply.get(), 1);
    answer = block;
    // A full block means more may follow, and a shorter one ends the answer. An answer of exactly
    // two blocks therefore takes one more read, which brings an empty block. These later replies
    // carry the data as argument 0, not 1.
    while (block.size() == static_cast<std::size_t>(ServerClient::BlockSize)) {
        reply = client.call('F', 'R', 1, ServerClient::integerArguments(handle));
        if (std::string failure = ServerClient::expectSuccess(reply); !failure.empty()) return failure;
        block = testsupport::dataArgument(reply.get(), 0);
        answer += block;
    }
    return std::string();
}

std::vector<discussiontext::AnswerElement> elements(ServerClient& client, const std::string& text) {
    std::string answer;
    // A failure is recorded but does not stop the caller; the elements then come from whatever was
    // read before it.
    EXPECT_EQ(readCommand(client, text, answer), "");
    return discussiontext::elementsOf(answer);
}

// `keyword` chooses what is queried. The LIKE pattern "%" matches every external id, so in effect
// the query selects by module "m1" alone.
std::string inModule(const char* keyword) {
    return "TXTDATA \n<" + std::string(keyword) +
           " <ModuleIndex <m1> > <Like <Field <ObjectDiscussion.DiscussionExternalId> > <Expression <%> > > >\n";
}

TEST_F(RelationalStore, ClientsCreateCommentQueryAndDeleteDiscussions) {
    start();
    ASSERT_EQ(irs(client, "6", false), "");
    const std::string text(7000, 'w');  // answers longer than one chunk
    std::vector<discussiontext::AnswerElement> created = elements(client, discussiontext::create("d1", text));
    // Creating answers with the discussion first and its first comment second. The next comment
    // number is 2 now and 3 once another comment is added.
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].row["NextCommentSequenceNumber"], "2");
    EXPECT_EQ(created[1].row["Text"], text);
    ASSERT_EQ(elements(client, discussiontext::add(discussiontext::NewComment{})).size(), 1u);

    EXPECT_EQ(elements(client, inModule("Comment")).size(), 2u);
    std::vector<discussiontext::AnswerElement> discussions = elements(client, inModule("Discussion"));
    ASSERT_EQ(discussions.size(), 1u);
    EXPECT_EQ(discussions[0].row["NextCommentSequenceNumber"], "3");
    std::vector<discussiontext::AnswerElement> filtered = elements(client, inModule("DiscussionFilter"));
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].row["AbsNo"], "17");

    std::string answer;
    // The discussion is named by its uri, module, object number and external id; 17 is the number
    // the filter query returned above.
    EXPECT_EQ(readCommand(client, discussiontext::commandText(T_DeleteDiscussion, {{T_Uri, "u"}, {T_ModuleIndex, "m1"},
                                                                              {T_AbsNo, 17},
                                                                              {T_DiscussionExternalId, "d1"}}),
                          answer),
              "");
    EXPECT_TRUE(elements(client, inModule("Comment")).empty());
    EXPECT_TRUE(elements(client, inModule("Discussion")).empty());
    EXPECT_EQ(elements(client, discussiontext::create("d1")).size(), 2u) << "the external id is free again";
    stop();
    // Only the first comment of the recreated "d1" remains; a higher count would mean the deletion
    // left old comments in the table.
    EXPECT_EQ(StoreFile(storeFile()).column("SELECT count(*) FROM Comment;"), "1");
}

TEST_F(RelationalStore, AfterAKillEveryDiscussionIsWholeOrAbsentAndEveryAnsweredOneIsThere) {
    start();
    ASSERT_EQ(irs(client, "6", false), "");
    std::vector<std::unique_ptr<ServerClient>> writers;
    for (int i = 0; i < 4; ++i) {
        writers.push_back(std::make_unique<ServerClient>());
        ASSERT_EQ(writers.back()->open(server.port), nullptr);
        ASSERT_EQ(writers.back()->connect(true, "writer" + std::to_string(i)), "");
    }
    // Holds only ids whose creation was reported as successful, since those are the ones that must
    // survive the kill. `next` never repeats, so no creation fails over an id already in use.
    std::set<std::string> answered;
    int next = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<std::string> sent;
        // All four writers send before any reply is read, so their creations compete for the
        // store.
        for (auto& writer : writers) {
            const std::string id = "k" + std::to_string(next++);
            ASSERT_EQ(writer->sendRequest('F', 'O', 4,
                                          ServerClient::openArguments(discussiontext::create(id), "r", -1, 99)),
                      nullptr);
            sent.push_back(id);
        }
        for (std::size_t i = 0; i < writers.size(); ++i) {
            PacketPtr reply = writers[i]->receive();
            if (ServerClient::expectSuccess(reply).empty()) answered.insert(sent[i]);
        }
    }
    // A last round the server may be in the middle of.
    for (auto& writer : writers) {
        // These ids are not recorded: with no reply read, each may be present or absent
        // afterwards, but not half written.
        writer->sendRequest('F', 'O', 4, ServerClient::openArguments(discussiontext::create("k" + std::to_string(next++)),
                                                                      "r", -1, 99));
    }
    server.kill(SIGKILL);
    server.wait();
    writers.clear();
    client.close();
    // Guards against an empty proof: with hardly any answered creations the search at the end
    // would check nothing.
    ASSERT_GT(answered.size(), 10u);

    server.startServing();
    ServerClient after;
    ASSERT_EQ(after.open(server.port), nullptr);
    ASSERT_EQ(after.connect(true), "");
    // Verify only, so that a lost schema is reported and not quietly created anew.
    EXPECT_EQ(irs(after, "6", true), "") << "the store opens and keeps its schema";
    after.close();
    stop();

    StoreFile store(storeFile());
    EXPECT_EQ(store.column("PRAGMA integrity_check;"), "ok");
    // Counts discussions lacking a link or a comment; the query after it looks the other way, for
    // links whose discussion is gone.
    EXPECT_EQ(store.column("SELECT count(*) FROM Discussion WHERE Id NOT IN (SELECT DiscussionId FROM "
                           "ObjectDiscussion) OR Id NOT IN (SELECT DiscussionId FROM Comment);"),
              "0")
        << "no discussion without its link or its first comment";
    EXPECT_EQ(store.column("SELECT count(*) FROM ObjectDiscussion WHERE DiscussionId NOT IN (SELECT Id FROM "
                           "Discussion);"),
              "0");
    const std::string stored = store.column("SELECT DiscussionExternalId FROM ObjectDiscussion;");
    for (const std::string& id : answered) {
        // The commas around both texts make the match exact: in "k12,k3" a search for "k1" would
        // succeed, while ",k1," is not found in ",k12,k3,".
        EXPECT_NE(("," + stored + ",").find("," + id + ","), std::string::npos) << id << " was answered";
    }
}

}  // namespace
