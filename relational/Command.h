#pragma once
// The relational command: the unit of work of the relational store.
//
// A client names a command as token-stream text; the command factory
// (relational/CommandFactory.h) makes the object, the security monitor checks
// the user's open right on its module index, and the server runs it as a
// query whose answer the client reads like a file (relational/Query.h). A
// command is made once and never changes after construction; whoever holds
// its owning pointer owns it (in the server, the query made for it).
//
// SQL: a text value from a client enters a statement only as the literal
// safeSql makes; numbers only as an int's decimal text; table and column
// names only from the store's constants (relational/StoreSchema.h).
//
// The client side of the protocol (execute, executeAgainstDb and a
// ResponseProcessor) sends a command and reads its answer. Nothing in the
// server calls it: there the open it uses would read a path unchecked.
#include "database/GenericReader.h"
#include "database/GenericWriter.h"
#include "generic/Message.h"

#include <memory>
#include <string>

namespace relationaldb {

class Query;
class StoredProcedureQuery;
class ResultTokeniser;

// Consumes the answer stream of a command on the client side.
class ResponseProcessor {
public:
    virtual ~ResponseProcessor();
    virtual Message processResponse(GenericReader::AutoPtr& reader) = 0;
};

class Command {
public:
    virtual ~Command();

    // Writes the command's token form.
    virtual void toToken(GenericWriter& writer) const = 0;
    // Runs the command through the query's statements.
    virtual Message executeSql(Query* query) const = 0;
    // Runs the command as a stored procedure (no command of this store does).
    virtual Message executeSproc(StoredProcedureQuery* query) const = 0;
    // The tokeniser that turns the command's result rows into the answer
    // text `out`; the caller owns it.
    virtual std::unique_ptr<ResultTokeniser> createTokeniser(std::string& out) const = 0;
    // The module whose open right guards the command; empty unless the
    // command's token form names one.
    virtual std::string getServerSideModuleIndex() const;
    // The user a writing command names as its author ("UserId"): true with
    // `userId` set; false for a command that names none.
    virtual bool getAuthorUserId(std::string& userId) const;
    virtual Message authorise() const;
    // Sets `proceed` to true.
    virtual Message preInvoke(bool& proceed) const;
    virtual Message postInvoke(ResponseProcessor& processor) const;

    // The value as an SQL string literal: every ' doubled, the whole in
    // single quotes, nothing else changed. Complete for SQLite, whose
    // literals know no backslash escapes.
    static std::string safeSql(const std::string& value);

    // What executeSproc answers: no command of this store runs as a stored
    // procedure (FacilityMessage<CommandFacility>, SprocsNotSupported).
    static Message sprocsNotSupported();

    // Client side: authorise, preInvoke, then (when it lets the command
    // proceed) executeAgainstDb and postInvoke; the first failure is the
    // result and skips the steps after it.
    Message execute(ResponseProcessor& processor) const;
    // Client side: writes the command, opens its answer through the file
    // layer and hands the answer stream to the processor.
    Message executeAgainstDb(ResponseProcessor& processor) const;

protected:
    std::string moduleIndex;
};

}  // namespace relationaldb
