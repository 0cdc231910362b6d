#pragma once
// A relational store of its own for a test: a temporary data directory with
// the store's folder "v6data/relData" (db_data_dir points at it while the
// fixture lives), the process-wide store forgotten at the end, and a command
// whose statements the test writes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "database/DataDirectory.h"
#include "database/GenericReader.h"
#include "database/GenericWriter.h"
#include "database/TokenKeywords.h"
#include "database/TokenStream.h"
#include "general/InternedStrings.h"
#include "relational/Command.h"
#include "relational/CommandFactory.h"
#include "relational/Serializers.h"
#include "relational/Query.h"
#include "relational/ResultTokeniser.h"
#include "relational/SQLiteDatabase.h"
#include "tests/support/DiscussionTexts.h"
#include "tests/support/TempDir.h"

namespace storetest {

using relationaldb::Query;
using discussiontext::AnswerElement;
using discussiontext::commandText;
using discussiontext::elementsOf;
using discussiontext::Value;

// Appends the first column of every row to the answer as it is (no token
// stream around it), so that a test chooses the answer's exact bytes; a
// failure is rendered as the base does, as one Error element. A refusal row
// (counted from 1) is refused with "row refused".
class RawTokeniser : public relationaldb::ResultTokeniser {
public:
    RawTokeniser(std::string& answer, int refusedRow) : ResultTokeniser(answer), refusedRow(refusedRow) {}
    void initTokeniser() override { ++inits; }
    void closeTokeniser() override {
        ++closes;
        ResultTokeniser::closeTokeniser();
    }
    Message tokenise(int count, char** values, char**) override {
        if (++rows == refusedRow) return Message("row refused", 55, 0);
        if (count > 0 && values[0] != nullptr) answer += values[0];
        return Message();
    }
    Message tokeniseError(const Message& failure) override {
        ResultTokeniser::initTokeniser();
        return ResultTokeniser::tokeniseError(failure);
    }

    int refusedRow;
    int rows = 0;
    int inits = 0;
    int closes = 0;
};

// A command whose run is the test's function; it counts its runs.
class ScriptedCommand : public relationaldb::Command {
public:
    using Body = std::function<Message(Query*)>;
    explicit ScriptedCommand(Body body, int refusedRow = 0) : body(std::move(body)), refusedRow(refusedRow) {}

    void toToken(GenericWriter&) const override {}
    Message executeSql(Query* query) const override {
        ++runs;
        return body(query);
    }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    std::unique_ptr<relationaldb::ResultTokeniser> createTokeniser(std::string& out) const override {
        auto made = std::make_unique<RawTokeniser>(out, refusedRow);
        tokeniser = made.get();
        return made;
    }

    Body body;
    int refusedRow;
    mutable int runs = 0;
    mutable RawTokeniser* tokeniser = nullptr;
};

// A command that runs one statement.
inline ScriptedCommand* selecting(const std::string& sql, int refusedRow = 0) {
    return new ScriptedCommand([sql](Query* query) { return query->executeSql(sql); }, refusedRow);
}

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        token_reset();
        relationaldb::SQLiteDatabase::dispose();
        data = dir.file("data");
        ::mkdir(data.c_str(), 0700);
        ::mkdir((data + "/v6data").c_str(), 0700);
        ::mkdir(relData().c_str(), 0700);
        savedDataDir = db_data_dir;
        db_data_dir = Str_Save_Ex(nullptr, data.c_str());
    }
    void TearDown() override {
        relationaldb::SQLiteDatabase::dispose();
        relationaldb::SQLiteDatabase::failRollbacksForTests(false);
        token_reset();
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = savedDataDir;
    }

    std::string relData() const { return data + "/v6data/relData"; }
    std::string storeFile() const { return relData() + "/store.rdb"; }

    // Runs the statement on a query of its own; its result.
    Message run(const std::string& sql) {
        std::unique_ptr<Query> query = relationaldb::QueryFactory::createQuery(selecting(sql));
        return query->executeSql(sql);
    }

    // The whole answer of a query, read in chunks of `size` as the file
    // packets read it; the first failure stops the reading.
    static std::string readAll(Query& query, int size, Message* failure = nullptr) {
        std::string answer;
        std::string chunk(static_cast<std::size_t>(size), '\0');
        for (;;) {
            int count = -1;
            Message result = query.fillBuffer(size, chunk.data(), &count);
            if (result.failure()) {
                if (failure) *failure = result;
                return answer;
            }
            answer.append(chunk.data(), static_cast<std::size_t>(count));
            if (count < size) return answer;
        }
    }

    // Makes the command of the text and reads its whole answer; empty with
    // the answer, or the failure of the factory or of the reading.
    static std::string runCommand(std::string text, std::string& answer) {
        std::unique_ptr<relationaldb::Command> command;
        Message made = relationaldb::CommandFactory::createCommandFromTokens(text, command);
        if (made.failure()) return made.getText();
        std::unique_ptr<Query> query = relationaldb::QueryFactory::createQuery(command.release());
        Message failure;
        answer = readAll(*query, 6144, &failure);
        return failure.failure() ? failure.getText() : std::string();
    }

    testsupport::TempDir dir;
    std::string data;
    char* savedDataDir = nullptr;
};

}  // namespace storetest
