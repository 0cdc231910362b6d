// The store over a real SQLite file: opening, statements and their row
// callback, inserts, transactions and what a failure leaves, the answer's
// bound, and a command that runs once.
#include "relational/SQLiteQuery.h"

#include "database/GenericReader.h"
#include "relational/Serializers.h"
#include "relational/StoreSchema.h"
#include "tests/relational/StoreFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

using namespace relationaldb;
using storetest::ScriptedCommand;
using storetest::selecting;

// The helpers here read answers through RawTokeniser, which puts no token stream around the rows,
// so a plain answer is the bytes of the first column and a failed one is an Error element. The
// store opens on first use, not in SetUp, which lets a test change the folder before any statement
// runs.
class SQLiteStore : public storetest::StoreFixture {
protected:
    // The first column of the first row, read with a connection of its own.
    std::string scalar(const std::string& sql) {
        // RawTokeniser joins the first column of all rows without a separator, so the statement
        // should give one row. A failed statement comes back as the text of an Error element,
        // which then fails the caller's comparison.
        std::unique_ptr<Query> query = QueryFactory::createQuery(selecting(sql));
        return readAll(*query, 6144);
    }
    // The Error element of an answer.
    static RowMap errorOf(std::string answer) {
        RowMap row;
        GenericReader::AutoPtr reader = GenericReader::createTokenReader(answer);
        ErrorSerializer::load(reader, row);
        return row;
    }
};

TEST_F(SQLiteStore, WithoutItsFolderTheStoreFailsToOpenAndMakesNoFileUntilTheFolderIsMade) {
    // rmdir removes an empty directory and no other, so this also proves that SetUp left no store
    // file there.
    ASSERT_EQ(::rmdir(relData().c_str()), 0);
    SQLiteDatabase* store = SQLiteDatabase::instance();
    Message opened = store->openDb();
    // 14 is SQLite's SQLITE_CANTOPEN: the file cannot be created because its parent folder is
    // missing.
    EXPECT_EQ(opened.getText(), "SQLite DB Open Failed (14)\n");
    EXPECT_EQ(opened.getEntryErrorNum(-1), 802);
    EXPECT_EQ(opened.getEntryFacilityCode(-1), 0);
    EXPECT_FALSE(store->isOpen());

    // Through a command the failure becomes its answer's Error element.
    std::unique_ptr<Query> query = QueryFactory::createQuery(selecting("SELECT 1;"));
    RowMap error = errorOf(readAll(*query, 6144));
    EXPECT_EQ(error[COMMAND_ERRORSTRING], "SQLite DB Open Failed (14)\n");
    EXPECT_EQ(error[COMMAND_ERRORCODE], "802");
    EXPECT_NE(::access(storeFile().c_str(), F_OK), 0) << "no file is made";

    ASSERT_EQ(::mkdir(relData().c_str(), 0700), 0);
    // The store is not disposed in between, so this also shows that the same instance does not
    // remember its failed open.
    EXPECT_EQ(scalar("SELECT 'open';"), "open") << "the next use opens the store";
    EXPECT_EQ(::access(storeFile().c_str(), F_OK), 0);
}

TEST_F(SQLiteStore, ARowTheTokeniserRefusesStopsItsStatementAndTheNextStatementStartsClean) {
    // The query takes the command over. The plain pointer is kept to look at the tokeniser's
    // counters and is valid only while the query lives.
    auto* command = selecting("", 3);
    std::unique_ptr<Query> query = QueryFactory::createQuery(command);
    // Five rows are on offer, so stopping at the third differs from simply running out of rows.
    const char* fiveRows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 5) SELECT i FROM n;";
    Message result = query->executeSql(fiveRows);
    EXPECT_EQ(result.getText(), "row refused\n");
    // The tokeniser counts a row before it compares: rows 1 and 2 are appended, row 3 raises the
    // count to 3 and is refused.
    EXPECT_EQ(command->tokeniser->rows, 3) << "no row after the refused one is fed";
    EXPECT_EQ(command->tokeniser->inits, 1);
    EXPECT_EQ(command->tokeniser->closes, 1);

    EXPECT_TRUE(query->executeSql("SELECT 1 WHERE 0;").success()) << "the refusal was not kept";
    EXPECT_EQ(command->tokeniser->inits, 2) << "a statement without rows still opens and closes the tokeniser";
    EXPECT_EQ(command->tokeniser->closes, 2);
    // The command's own statement is empty, so this read adds nothing to the "1" and "2" of the
    // first statement.
    EXPECT_EQ(readAll(*query, 6144), "12") << "what earlier rows wrote stays";

    Message failed = query->executeSql("SELECT * FROM Missing;");
    EXPECT_EQ(failed.getText(), "no such table: Missing\n");
    // An error of a statement carries the number 0, unlike the 802 of a failed open.
    EXPECT_EQ(failed.getEntryErrorNum(-1), 0);
}

TEST_F(SQLiteStore, InsertsGiveTheirRowIdsCutTo32BitsAndConditionalInsertsInsertExactlyOne) {
    // An INTEGER PRIMARY KEY is SQLite's row id itself, so a case that names Id chooses the row id
    // that comes back.
    ASSERT_TRUE(run("CREATE TABLE t (Id INTEGER PRIMARY KEY, x INTEGER);").success());
    std::unique_ptr<Query> query = QueryFactory::createQuery(selecting(""));
    struct Case {
        const char* sql;
        bool conditional;
        const char* failure;  // null: success
        int rowId;            // after the call, starting from 99
    };
    // 2147483648 is 2^31 and wraps to the lowest int, spelled as a subtraction because its
    // positive literal does not fit an int. 4294967303 is 2^32 + 7, so 7 remains. The first case
    // must stay first: SQLite's next free id is 1 only while the table is empty.
    const Case cases[] = {
        {"INSERT INTO t (x) VALUES (1);", false, nullptr, 1},
        {"INSERT INTO t (Id, x) VALUES (2147483648, 1);", false, nullptr, -2147483647 - 1},
        {"INSERT INTO t (Id, x) VALUES (4294967303, 1);", false, nullptr, 7},
        {"INSERT INTO Missing VALUES (1);", false, "no such table: Missing\n", 99},
        {"INSERT INTO t (Id, x) SELECT 10, 1 WHERE 0;", true, "Insert failed due to stale data\n", -1},
        {"INSERT INTO t (Id, x) SELECT 11, 1;", true, nullptr, 11},
        {"INSERT INTO t (Id, x) SELECT 12, 1 UNION ALL SELECT 13, 1;", true, "More than one row inserted - ERROR\n", 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // 99 is an id that no case produces, so a 99 afterwards means the call left the variable
        // alone, while a conditional insert without a row sets -1.
        int rowId = 99;
        Message result = c.conditional ? query->executeConditionalInsertSql(c.sql, rowId)
                                       : query->executeInsertSql(c.sql, rowId);
        EXPECT_EQ(result.success(), c.failure == nullptr);
        if (c.failure != nullptr) {
            EXPECT_EQ(result.getText(), c.failure);
        }
        EXPECT_EQ(rowId, c.rowId);
    }
}

// A command that writes one row in a transaction and then does what `end`
// says: commit, or fail without a commit.
ScriptedCommand* writingRow(bool commit) {
    // A return before the commit destroys the transaction uncommitted, which rolls it back. The
    // returned Message is built before that happens, so the command's own failure stays the answer
    // even when the rollback fails too.
    return new ScriptedCommand([commit](Query* query) {
        std::unique_ptr<Query::Transaction> transaction = query->beginTransaction();
        int rowId = 0;
        Message inserted = query->executeInsertSql("INSERT INTO t (x) VALUES (1);", rowId);
        if (inserted.failure()) return inserted;
        if (!commit) return Message("the command failed", 1, 0);
        // No result of the commit is looked at here, yet a failed end must still become the
        // command's answer; the next test checks that.
        transaction->commitTransaction();
        return Message();
    });
}

TEST_F(SQLiteStore, AFailedEndLeavesNothingWrittenAndIsTheCommandsAnswer) {
    ASSERT_TRUE(run("CREATE TABLE t (Id INTEGER PRIMARY KEY, x INTEGER);").success());
    // A commit hook that returns non-zero makes SQLite turn the COMMIT into a rollback. The CREATE
    // TABLE above has already opened the store, so getDb has a connection to hang the hook on.
    sqlite3_commit_hook(SQLiteDatabase::instance()->getDb(), [](void*) { return 1; }, nullptr);
    testing::internal::CaptureStderr();
    std::unique_ptr<Query> query = QueryFactory::createQuery(writingRow(true));
    RowMap error = errorOf(readAll(*query, 6144));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error[COMMAND_ERRORSTRING], "End Transaction Failed\n");
    EXPECT_EQ(error[COMMAND_ERRORCODE], "802");
    // The hook belongs to the connection, not to one statement, and would refuse later commits as
    // well.
    sqlite3_commit_hook(SQLiteDatabase::instance()->getDb(), nullptr, nullptr);
    EXPECT_EQ(scalar("SELECT count(*) FROM t;"), "0");
}

TEST_F(SQLiteStore, AFailedRollbackClosesTheStoreSoThatNoPartialWriteOutlivesItsCommand) {
    ASSERT_TRUE(run("CREATE TABLE t (Id INTEGER PRIMARY KEY, x INTEGER);").success());
    // The switch is process-wide; TearDown clears it too, in case the test ends early.
    SQLiteDatabase::failRollbacksForTests(true);
    testing::internal::CaptureStderr();
    std::unique_ptr<Query> query = QueryFactory::createQuery(writingRow(false));
    RowMap error = errorOf(readAll(*query, 6144));
    const std::string log = testing::internal::GetCapturedStderr();
    // The command's failure is the answer, and the failed rollback shows in the log alone.
    EXPECT_EQ(error[COMMAND_ERRORSTRING], "the command failed\n");
    EXPECT_NE(log.find("Rollback Transaction Failed"), std::string::npos) << log;
    EXPECT_FALSE(SQLiteDatabase::instance()->isOpen()) << "closed, which rolls back";
    SQLiteDatabase::failRollbacksForTests(false);
    // This read opens the closed store again and finds that the inserted row is gone.
    EXPECT_EQ(scalar("SELECT count(*) FROM t;"), "0");

    // A committed write stays; committing twice only reports.
    std::unique_ptr<Query> writer = QueryFactory::createQuery(writingRow(true));
    EXPECT_EQ(readAll(*writer, 6144), "");
    EXPECT_EQ(scalar("SELECT count(*) FROM t;"), "1");
    testing::internal::CaptureStderr();
    {
        // The transaction is used directly, without a command. Its scope ends before the captured
        // text is read, so whatever its destructor logs is included.
        SQLiteQuery::SQLiteTransaction transaction(*SQLiteDatabase::instance());
        transaction.commitTransaction();
        transaction.commitTransaction();
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ASSERTION FAILED"), std::string::npos);
    EXPECT_TRUE(SQLiteDatabase::instance()->isOpen());
}

// 700 times 100,000 is 70,000,000 bytes and 64 MiB is 67,108,864, so the 672nd row is the first to
// pass the bound. In SQLite's printf the precision of %c repeats the character.
TEST_F(SQLiteStore, AnAnswerPastItsBoundStopsWithOneErrorElement) {
    // 700 rows of 100,000 bytes: past 64 MiB.
    std::unique_ptr<Query> query = QueryFactory::createQuery(selecting(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 700) "
        "SELECT printf('%.*c', 100000, 'x') FROM n;"));
    std::string answer = readAll(*query, 1 << 20);
    // One row alone has 100,000 bytes, so a size below 1000 shows that the rows collected before
    // the failure were dropped.
    EXPECT_LT(answer.size(), 1000u);
    RowMap error = errorOf(answer);
    EXPECT_EQ(error[COMMAND_ERRORSTRING], "The result of the command is too large\n");
    EXPECT_EQ(error[COMMAND_ERRORCODE], "7");
}

TEST_F(SQLiteStore, ACommandThatRaisesRunsOnceWhileItsErrorIsReadInChunks) {
    // 7000 bytes do not fit one chunk of 6144, so the Error element needs a second fillBuffer
    // call, the point where a command could wrongly run again.
    const std::string longText(7000, 'e');
    // The return type is spelled out because the body has no return statement; a lambda deduced as
    // void would not convert to ScriptedCommand::Body.
    auto* command = new ScriptedCommand([&](Query* query) -> Message {
        query->executeSql("SELECT 1;");
        throw Message(longText, 3, 0);
    });
    std::unique_ptr<Query> query = QueryFactory::createQuery(command);
    std::string answer = readAll(*query, 6144);
    EXPECT_GT(answer.size(), 7000u) << "two chunks";
    EXPECT_EQ(command->runs, 1) << "the read after the failure does not run the command again";
    EXPECT_EQ(errorOf(answer)[COMMAND_ERRORSTRING], longText + "\n");

    // After the last byte every read gives nothing.
    char chunk[16];
    // Starting from -1 tells a count that was set to 0 from one that was never written.
    int count = -1;
    EXPECT_TRUE(query->fillBuffer(sizeof chunk, chunk, &count).success());
    EXPECT_EQ(count, 0);
    EXPECT_EQ(command->runs, 1);
}

}  // namespace
