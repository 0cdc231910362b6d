// The registered maker of relational queries, and the stand-in used until
// the store registers one.
#include "database/RelationalQueries.h"

#include "database/DatabaseMessages.h"

namespace TolvadProtocol {

// Defined here rather than in the header, so the class has one virtual member with its body in a
// single source file.
QueryResult::~QueryResult() = default;

namespace {

// A query whose result text is empty.
class EmptyQuery : public QueryResult {
public:
    Message fillBuffer(int, char*, int* count) override {
        // Zero is below any positive size, so a reader takes the result as exhausted at its first
        // call.
        if (count) *count = 0;
        return Message();
    }
};

std::unique_ptr<QueryResult> makeEmptyQuery(relationaldb::Command*) { return std::make_unique<EmptyQuery>(); }

const char* refuseCommand(std::string&, std::unique_ptr<relationaldb::Command>&) {
    // The command argument is left as it was, as the parser's contract asks on failure.
    return String_No_Relational_Store_Mess_EN_PRIVATE;
}

// Null means that nothing is registered. The four pointers are constant-initialised, so a
// registration made during another file's static initialisation is not overwritten later.
QueryMaker registeredMaker = nullptr;
CommandMaker registeredParser = nullptr;
ModuleIndexReader registeredIndexReader = nullptr;
AuthorReader registeredAuthorReader = nullptr;

}  // namespace

void setCommandMaker(CommandMaker maker) { registeredParser = maker; }

const char* createCommand(std::string& text, std::unique_ptr<relationaldb::Command>& command) {
    // Chosen at each call, so a parser registered or removed takes effect with the next command.
    return (registeredParser ? registeredParser : refuseCommand)(text, command);
}

void setQueryMaker(QueryMaker maker) { registeredMaker = maker; }

std::unique_ptr<QueryResult> createQuery(relationaldb::Command* command) {
    return (registeredMaker ? registeredMaker : makeEmptyQuery)(command);
}

void setModuleIndexReader(ModuleIndexReader reader) { registeredIndexReader = reader; }

bool commandModuleIndex(const relationaldb::Command& command, std::string& moduleIndex) {
    // The null test comes first and short-circuits the call; without a reader `moduleIndex` keeps
    // its old content.
    return registeredIndexReader != nullptr && registeredIndexReader(command, moduleIndex);
}

void setAuthorReader(AuthorReader reader) { registeredAuthorReader = reader; }

bool commandAuthor(const relationaldb::Command& command, std::string& userId) {
    // False covers both a missing reader and a command without an author; the caller cannot tell
    // them apart.
    return registeredAuthorReader != nullptr && registeredAuthorReader(command, userId);
}

}  // namespace TolvadProtocol
