#pragma once
// The query commands: "Discussion" lists discussions with the object each is
// about, "Comment" comments with their discussion's object, and
// "DiscussionFilter" the object number and external id of each matching
// discussion. Each is one SELECT over a fixed join, "WHERE " and its
// condition, then ";".
//
// Token form after the command's keyword: optionally a string element
// "ModuleIndex", then one statement (relational/Statements.h); nothing after
// it is read. A statement tree deeper than MaxStatementDepth levels (the
// root is level 1) is refused while it is read, so nothing that reads,
// renders, writes or destroys a tree recurses deeper.
//
// Rows stay inside the module whose open right the access check tests: with
// a non-empty module index m the condition rendered is that of
// And(Equal(Field "ObjectDiscussion.ModuleIndex", Expression m), statement).
#include "relational/Command.h"
#include "relational/Statements.h"

#include <memory>
#include <string>

namespace relationaldb {

constexpr int MaxStatementDepth = 100;

class DynamicCommand : public Command {
public:
    DynamicCommand();
    DynamicCommand(const std::string& moduleIndex, std::unique_ptr<Statement> statement);
    // Reads the module index (when given) and the statement.
    explicit DynamicCommand(GenericReader& reader);
    ~DynamicCommand() override;

    // The ModuleIndex element (written only to servers above protocol 10.3)
    // and the statement; the caller has opened the command's element.
    void toToken(GenericWriter& writer) const override;
    // "WHERE " and the condition, or the empty text without one.
    virtual std::string toSql() const;
    // 801/1: no query command runs as a stored procedure.
    Message executeSproc(StoredProcedureQuery* query) const override;

    // One statement element, read at `depth` (the root is 1); refuses
    // anything else, an unknown column and a tree too deep with 801/4.
    static std::unique_ptr<Statement> getStatement(GenericReader& reader, int depth = 1);
    static void getOneStatement(std::unique_ptr<Statement>& operand, GenericReader& reader, int depth);
    static void getTwoStatements(std::unique_ptr<Statement>& left, std::unique_ptr<Statement>& right,
                                 GenericReader& reader, int depth);
    // The ModuleIndex element's string when it comes next, else empty.
    static std::string getModuleIndex(GenericReader& reader);

protected:
    // The command's element around toToken of the base.
    void writeElement(GenericWriter& writer, const char* keyword) const;
    // The head, the where text and ";".
    std::string selectWith(const std::string& head) const;

    std::unique_ptr<Statement> whereStatement;
};

}  // namespace relationaldb

namespace discussion {

using relationaldb::DynamicCommand;

class DiscussionCommand : public DynamicCommand {
public:
    using DynamicCommand::DynamicCommand;
    void toToken(GenericWriter& writer) const override;
    std::string toSql() const override;
    Message executeSql(relationaldb::Query* query) const override;
    std::unique_ptr<relationaldb::ResultTokeniser> createTokeniser(std::string& out) const override;
};

class CommentCommand : public DynamicCommand {
public:
    using DynamicCommand::DynamicCommand;
    void toToken(GenericWriter& writer) const override;
    std::string toSql() const override;
    Message executeSql(relationaldb::Query* query) const override;
    std::unique_ptr<relationaldb::ResultTokeniser> createTokeniser(std::string& out) const override;
};

class DiscussionFilter : public DynamicCommand {
public:
    using DynamicCommand::DynamicCommand;
    void toToken(GenericWriter& writer) const override;
    std::string toSql() const override;
    Message executeSql(relationaldb::Query* query) const override;
    std::unique_ptr<relationaldb::ResultTokeniser> createTokeniser(std::string& out) const override;
};

}  // namespace discussion
