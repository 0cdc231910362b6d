#pragma once
// A query: one execution of a relational command, whose answer text a
// client reads like a file through a query handle (the handle owns the
// query and deletes it when it is closed).
//
// The command runs once, at the first fillBuffer (the open of the query
// handle), and renders its whole answer text then; every later fillBuffer
// only copies the next bytes. A command runs at most once per query, also
// when it failed by raising: no later read runs a writing command again.
//
// A command's failure travels inside the answer: the tokeniser replaces the
// answer with one Error element, and the open or read reply succeeds with it
// as data. Only a failure that cannot be rendered (a command whose tokeniser
// writes no elements, such as the store initialisation) makes the reply a
// failure.
#include "database/RelationalQueries.h"
#include "generic/Message.h"
#include "relational/Command.h"
#include "relational/ResultTokeniser.h"

#include <cstddef>
#include <memory>
#include <string>

namespace relationaldb {

// The longest answer text a command may render. Past it the running
// statement stops with 801/7 "The result of the command is too large",
// which becomes the answer's Error element: the whole answer is held in
// memory until it has been read out.
constexpr std::size_t MaxAnswerBytes = 64u * 1024u * 1024u;

class Query : public TolvadProtocol::QueryResult {
public:
    // A transaction scope of a writing command: deleting it without a
    // commit rolls the store back.
    class Transaction {
    public:
        virtual ~Transaction();
        virtual void commitTransaction() = 0;
    };

    // Takes the command over and makes its tokeniser over the answer text.
    explicit Query(Command* command);
    // Deletes the tokeniser (completing its writer into the answer text),
    // then the command, then the answer text.
    ~Query() override;
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Begins a transaction (raises the failure Message when it cannot).
    virtual std::unique_ptr<Transaction> beginTransaction() = 0;
    // Runs a statement whose rows go through the tokeniser.
    virtual Message executeSql(const std::string& sql) = 0;
    // Runs an insert; rowId receives the new row's id.
    virtual Message executeInsertSql(const std::string& sql, int& rowId) = 0;
    // Runs an insert that inserts one row while its conditions hold: none
    // gives rowId -1 and "Insert failed due to stale data".
    virtual Message executeConditionalInsertSql(const std::string& sql, int& rowId) = 0;
    // Runs the command unless it has run; a failure it raises is the result.
    virtual Message executeCommand();

    // Runs the command when it has not run, then copies the next at most
    // `size` bytes of the answer (the failure rendered, when it failed).
    Message fillBuffer(int size, char* buffer, int* count) override;
    // Copies the next at most `size` bytes; the call that reaches the end
    // releases the text and marks the query drained (later calls copy 0).
    Message copyToBuffer(int size, char* buffer, int* count);
    // Renders the failure into the answer, then copies.
    Message fillBufferWithError(int size, char* buffer, int* count, const Message& failure);
    // Back to before the run: the command can run and be read again.
    void reset();

protected:
    std::string resultText;
    int readPosition = 0;
    bool drained = false;
    bool executed = false;
    std::unique_ptr<Command> command;
    std::unique_ptr<ResultTokeniser> tokeniser;
};

// A query that runs its command as a stored procedure. Its statement
// operations stay abstract: the server never makes one.
class StoredProcedureQuery : public Query {
public:
    using Query::Query;
    Message executeCommand() override;
};

class QueryFactory {
public:
    // A query over the process-wide store (relational/SQLiteDatabase.h);
    // it takes the command over.
    static std::unique_ptr<Query> createQuery(Command* command);
    // The same, as the file layer's query maker (setQueryMaker) has it.
    static std::unique_ptr<TolvadProtocol::QueryResult> createQueryResult(Command* command);
};

}  // namespace relationaldb
