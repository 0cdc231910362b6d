#pragma once
// What the file layer needs of the relational store. A relational command
// becomes a query, one execution of that command, whose result text a client
// reads like a file through a query handle (TolvadProtocol::DBFILE); the
// handle owns the query and destroys it when it is closed.
//
// The store lives above this layer (relational/): at start-up the server
// registers the store's parser of commands and maker of queries here (tests
// register their own). Until a parser is registered every command text is
// refused; until a maker is registered a command gives a query with an empty
// result. This layer never deletes a command: it only hands one on.
#include "generic/Message.h"

#include <memory>
#include <string>

namespace relationaldb {
// A parsed relational command (relational/Command.h). The file layer only
// passes it on: the query made for it takes it over.
class Command;
}  // namespace relationaldb

namespace TolvadProtocol {

class QueryResult {
public:
    virtual ~QueryResult();
    // Runs the command on the first call, then copies the next at most
    // `size` bytes of the result text into `buffer` and sets *count; a count
    // below size means that the result is exhausted. The success message, or
    // a failure the file packets report.
    virtual Message fillBuffer(int size, char* buffer, int* count) = 0;
};

// Parses the text of a relational command: null with `command` set, or the
// failure text (a catalogue text or an interned one, which the caller
// releases) with `command` as it was, when the text is no valid command.
using CommandMaker = const char* (*)(std::string& text, std::unique_ptr<relationaldb::Command>& command);

// Registers the store's parser; null goes back to the stand-in, which
// refuses every command with "relational command refused: this server has no
// relational store".
void setCommandMaker(CommandMaker maker);

// The command of `text` from the registered parser.
const char* createCommand(std::string& text, std::unique_ptr<relationaldb::Command>& command);

// Makes the query of a command; the query takes the command over.
using QueryMaker = std::unique_ptr<QueryResult> (*)(relationaldb::Command* command);

// Registers the store's maker; null goes back to the empty-result stand-in.
void setQueryMaker(QueryMaker maker);

// The query of `command` from the registered maker.
std::unique_ptr<QueryResult> createQuery(relationaldb::Command* command);

// Reads the module whose open right guards a command (the store's
// getServerSideModuleIndex): true with `moduleIndex` set. The security
// monitor checks a query through it; until the store registers a reader,
// none is known and the monitor denies every query while it is on.
using ModuleIndexReader = bool (*)(const relationaldb::Command& command, std::string& moduleIndex);

// Registers the store's reader; null removes it.
void setModuleIndexReader(ModuleIndexReader reader);

// The module index of `command` from the registered reader; false without one.
bool commandModuleIndex(const relationaldb::Command& command, std::string& moduleIndex);

// Reads the author a writing command names (the store's getAuthorUserId):
// true with `userId` set; false for a command that names none or while no
// reader is registered. The security monitor refuses a command whose author
// is not the connection's identified user.
using AuthorReader = bool (*)(const relationaldb::Command& command, std::string& userId);

void setAuthorReader(AuthorReader reader);
bool commandAuthor(const relationaldb::Command& command, std::string& userId);

}  // namespace TolvadProtocol
