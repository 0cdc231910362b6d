#pragma once
// Statement trees: the filter of a query command, comparisons of store
// columns with literal values joined by AND, OR and NOT, read from and
// written to the command's token stream and rendered as the condition of its
// SELECT.
//
// Token form: a two-operand node is an element of its keyword ("And", "Or",
// "Like", "Equal", "NEQ", "GTE", "LTE", "GT", "LT") holding its left and
// right statements; "Not" holds one; the leaves are one-line string elements
// "Expression" (a literal value) and "Field" (a column name).
//
// SQL: a two-operand node " (" L " " word " " R ") ", a "Not" " NOT(" X ") ",
// an Expression the value as Command::safeSql makes it (an integer as its
// decimal text in quotes), a Field the name. Values reach SQL only as
// literals; names only when they are a store column (checked when read).
//
// A node owns its operands; destroying it destroys them (right, then left).
#include "database/GenericWriter.h"

#include <memory>
#include <string>

namespace relationaldb {

class Statement {
public:
    Statement(std::string sqlText, std::string keyword);
    explicit Statement(int n);
    virtual ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    virtual std::string toSql() const;
    virtual void toToken(GenericWriter& writer) const = 0;

protected:
    std::string sqlText;
    std::string keyword;
};

class UnaryStatement : public Statement {
public:
    UnaryStatement(std::string sqlText, std::string keyword, std::unique_ptr<Statement> operand);
    std::string toSql() const override;
    void toToken(GenericWriter& writer) const override;

private:
    std::unique_ptr<Statement> operand;
};

class BinaryStatement : public Statement {
public:
    BinaryStatement(std::string sqlText, std::string keyword, std::unique_ptr<Statement> left,
                    std::unique_ptr<Statement> right);
    ~BinaryStatement() override;
    std::string toSql() const override;
    void toToken(GenericWriter& writer) const override;

private:
    std::unique_ptr<Statement> left;
    std::unique_ptr<Statement> right;
};

class Not : public UnaryStatement {
public:
    explicit Not(std::unique_ptr<Statement> operand);
};

#define TOLVA_BINARY_STATEMENT(Name)                                               \
    class Name : public BinaryStatement {                                          \
    public:                                                                        \
        Name(std::unique_ptr<Statement> left, std::unique_ptr<Statement> right);   \
    };
TOLVA_BINARY_STATEMENT(And)
TOLVA_BINARY_STATEMENT(Or)
TOLVA_BINARY_STATEMENT(Like)
TOLVA_BINARY_STATEMENT(Equal)
TOLVA_BINARY_STATEMENT(NotEqual)
TOLVA_BINARY_STATEMENT(GreaterThanEqual)
TOLVA_BINARY_STATEMENT(LessThanEqual)
TOLVA_BINARY_STATEMENT(GreaterThan)
TOLVA_BINARY_STATEMENT(LessThan)
#undef TOLVA_BINARY_STATEMENT

class Expression : public Statement {
public:
    explicit Expression(const std::string& value);
    explicit Expression(int n);
    std::string toSql() const override;
    void toToken(GenericWriter& writer) const override;
};

class Field : public Statement {
public:
    explicit Field(const std::string& name);
    void toToken(GenericWriter& writer) const override;
    // Whether the name is a column of the store's tables, bare ("Summary")
    // or with its table ("Discussion.Summary"), letter case included.
    static bool isStoreColumn(const std::string& name);
};

}  // namespace relationaldb
