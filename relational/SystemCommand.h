#pragma once
// One value out of the store for the server's own steps: a command over a
// ready SQL text that keeps the first column of the last row it selects.
// A system command never comes from a client: it has no token form.
//
// Reading a value: make a SystemCommand over the select, a query over it
// (QueryFactory::createQuery), call the command's executeSql with that query
// directly, and on success read getBuffer(); deleting the query deletes the
// command.
#include "relational/Command.h"
#include "relational/ResultTokeniser.h"

namespace relationaldb {

// Copies each row's first column into a text (SQL NULL as the empty text);
// it never has a writer, so a failure cannot be rendered (801/6).
class CopyScalarResult : public ResultTokeniser {
public:
    using ResultTokeniser::ResultTokeniser;
    void initTokeniser() override;
    void closeTokeniser() override;
    Message tokenise(int count, char** values, char** names) override;
};

class SystemCommand : public Command {
public:
    explicit SystemCommand(const std::string& sql);

    void setSql(const std::string& text);
    // The value the statement selected: empty when it selected no row.
    std::string* getBuffer() const { return &scalar; }

    // Raise the text "Not supported".
    void toToken(GenericWriter& writer) const override;
    Message executeSproc(StoredProcedureQuery* query) const override;
    // The query's executeSql of the SQL text.
    Message executeSql(Query* query) const override;
    // A scalar copier into the buffer; `out` stays empty.
    std::unique_ptr<ResultTokeniser> createTokeniser(std::string& out) const override;

private:
    std::string sql;
    mutable std::string scalar;
};

}  // namespace relationaldb
