// The query base: running the command once and handing out its answer.
#include "relational/Query.h"

#include "relational/SQLiteQuery.h"

#include <algorithm>
#include <cstring>

namespace relationaldb {

// Runs a command at most once between resets and hands out its answer in pieces. The first
// fillBuffer executes the command, whose rows pass through the tokeniser into resultText; later
// calls only move readPosition forward. A failure is rendered into the same text, so the reader
// receives it by the same path.
Query::Transaction::~Transaction() = default;

Query::Query(Command* made) : command(made) {
    if (command) tokeniser = command->createTokeniser(resultText);
}

Query::~Query() = default;

Message Query::executeCommand() {
    // Success is returned here even after a failed run, so fillBuffer renders a failure once and
    // afterwards just copies on.
    if (executed) return Message();
    Message result;
    try {
        result = command->executeSql(this);
    } catch (const Message& raised) {
        result = raised;
    }
    executed = true;
    return result;
}

Message Query::fillBuffer(int size, char* buffer, int* count) {
    Message result = executeCommand();
    if (result.success()) return copyToBuffer(size, buffer, count);
    return fillBufferWithError(size, buffer, count, result);
}

Message Query::copyToBuffer(int size, char* buffer, int* count) {
    *count = 0;
    if (drained || size <= 0) return Message();
    const std::size_t position = static_cast<std::size_t>(readPosition);
    // For a 10-byte answer and a size of 4, successive calls copy 4, 4 and 2 bytes, and the third
    // marks the query drained.
    const std::size_t n = std::min(static_cast<std::size_t>(size), resultText.size() - position);
    std::memcpy(buffer, resultText.data() + position, n);
    *count = static_cast<int>(n);
    readPosition += static_cast<int>(n);
    // An empty answer meets this on the first call, as 0 equals 0.
    if (static_cast<std::size_t>(readPosition) == resultText.size()) {
        // The last byte is out: the text goes at once.
        std::string().swap(resultText);
        readPosition = 0;
        drained = true;
    }
    return Message();
}

Message Query::fillBufferWithError(int size, char* buffer, int* count, const Message& failure) {
    *count = 0;
    Message result;
    if (tokeniser) {
        // The command may have failed before its tokeniser was started, and tokeniseError needs a
        // writer.
        tokeniser->initTokeniser();
        result = tokeniser->tokeniseError(failure);
        // Closing completes the writer's output, so it has to precede the copy.
        tokeniser->closeTokeniser();
    }
    if (result.success()) return copyToBuffer(size, buffer, count);
    return result;
}

void Query::reset() {
    readPosition = 0;
    drained = false;
    executed = false;
    resultText.clear();
}

Message StoredProcedureQuery::executeCommand() {
    if (executed) return Message();
    Message result = command->executeSproc(this);
    executed = true;
    return result;
}

std::unique_ptr<Query> QueryFactory::createQuery(Command* command) {
    return std::make_unique<SQLiteQuery>(*SQLiteDatabase::instance(), command);
}

std::unique_ptr<TolvadProtocol::QueryResult> QueryFactory::createQueryResult(Command* command) {
    return createQuery(command);
}

}  // namespace relationaldb
