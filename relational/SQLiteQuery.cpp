// Running a command's statements on the store.
#include "relational/SQLiteQuery.h"

#include "general/Assertions.h"
#include "general/Logger.h"
#include "relational/RelationalMessages.h"

#include <cstdint>

namespace relationaldb {

// ---- transactions ----

SQLiteQuery::SQLiteTransaction::SQLiteTransaction(SQLiteDatabase& db) : database(db) { database.beginTransaction(); }

// Destructors are noexcept by default, so a Message leaving this one would end the process; hence
// the catch around the rollback.
SQLiteQuery::SQLiteTransaction::~SQLiteTransaction() {
    if (!inTransaction) return;
    try {
        database.rollbackTransaction();
    } catch (const Message&) {
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", Log_RollbackFailed_Mess_EN_PRIVATE);
    }
}

void SQLiteQuery::SQLiteTransaction::commitTransaction() {
    if (!inTransaction) {
        zek_assert_fn(Assert_InTransaction_Mess_EN_PRIVATE, __FILE__, __LINE__);
        return;
    }
    // The flag is cleared after END has worked: if endTransaction throws, it stays true and the
    // destructor still tries a ROLLBACK.
    database.endTransaction();
    inTransaction = false;
}

// ---- statements ----

SQLiteQuery::SQLiteQuery(SQLiteDatabase& db, Command* command) : Query(command), database(db) {}

SQLiteQuery::~SQLiteQuery() = default;

std::unique_ptr<Query::Transaction> SQLiteQuery::beginTransaction() {
    return std::make_unique<SQLiteTransaction>(database);
}

Message SQLiteQuery::resultOf(int code, char* errorText) {
    if (errorText != nullptr) {
        Message failure(errorText, 0, 0);
        // sqlite3_exec allocates the text and leaves freeing it to its caller; it is released once
        // the Message has been built from it.
        sqlite3_free(errorText);
        return failure;
    }
    if (code != SQLITE_OK) return Message(sqlite3_errstr(code), 0, 0);
    return Message();
}

int SQLiteQuery::callback(void* context, int count, char** values, char** names) {
    auto* query = static_cast<SQLiteQuery*>(context);
    if (!query->tokeniser) return 0;
    // The size is tested before this row is written, so one row may carry the text past the limit
    // and the next one is refused. With a limit of 100 and 90 bytes present, a row of 40 is
    // accepted (130), and a further row stops the statement.
    if (query->resultText.size() > MaxAnswerBytes) {
        query->callbackResult = FacilityMessage<CommandFacility>(Error_ResultTooLarge_Mess_EN_PRIVATE, ResultTooLarge);
    } else {
        query->callbackResult = query->tokeniser->tokenise(count, values, names);
    }
    // Non-zero makes sqlite3_exec stop and return SQLITE_ABORT, the code executeSql looks for.
    return query->callbackResult.success() ? 0 : 1;
}

Message SQLiteQuery::executeSql(const std::string& sql) {
    // Fetched before the writer is made, so a failed open throws before a token stream has been
    // begun.
    sqlite3* db = database.getDb();
    if (tokeniser) tokeniser->initTokeniser();
    char* errorText = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), callback, this, &errorText);
    Message result = resultOf(code, errorText);
    if (code == SQLITE_ABORT && callbackResult.failure()) {
        // The callback stopped the statement: its refusal is the result.
        result = callbackResult;
        // Cleared so that a later statement of this query, aborted for another reason, does not
        // return this old refusal.
        callbackResult = Message();
    }
    if (tokeniser) tokeniser->closeTokeniser();
    return result;
}

Message SQLiteQuery::executeInsertSql(const std::string& sql, int& rowId) {
    sqlite3* db = database.getDb();
    char* errorText = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &errorText);
    Message result = resultOf(code, errorText);
    // Row ids are 64-bit in SQLite: 4294967301 (2^32 + 5) becomes 5. The id belongs to the
    // connection's latest insert, so it is read before another statement can run.
    if (result.success()) rowId = static_cast<int>(static_cast<uint32_t>(sqlite3_last_insert_rowid(db)));
    return result;
}

Message SQLiteQuery::executeConditionalInsertSql(const std::string& sql, int& rowId) {
    sqlite3* db = database.getDb();
    char* errorText = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &errorText);
    Message result = resultOf(code, errorText);
    if (result.failure()) return result;
    // An INSERT whose SELECT yields no row succeeds in SQLite, so the number of changed rows is
    // what tells stale data from a real insert.
    const int inserted = sqlite3_changes(db);
    if (inserted == 0) {
        rowId = -1;
        return Message(Error_InsertStaleData_Mess_EN_PRIVATE, 0, 0);
    }
    // The rows are already in the table and rowId is untouched; undoing them takes a rollback of
    // the caller's transaction.
    if (inserted > 1) return Message(Error_MoreThanOneRowInserted_Mess_EN_PRIVATE, 0, 0);
    rowId = static_cast<int>(static_cast<uint32_t>(sqlite3_last_insert_rowid(db)));
    return Message();
}

Message SQLiteQuery::executeCommand() {
    Message result = Query::executeCommand();
    // If a ROLLBACK failed, SQLite is still inside the transaction and would refuse the next
    // command's BEGIN; closing gives that command a fresh connection.
    database.closeIfInTransaction();
    return result;
}

}  // namespace relationaldb
