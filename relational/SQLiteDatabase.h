#pragma once
// The relational store: one SQLite file, "store.rdb" in the folder
// "v6data/relData" of the data directory, and the process's one connection
// to it, used on the loop thread only.
//
// The store makes the file when it is missing, never its folders: the store
// works once an administrator has made "v6data/relData". The folder is the
// server's: no client file request reaches it (database/ProtectedPaths.h).
//
// Opening sets, in order: a busy time-out of BusyTimeoutMs (a store another
// process holds fails the statement with "database is locked" within it, so
// the loop never stalls longer), the exclusive locking mode (the server keeps
// SQLite's locks on the file once taken), the rollback journal kept as a file
// deleted at each commit, and full syncs: every commit is atomic and durable,
// and the journal of a crash is rolled back at the next open. A failed open
// or pragma closes the connection; the next use tries again.
//
// The handle lives until the server stops (dispose, after the connections
// have ended). A command that ends with the connection still inside a
// transaction closes it, which rolls the transaction back, so no partial
// write outlives its command.
#include "generic/Message.h"

#include <sqlite3.h>

#include <memory>
#include <string>

namespace relationaldb {

class Query;

class SQLiteDatabase {
public:
    static constexpr int BusyTimeoutMs = 250;

    // The store of db_data_dir, made (not opened) at the first call.
    static SQLiteDatabase* instance();
    // Closes the connection and forgets the instance: the next instance()
    // takes the path from db_data_dir again. At the server's stop; tests.
    static void dispose();

    explicit SQLiteDatabase(std::string path);
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // Success when open or opened now; else "SQLite DB Open Failed (%d)",
    // "database is locked" (a pragma met another process's lock) or
    // "Database Pragma Failed" (802, facility 0) with the connection closed.
    Message openDb();
    // The open connection; raises the failure of openDb.
    sqlite3* getDb();
    // The query's executeSql of the statement.
    Message executeSql(Query& query, const std::string& sql);
    // Creates the schema (relational/StoreSchema.h) and its version row in
    // one transaction: a failure leaves the store as it was.
    Message createSchema(Query& query, const std::string& version);

    // BEGIN, END and ROLLBACK: true, or raise "Begin Transaction Failed",
    // "End Transaction Failed" or "Rollback Transaction Failed" (802, 0).
    bool beginTransaction();
    bool endTransaction();
    bool rollbackTransaction();
    // Closes the connection when it is inside a transaction (rolling it
    // back); the next use opens it again.
    void closeIfInTransaction();
    bool isOpen() const { return db != nullptr; }
    const std::string& getPath() const { return path; }

    // Makes every rollback fail without running, so that a test can see
    // what a failed rollback leaves. For tests.
    static void failRollbacksForTests(bool fail);

private:
    void close();

    sqlite3* db = nullptr;
    std::string path;
    static std::unique_ptr<SQLiteDatabase> singleton;
};

}  // namespace relationaldb
