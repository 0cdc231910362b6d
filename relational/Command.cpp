// The command base: defaults, SQL literals and the client-side road.
#include "relational/Command.h"

#include "database/DatabaseFileOperations.h"
#include "general/InternedStrings.h"
#include "relational/RelationalMessages.h"

namespace relationaldb {

ResponseProcessor::~ResponseProcessor() = default;

Command::~Command() = default;

std::string Command::getServerSideModuleIndex() const { return moduleIndex; }

// The default answers false and leaves the caller's string untouched.
bool Command::getAuthorUserId(std::string&) const { return false; }

Message Command::authorise() const { return Message(); }

Message Command::preInvoke(bool& proceed) const {
    proceed = true;
    return Message();
}

Message Command::postInvoke(ResponseProcessor&) const { return Message(); }

// Wraps the value in single quotes and doubles each one inside it: O'Neil becomes 'O''Neil', an
// empty value ''. The result carries its own quotes, so callers add none.
std::string Command::safeSql(const std::string& value) {
    std::string literal = "'";
    for (char c : value) {
        literal += c;
        if (c == '\'') literal += c;
    }
    literal += "'";
    return literal;
}

Message Command::sprocsNotSupported() {
    return FacilityMessage<CommandFacility>(Error_Sprocs_Not_Supported_Mess_EN_PRIVATE, SprocsNotSupported);
}

// The first step that fails ends the run and its message is returned. When preInvoke succeeds but
// clears proceed, neither the query nor postInvoke runs, and the caller still gets a success.
Message Command::execute(ResponseProcessor& processor) const {
    Message result = authorise();
    bool proceed = true;
    if (result.success()) result = preInvoke(proceed);
    if (proceed && result.success()) {
        result = executeAgainstDb(processor);
        if (result.success()) result = postInvoke(processor);
    }
    return result;
}

Message Command::executeAgainstDb(ResponseProcessor& processor) const {
    std::string text;
    {
        // The inner block destroys the writer before text is read, so anything it writes out on
        // destruction is already in the query.
        GenericWriter::AutoPtr writer = GenericWriter::createTokenWriter(text);
        toToken(*writer);
    }
    DBFILE* file = nullptr;
    if (const char* failure = db_open_query(text.c_str(), &file, nullptr)) {
        Message result(failure, 0, 0);
        // Released only after the message has been built from it.
        Str_Delete_Ex(nullptr, failure);
        return result;
    }
    GenericReader::AutoPtr reader = GenericReader::createTokenReader(file);
    return processor.processResponse(reader);
}

}  // namespace relationaldb
