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
#include "tests/support/TempDir.h"

namespace storetest {

using relationaldb::Query;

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

// One named value of a command's token form: a text or an integer.
struct Value {
    const char* name;
    std::variant<std::string, int> value;
};

// The token text of a command element with its values in order.
inline std::string commandText(const char* keyword, const std::vector<Value>& values) {
    std::string text;
    GenericWriter::AutoPtr writer = GenericWriter::createTokenWriter(text);
    {
        auto element = writer->write(keyword);
        for (const Value& v : values) {
            if (const int* number = std::get_if<int>(&v.value)) {
                writer->writeInteger(v.name, *number);
            } else {
                writer->writeString(v.name, std::get<std::string>(v.value));
            }
        }
    }
    writer.reset();
    return text;
}

// A CreateDiscussion about object 17 of the module.
inline std::string create(const std::string& externalId, const std::string& text = "first comment",
                          const std::string& module = "m1", const std::string& summary = "",
                          const std::string& uri = "doors://h/?a=1&amp;b=2") {
    return commandText(T_CreateDiscussion,
                       {{T_Uri, uri},
                        {T_ModuleIndex, module},
                        {T_AbsNo, 17},
                        {T_DiscussionExternalId, externalId},
                        {T_CommentExternalId, "c-" + externalId},
                        {T_ObjectTimestamp, 100},
                        {T_Summary, summary},
                        {T_UserId, "u1"},
                        {T_UserName, "alice"},
                        {T_FullName, "Alice A"},
                        {T_Text, text},
                        {T_BaselineIndex, "v1"},
                        {T_WasCurrent, 1}});
}
// The values of an AddComment, by default a valid reply to "d1" of "m1".
struct NewComment {
    std::string externalId = "d1";
    int discussionId = 0;
    int sequence = -1;
    int objectTimestamp = 100;
    std::string baseline = "v1";
    int leaveOpen = 1;
    int toOpen = 1;
    std::string module = "m1";
    std::string text = "a reply";
};
inline std::string add(const NewComment& c) {
    return commandText(T_AddComment, {{T_Uri, "doors://h"},
                                      {T_ModuleIndex, c.module},
                                      {T_AbsNo, 17},
                                      {T_DiscussionId, c.discussionId},
                                      {T_DiscussionExternalId, c.externalId},
                                      {T_CommentExternalId, "reply"},
                                      {T_ObjectTimestamp, c.objectTimestamp},
                                      {T_UserId, "u2"},
                                      {T_UserName, "bob"},
                                      {T_FullName, "Bob B"},
                                      {T_Text, c.text},
                                      {T_BaselineIndex, c.baseline},
                                      {T_WasCurrent, 0},
                                      {T_LeaveDiscussionOpen, c.leaveOpen},
                                      {T_ToOpenDiscussion, c.toOpen},
                                      {T_SequenceNumber, c.sequence}});
}

// The elements of an answer: each element's name with its row map.
struct AnswerElement {
    std::string name;
    relationaldb::RowMap row;
};

// The answer's elements, read with the serializers' loads ("Comment",
// "Discussion", "FilteredDiscussion", "Error"), over every token stream
// the answer holds.
inline std::vector<AnswerElement> elementsOf(const std::string& answer) {
    std::vector<AnswerElement> elements;
    std::string::size_type start = 0;
    while (start < answer.size()) {
        std::string::size_type next = answer.find("TXTDATA ", start + 1);
        std::string stream = answer.substr(start, next == std::string::npos ? std::string::npos : next - start);
        GenericReader::AutoPtr reader = GenericReader::createTokenReader(stream);
        for (;;) {
            AnswerElement element;
            if (reader->is(T_Comment)) {
                element.name = T_Comment;
                discussion::CommentSerializer::load(reader, element.row);
            } else if (reader->is(T_Discussion)) {
                element.name = T_Discussion;
                discussion::DiscussionSerializer::load(reader, element.row);
            } else if (reader->is(T_FilteredDiscussion)) {
                element.name = T_FilteredDiscussion;
                discussion::FilteredDiscussionSerializer::load(reader, element.row);
            } else if (reader->is(T_Error)) {
                element.name = T_Error;
                relationaldb::ErrorSerializer::load(reader, element.row);
            } else {
                break;
            }
            elements.push_back(std::move(element));
        }
        if (next == std::string::npos) break;
        start = next;
    }
    return elements;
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
