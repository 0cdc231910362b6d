// The statement family: SQL and token forms of each node.
#include "relational/Statements.h"

#include "database/TokenKeywords.h"
#include "relational/Command.h"
#include "relational/StoreSchema.h"

#include <set>

namespace relationaldb {

// Represents a condition as a tree whose inner nodes own their operands and whose leaves are
// fields and values. Each node renders itself in two forms: toSql builds SQL text for the store,
// and toToken writes nested elements to a token stream. Both walk the tree recursively, an
// operator node adding its own word around what its operands produce. Separately, isStoreColumn
// tells whether a name is one of the store's columns.
Statement::Statement(std::string sql, std::string word) : sqlText(std::move(sql)), keyword(std::move(word)) {}

// The keyword is copied from sqlText, which therefore has to be declared before it in the class:
// members are initialised in declaration order.
Statement::Statement(int n) : sqlText(std::to_string(n)), keyword(sqlText) {}

Statement::~Statement() = default;

std::string Statement::toSql() const { return sqlText; }

UnaryStatement::UnaryStatement(std::string sql, std::string word, std::unique_ptr<Statement> x)
    : Statement(std::move(sql), std::move(word)), operand(std::move(x)) {}

// An operand that renders as X gives " NOT(X) " under Not; the parentheses make the operator cover
// the whole operand.
std::string UnaryStatement::toSql() const { return " " + sqlText + "(" + operand->toSql() + ") "; }

void UnaryStatement::toToken(GenericWriter& writer) const {
    // The element stays open until the operand has written itself, which is what nests the operand
    // inside it.
    auto element = writer.write(keyword.c_str());
    operand->toToken(writer);
}

BinaryStatement::BinaryStatement(std::string sql, std::string word, std::unique_ptr<Statement> l,
                                 std::unique_ptr<Statement> r)
    : Statement(std::move(sql), std::move(word)), left(std::move(l)), right(std::move(r)) {}

// Frees the right operand before the left one, whatever order the members are declared in.
BinaryStatement::~BinaryStatement() {
    right.reset();
    left.reset();
}

// The parentheses keep the tree's grouping. And(Or(A, B), C) renders as " ( (A OR B)  AND C) ";
// without them SQL would bind AND first and read A OR (B AND C). The outer blanks keep
// neighbouring words apart.
std::string BinaryStatement::toSql() const {
    return " (" + left->toSql() + " " + sqlText + " " + right->toSql() + ") ";
}

void BinaryStatement::toToken(GenericWriter& writer) const {
    auto element = writer.write(keyword.c_str());
    // Left goes first, and nothing marks which operand is which, so their order alone carries the
    // meaning of nodes such as LessThan or Like.
    left->toToken(writer);
    right->toToken(writer);
}

Not::Not(std::unique_ptr<Statement> x) : UnaryStatement("NOT", T_Not, std::move(x)) {}

// Defines the constructor of a two-operand node, which differs from its siblings just in its SQL
// operator and its token keyword: GreaterThan puts ">" between its operands in SQL and writes a
// T_GreaterThan element around them.
#define TOLVA_BINARY_STATEMENT(Name, word, token)                                            \
    Name::Name(std::unique_ptr<Statement> l, std::unique_ptr<Statement> r)                   \
        : BinaryStatement(word, token, std::move(l), std::move(r)) {}
TOLVA_BINARY_STATEMENT(And, "AND", T_And)
TOLVA_BINARY_STATEMENT(Or, "OR", T_Or)
TOLVA_BINARY_STATEMENT(Like, "LIKE", T_Like)
TOLVA_BINARY_STATEMENT(Equal, "=", T_Equal)
TOLVA_BINARY_STATEMENT(NotEqual, "<>", T_NotEqual)
TOLVA_BINARY_STATEMENT(GreaterThanEqual, ">=", T_GreaterThanEqual)
TOLVA_BINARY_STATEMENT(LessThanEqual, "<=", T_LessThanEqual)
TOLVA_BINARY_STATEMENT(GreaterThan, ">", T_GreaterThan)
TOLVA_BINARY_STATEMENT(LessThan, "<", T_LessThan)
#undef TOLVA_BINARY_STATEMENT

Expression::Expression(const std::string& value) : Statement(value, value) {}

Expression::Expression(int n) : Statement(n) {}

// The value passes through safeSql at rendering time and sqlText keeps it as given, so toToken
// writes the plain value and repeated calls do not process it twice.
std::string Expression::toSql() const { return Command::safeSql(sqlText); }

void Expression::toToken(GenericWriter& writer) const { writer.writeString(T_Expression, sqlText); }

Field::Field(const std::string& name) : Statement(name, name) {}

void Field::toToken(GenericWriter& writer) const { writer.writeString(T_Field, sqlText); }

namespace {

using namespace discussion;

// Every column of the six tables, bare and with its table.
std::set<std::string> storeColumns() {
    struct Table {
        const char* name;
        std::initializer_list<const char*> columns;
    };
    // A column added to the schema must be added here as well, or isStoreColumn answers false for
    // it.
    const Table tables[] = {
        {TABLE_OBJECTDISCUSSION,
         {OD_FIELD_ID, OD_FIELD_MODULEINDEX, OD_FIELD_ABSNO, OD_FIELD_EXTERNALID, OD_FIELD_DISCUSSIONID}},
        {TABLE_DISCUSSION,
         {FIELD_ID, FIELD_SUMMARY, FIELD_CREATEDBYUSERNAME, FIELD_CREATEDBYFULLNAME, FIELD_CREATEDBYID,
          FIELD_CREATEDON, FIELD_CREATEDOBJECTTIMESTAMP, FIELD_LASTMODIFIEDON, FIELD_LASTMODIFIEDBYUSERNAME,
          FIELD_LASTMODIFIEDBYFULLNAME, FIELD_LASTMODIFIEDBYID, FIELD_LASTMODIFIEDOBJECTTIMESTAMP,
          FIELD_FIRSTVERSIONINDEX, FIELD_LASTVERSIONINDEX, FIELD_NEXTCOMMENTSEQUENCENUMBER, FIELD_STATUS,
          FIELD_ARCHIVEDDISCUSSIONID, FIELD_ARCHIVELOCK, FIELD_PARENTCOMMENTDISCUSSIONID,
          FIELD_PARENTCOMMENTSEQUENCENUMBER}},
        {TABLE_COMMENT,
         {COMMENT_FIELD_ID, COMMENT_FIELD_EXTERNALID, COMMENT_FIELD_TEXT, COMMENT_FIELD_VERSIONINDEX,
          COMMENT_FIELD_WASCURRENT, COMMENT_FIELD_CREATEDBYUSERNAME, COMMENT_FIELD_CREATEDBYFULLNAME,
          COMMENT_FIELD_CREATEDBYID, COMMENT_FIELD_CREATEDON, COMMENT_FIELD_CREATEDOBJECTTIMESTAMP,
          COMMENT_FIELD_DISCUSSIONID, COMMENT_FIELD_SEQUENCENUMBER, COMMENT_FIELD_LEAVEDISCUSSIONOPEN}},
        {TABLE_RELATEDDISCUSSION, {RD_FIELD_ID, RD_FIELD_DISCUSSIONID1, RD_FIELD_DISCUSSIONID2}},
        {TABLE_LOG, {LOG_FIELD_ID, LOG_FIELD_ERRORCODE, LOG_FIELD_ERRORSTRING, LOG_FIELD_SEVERITY, "DateTime"}},
        {TABLE_CONFIG, {CFG_FIELD_SCHEMAVERSION}},
    };
    std::set<std::string> names;
    for (const Table& table : tables) {
        for (const char* column : table.columns) {
            // Column c of table T is entered as "c" and as "T.c". A bare name shared by several
            // tables is kept once, so it does not say which table is meant.
            names.insert(column);
            names.insert(std::string(table.name) + "." + column);
        }
    }
    return names;
}

}  // namespace

bool Field::isStoreColumn(const std::string& name) {
    // Built at the first call and kept for the life of the process. The comparison is exact and
    // case-sensitive, although SQLite ignores case in column names, so a name in other capitals is
    // not found.
    static const std::set<std::string> names = storeColumns();
    return names.count(name) != 0;
}

}  // namespace relationaldb
