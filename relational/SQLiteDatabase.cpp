// The store's connection: opening, transactions and the schema.
#include "relational/SQLiteDatabase.h"

#include "database/DataDirectory.h"
#include "database/DatabaseFileNames.h"
#include "general/Buffer.h"
#include "general/Logger.h"
#include "relational/Command.h"
#include "relational/Query.h"
#include "relational/RelationalMessages.h"
#include "relational/StoreSchema.h"

namespace relationaldb {

std::unique_ptr<SQLiteDatabase> SQLiteDatabase::singleton;

namespace {

bool rollbacksFail = false;

// After the locking mode: journal and sync settings that make every commit
// atomic and durable.
const char* const openPragmas[] = {
    "PRAGMA locking_mode=EXCLUSIVE;",
    "PRAGMA journal_mode=DELETE;",
    "PRAGMA synchronous=FULL;",
};

[[noreturn]] void raise(const char* text) { throw Message(text, StoreFailure, 0); }

// SQLite's own error text is dropped here; the transaction methods raise a fixed text for their
// step instead.
bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace

SQLiteDatabase* SQLiteDatabase::instance() {
    if (!singleton) {
        std::string path = db_data_dir != nullptr ? db_data_dir : "";
        // With db_data_dir "/srv/data" the parts join to "/srv/data/v6data/relData/store.rdb"; a
        // null one leaves a path that starts at "/v6data".
        path += std::string("/") + DB_v6data_file + "/" + DB_relational_store_dir + "/" + DB_relational_store_file;
        singleton = std::make_unique<SQLiteDatabase>(path);
    }
    return singleton.get();
}

void SQLiteDatabase::dispose() { singleton.reset(); }

void SQLiteDatabase::failRollbacksForTests(bool fail) { rollbacksFail = fail; }

SQLiteDatabase::SQLiteDatabase(std::string storePath) : path(std::move(storePath)) {}

SQLiteDatabase::~SQLiteDatabase() { close(); }

void SQLiteDatabase::close() {
    if (db != nullptr) sqlite3_close_v2(db);
    db = nullptr;
}

Message SQLiteDatabase::openDb() {
    if (db != nullptr) return Message();
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (opened != SQLITE_OK) {
        // sqlite3_open_v2 usually hands back a handle even when it fails, and that handle has to
        // be closed too.
        close();
        std::string text;
        StringSprl(text, Error_DbOpenFailed__d_Mess_EN_PRIVATE, opened);
        return Message(text, StoreFailure, 0);
    }
    sqlite3_busy_timeout(db, BusyTimeoutMs);
    for (const char* pragma : openPragmas) {
        const int code = sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
        if (code == SQLITE_OK) continue;
        // Setting the journal reads the file: a store another process holds
        // is reported as such, like any statement that meets its lock.
        Message failure = code == SQLITE_BUSY ? Message(sqlite3_errstr(code), StoreFailure, 0)
                                              : Message(Error_DbPragmaFailed_Mess_EN_PRIVATE, StoreFailure, 0);
        close();
        return failure;
    }
    return Message();
}

sqlite3* SQLiteDatabase::getDb() {
    if (db == nullptr) {
        Message opened = openDb();
        if (opened.failure()) throw opened;
    }
    return db;
}

Message SQLiteDatabase::executeSql(Query& query, const std::string& sql) { return query.executeSql(sql); }

bool SQLiteDatabase::beginTransaction() {
    if (!run(getDb(), "BEGIN TRANSACTION;")) raise(Error_BeginTransactionFailed_Mess_EN_PRIVATE);
    return true;
}

bool SQLiteDatabase::endTransaction() {
    if (!run(getDb(), "END TRANSACTION;")) raise(Error_EndTransactionFailed_Mess_EN_PRIVATE);
    return true;
}

bool SQLiteDatabase::rollbackTransaction() {
    // The test flag is looked at first, so no ROLLBACK runs, SQLite stays inside the transaction
    // and closeIfInTransaction still finds it open.
    if (rollbacksFail || !run(getDb(), "ROLLBACK TRANSACTION;")) raise(Error_RollbackTransactionFailed_Mess_EN_PRIVATE);
    return true;
}

void SQLiteDatabase::closeIfInTransaction() {
    // Autocommit is off, and the call gives 0, from a BEGIN until the transaction is ended or
    // rolled back.
    if (db == nullptr || sqlite3_get_autocommit(db) != 0) return;
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", Log_OpenTransactionClosed_Mess_EN_PRIVATE);
    close();
}

Message SQLiteDatabase::createSchema(Query& query, const std::string& version) {
    std::unique_ptr<Query::Transaction> transaction = query.beginTransaction();
    for (const char* statement : schemaStatements) {
        Message result = executeSql(query, statement);
        // Returning here destroys the uncommitted transaction, whose destructor rolls back the
        // statements run so far.
        if (result.failure()) return result;
    }
    std::string insert = configSql1;
    // configSql1 has to contain "%s": without it find gives npos and replace throws
    // std::out_of_range.
    insert.replace(insert.find("%s"), 2, Command::safeSql(version));
    if (insert.size() > ConfigInsertMaxLength) insert.resize(ConfigInsertMaxLength);
    Message result = executeSql(query, insert);
    if (result.success()) transaction->commitTransaction();
    return result;
}

}  // namespace relationaldb
