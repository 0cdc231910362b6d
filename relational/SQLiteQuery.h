#pragma once
// The query the server makes: a command's statements run on the store
// (relational/SQLiteDatabase.h) as plain SQL through sqlite3_exec, rows
// handed to the command's tokeniser one at a time.
//
// A row the tokeniser refuses stops its statement: rows after it are not
// fed, what was written for earlier rows stays, and the refusal is the
// statement's result. So does an answer text past MaxAnswerBytes (801/7).
// SQLite's own failures come back with SQLite's text, number 0, facility 0.
#include "relational/Query.h"
#include "relational/SQLiteDatabase.h"

namespace relationaldb {

class SQLiteQuery : public Query {
public:
    // BEGIN at construction; deleting it without a commit rolls back. The
    // destructor never throws: a failed ROLLBACK is logged (the command's
    // end then closes the connection, which rolls back).
    class SQLiteTransaction : public Query::Transaction {
    public:
        explicit SQLiteTransaction(SQLiteDatabase& database);
        ~SQLiteTransaction() override;
        // END; a second commit only reports the failed assertion. A failed
        // END raises and leaves the transaction to be rolled back.
        void commitTransaction() override;

    private:
        SQLiteDatabase& database;
        bool inTransaction = true;
    };

    SQLiteQuery(SQLiteDatabase& database, Command* command);
    ~SQLiteQuery() override;

    std::unique_ptr<Transaction> beginTransaction() override;
    Message executeSql(const std::string& sql) override;
    // rowId: the new row's id cut to its low 32 bits; left as it was when
    // the insert fails.
    Message executeInsertSql(const std::string& sql, int& rowId) override;
    // As executeInsertSql for one row inserted; none: rowId -1 and "Insert
    // failed due to stale data"; more: "More than one row inserted - ERROR".
    Message executeConditionalInsertSql(const std::string& sql, int& rowId) override;
    // The base's, then the connection is closed when the command left it
    // inside a transaction.
    Message executeCommand() override;

    // The row callback of sqlite3_exec: 0 goes on, 1 stops the statement.
    static int callback(void* context, int count, char** values, char** names);

private:
    // SQLite's result as a Message: success, or its error text (freed here),
    // or the text of the result code when it gave none.
    static Message resultOf(int code, char* errorText);

    SQLiteDatabase& database;
    Message callbackResult;
};

}  // namespace relationaldb
