// The query commands: reading their statements and rendering their SELECTs.
#include "relational/DiscussionQueries.h"

#include "database/Packet.h"
#include "database/TokenKeywords.h"
#include "relational/DiscussionTokenisers.h"
#include "relational/Query.h"
#include "relational/RelationalMessages.h"
#include "relational/StoreSchema.h"

namespace relationaldb {

namespace {

// Turns a client's query tokens into a statement tree and renders that tree either as a SELECT or
// back into tokens. Construction from a reader takes the module index first and then descends
// recursively through getStatement, which raises a Message for whatever it cannot accept. Each
// concrete command contributes its keyword, a fixed SELECT head and a tokeniser, while the base
// adds the condition and the closing semicolon. On execution the finished text goes to the query,
// which feeds the rows to the tokeniser the same command made.
[[noreturn]] void notAStatement() {
    throw FacilityMessage<CommandFacility>(Error_UnrecognisedStatementToken_Mess_EN_PRIVATE, InvalidStatementElement);
}

// Every instantiation has the same signature, so different node types fit one table of plain
// function pointers. Both operands are moved into the new node, which then owns them.
template <typename Node>
std::unique_ptr<Statement> makeBinary(std::unique_ptr<Statement> left, std::unique_ptr<Statement> right) {
    return std::make_unique<Node>(std::move(left), std::move(right));
}

using BinaryMaker = std::unique_ptr<Statement> (*)(std::unique_ptr<Statement>, std::unique_ptr<Statement>);

struct BinaryRow {
    // The address of the keyword variable, read through at each test, so the table does not depend
    // on when the keyword variables get their values.
    const char* const* keyword;
    BinaryMaker maker;
};

// Tested in this order; a whole-keyword test, so "GTE" is never "GT".
const BinaryRow binaryRows[] = {
    {&T_And, makeBinary<And>},
    {&T_Or, makeBinary<Or>},
    {&T_Like, makeBinary<Like>},
    {&T_Equal, makeBinary<Equal>},
    {&T_NotEqual, makeBinary<NotEqual>},
    {&T_GreaterThanEqual, makeBinary<GreaterThanEqual>},
    {&T_LessThanEqual, makeBinary<LessThanEqual>},
    {&T_GreaterThan, makeBinary<GreaterThan>},
    {&T_LessThan, makeBinary<LessThan>},
};

}  // namespace

// Leaves whereStatement null, a state both toToken and toSql test for.
DynamicCommand::DynamicCommand() = default;

DynamicCommand::DynamicCommand(const std::string& module, std::unique_ptr<Statement> statement)
    : whereStatement(std::move(statement)) {
    // moduleIndex is a member of the base class, so it cannot stand in the initialiser list.
    moduleIndex = module;
}

DynamicCommand::DynamicCommand(GenericReader& reader) {
    // The module index must be taken first: getStatement knows no such keyword and would refuse
    // the command.
    moduleIndex = getModuleIndex(reader);
    whereStatement = getStatement(reader);
}

DynamicCommand::~DynamicCommand() = default;

std::string DynamicCommand::getModuleIndex(GenericReader& reader) {
    // An absent element gives the same empty text as an empty index, and toSql adds no module
    // condition for either.
    if (!reader.is(T_ModuleIndex)) return std::string();
    auto element = reader.expectToken(T_ModuleIndex);
    return reader.readString();
}

// Reads in prefix order: the keyword chooses the node, then its operands are read by recursion.
// For And(Equal(Field, Expression), Not(Expression)) the And is read at depth 1, Equal and Not at
// 2 and the three leaves at 3.
std::unique_ptr<Statement> DynamicCommand::getStatement(GenericReader& reader, int depth) {
    // Tested before this level reads anything: a node at depth 100 is still accepted, one at 101
    // ends the whole read.
    if (depth > MaxStatementDepth) notAStatement();
    for (const BinaryRow& row : binaryRows) {
        if (!reader.is(*row.keyword)) continue;
        // The element object stays in scope until the return, so both operands are read while it
        // is open.
        auto element = reader.expectToken(*row.keyword);
        std::unique_ptr<Statement> left;
        std::unique_ptr<Statement> right;
        getTwoStatements(left, right, reader, depth + 1);
        return row.maker(std::move(left), std::move(right));
    }
    if (reader.is(T_Not)) {
        auto element = reader.expectToken(T_Not);
        std::unique_ptr<Statement> operand;
        getOneStatement(operand, reader, depth + 1);
        return std::make_unique<Not>(std::move(operand));
    }
    if (reader.is(T_Expression)) {
        auto element = reader.expectToken(T_Expression);
        return std::make_unique<Expression>(reader.readString());
    }
    if (reader.is(T_Field)) {
        auto element = reader.expectToken(T_Field);
        std::string name = reader.readString();
        // An unknown column refuses the whole command here, before a node with that name exists.
        if (!Field::isStoreColumn(name)) notAStatement();
        return std::make_unique<Field>(name);
    }
    // Reached when the next element matches none of the keywords; the call does not return, so no
    // value is needed after it.
    notAStatement();
}

void DynamicCommand::getOneStatement(std::unique_ptr<Statement>& operand, GenericReader& reader, int depth) {
    operand = getStatement(reader, depth);
}

void DynamicCommand::getTwoStatements(std::unique_ptr<Statement>& left, std::unique_ptr<Statement>& right,
                                      GenericReader& reader, int depth) {
    // Two separate statements fix the order. As arguments of one call the reads could run in
    // either order, and left and right would be swapped for nodes such as GreaterThan.
    left = getStatement(reader, depth);
    right = getStatement(reader, depth);
}

void DynamicCommand::toToken(GenericWriter& writer) const {
    using TolvadProtocol::serverproto_major;
    using TolvadProtocol::serverproto_minor;
    // Compares major before minor: 10.4 and 11.0 get the element, 10.3 and 9.9 do not. An empty
    // index is written too and reads back as empty.
    if (serverproto_major > 10 || (serverproto_major == 10 && serverproto_minor > 3)) {
        writer.writeString(T_ModuleIndex, moduleIndex);
    }
    if (whereStatement) whereStatement->toToken(writer);
}

void DynamicCommand::writeElement(GenericWriter& writer, const char* keyword) const {
    auto element = writer.write(keyword);
    // The qualified name switches off virtual dispatch. The derived toToken calls writeElement, so
    // a virtual call here would recurse without end.
    DynamicCommand::toToken(writer);
}

// With x for the quoted index and c for the statement's text, the result is "WHERE  (
// (ObjectDiscussion.ModuleIndex = x)  AND c) ". With the index alone it is "WHERE
// (ObjectDiscussion.ModuleIndex = x) ", and with the statement alone "WHERE c".
std::string DynamicCommand::toSql() const {
    std::string condition = whereStatement ? whereStatement->toSql() : std::string();
    if (!moduleIndex.empty()) {
        // And(Equal(Field, Expression), statement), as those nodes render.
        const std::string inModule =
            std::string(" (") + discussion::TABLE_OBJECTDISCUSSION + "." + discussion::OD_FIELD_MODULEINDEX + " = " +
            Command::safeSql(moduleIndex) + ") ";
        condition = condition.empty() ? inModule : " (" + inModule + " AND " + condition + ") ";
    }
    // With neither part the WHERE is dropped as well, so the SELECT covers every row of its join.
    return condition.empty() ? std::string() : "WHERE " + condition;
}

// Qualified for the same reason as in writeElement: the derived toSql calls this method. The head
// must end in a space, because the WHERE text is appended directly.
std::string DynamicCommand::selectWith(const std::string& head) const { return head + DynamicCommand::toSql() + ";"; }

Message DynamicCommand::executeSproc(StoredProcedureQuery*) const { return sprocsNotSupported(); }

}  // namespace relationaldb

namespace discussion {

namespace {

std::string column(const char* table, const char* name) { return std::string(table) + "." + name; }

// "SELECT ObjectDiscussion.ModuleIndex,ObjectDiscussion.AbsNo,
// ObjectDiscussion.DiscussionExternalId,Discussion.* FROM Discussion INNER
// JOIN ObjectDiscussion ON DiscussionId = Discussion.Id "
std::string discussionHead() {
    // The bare DiscussionId in the ON clause resolves only while just one of the joined tables has
    // a column of that name.
    return "SELECT " + column(TABLE_OBJECTDISCUSSION, OD_FIELD_MODULEINDEX) + "," +
           column(TABLE_OBJECTDISCUSSION, OD_FIELD_ABSNO) + "," + column(TABLE_OBJECTDISCUSSION, OD_FIELD_EXTERNALID) +
           "," + TABLE_DISCUSSION + ".* FROM " + TABLE_DISCUSSION + " INNER JOIN " + TABLE_OBJECTDISCUSSION + " ON " +
           OD_FIELD_DISCUSSIONID + " = " + column(TABLE_DISCUSSION, FIELD_ID) + " ";
}

// "SELECT ObjectDiscussion.DiscussionExternalId,ObjectDiscussion.ModuleIndex,
// Comment.* FROM Comment INNER JOIN ObjectDiscussion ON
// ObjectDiscussion.DiscussionId = Comment.DiscussionId "
std::string commentHead() {
    // Both tables have a DiscussionId column, so each side of the ON clause carries its table
    // name.
    return "SELECT " + column(TABLE_OBJECTDISCUSSION, OD_FIELD_EXTERNALID) + "," +
           column(TABLE_OBJECTDISCUSSION, OD_FIELD_MODULEINDEX) + "," + TABLE_COMMENT + ".* FROM " + TABLE_COMMENT +
           " INNER JOIN " + TABLE_OBJECTDISCUSSION + " ON " + column(TABLE_OBJECTDISCUSSION, OD_FIELD_DISCUSSIONID) +
           " = " + column(TABLE_COMMENT, COMMENT_FIELD_DISCUSSIONID) + " ";
}

// "SELECT DISTINCT ObjectDiscussion.AbsNo,ObjectDiscussion.DiscussionExternalId
// FROM Discussion INNER JOIN ObjectDiscussion ON DiscussionId = Discussion.Id "
std::string filterHead() {
    // DiscussionFilterTokeniser reads these columns by position, so their number and order must
    // stay as they are. DISTINCT merges equal pairs: number 7 with id "a" in two modules comes out
    // as one row.
    return "SELECT DISTINCT " + column(TABLE_OBJECTDISCUSSION, OD_FIELD_ABSNO) + "," +
           column(TABLE_OBJECTDISCUSSION, OD_FIELD_EXTERNALID) + " FROM " + TABLE_DISCUSSION + " INNER JOIN " +
           TABLE_OBJECTDISCUSSION + " ON " + OD_FIELD_DISCUSSIONID + " = " + column(TABLE_DISCUSSION, FIELD_ID) + " ";
}

}  // namespace

void DiscussionCommand::toToken(GenericWriter& writer) const { writeElement(writer, T_Discussion); }
std::string DiscussionCommand::toSql() const { return selectWith(discussionHead()); }
// Returns only the outcome; the rows reach the answer through the tokeniser from createTokeniser.
Message DiscussionCommand::executeSql(relationaldb::Query* query) const { return query->executeSql(toSql()); }
std::unique_ptr<relationaldb::ResultTokeniser> DiscussionCommand::createTokeniser(std::string& out) const {
    // The tokeniser writes into the caller's string, so that string has to outlive it.
    return std::make_unique<DiscussionResultTokeniser>(out);
}

void CommentCommand::toToken(GenericWriter& writer) const { writeElement(writer, T_Comment); }
std::string CommentCommand::toSql() const { return selectWith(commentHead()); }
Message CommentCommand::executeSql(relationaldb::Query* query) const { return query->executeSql(toSql()); }
std::unique_ptr<relationaldb::ResultTokeniser> CommentCommand::createTokeniser(std::string& out) const {
    return std::make_unique<CommentResultTokeniser>(out);
}

void DiscussionFilter::toToken(GenericWriter& writer) const { writeElement(writer, T_DiscussionFilter); }
std::string DiscussionFilter::toSql() const { return selectWith(filterHead()); }
Message DiscussionFilter::executeSql(relationaldb::Query* query) const { return query->executeSql(toSql()); }
std::unique_ptr<relationaldb::ResultTokeniser> DiscussionFilter::createTokeniser(std::string& out) const {
    // Must stay paired with filterHead, whose two columns this tokeniser expects.
    return std::make_unique<DiscussionFilterTokeniser>(out);
}

}  // namespace discussion
