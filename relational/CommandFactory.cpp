// The command factory: first element to command class.
#include "relational/CommandFactory.h"

#include "general/ProductLogger.h"
#include "database/TokenKeywords.h"
#include "general/Buffer.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "relational/DiscussionChanges.h"
#include "relational/DiscussionQueries.h"
#include "relational/InitialiseRelationalStoreCommand.h"
#include "relational/RelationalMessages.h"

namespace relationaldb {

namespace {

using Maker = std::unique_ptr<Command> (*)(GenericReader& reader);

// A constructor has no address, so each instantiation wraps one in a plain function. This gives
// the table entries of a single pointer type, whatever class they make.
template <typename Made>
std::unique_ptr<Command> make(GenericReader& reader) {
    return std::make_unique<Made>(reader);
}

// The keyword is held as the address of its variable, not as its text, so the text is read at each
// lookup and the table does not copy it when it is set up.
struct CommandRow {
    const char* const* keyword;
    Maker maker;
};

// Tested in this order.
const CommandRow commandRows[] = {
    {&T_CreateDiscussion, make<discussion::CreateDiscussionCommand>},
    {&T_Comment, make<discussion::CommentCommand>},
    {&T_Discussion, make<discussion::DiscussionCommand>},
    {&T_DiscussionFilter, make<discussion::DiscussionFilter>},
    {&T_AddComment, make<discussion::AddCommentCommand>},
    {&T_DeleteDiscussion, make<discussion::DeleteDiscussionCommand>},
    {&T_DiscussionDeleted, make<discussion::IsDiscussionDeletedCommand>},
    {&T_InitialiseRelationalStore, make<InitialiseRelationalStoreCommand>},
};

}  // namespace

Message CommandFactory::createCommand(GenericReader::AutoPtr& reader, std::unique_ptr<Command>& command) {
    for (const CommandRow& row : commandRows) {
        // The element is skipped only once a row has matched. Every row therefore tests the same
        // element, and the maker starts with the reader past it, at the command's first value.
        if (!reader->is(*row.keyword)) continue;
        reader->skip();
        try {
            // The assignment happens only after the constructor has returned, so a constructor
            // that throws leaves `command` holding what it held before. Only a thrown Message
            // becomes a result here; an exception of another type passes on to the caller.
            command = row.maker(*reader);
            return Message();
        } catch (const Message& failure) {
            std::string line;
            StringSprl(line, Log_CommandFromStream__s_Mess_EN_PRIVATE, logEscape(failure.getText().c_str()).c_str());
            Debug::logDebugEvent(line);
            return failure;
        }
    }
    // Reached only when no row matched, so the reader has not been skipped and `command` has not
    // been assigned.
    return Message(Error_UnrecognisedCommandToken_Mess_EN_PRIVATE, UnrecognisedCommand, 0);
}

Message CommandFactory::createCommandFromTokens(std::string& text, std::unique_ptr<Command>& command) {
    GenericReader::AutoPtr reader = GenericReader::createTokenReader(text);
    return createCommand(reader, command);
}

Message CommandFactory::createCommandFromXml(std::string& text, std::unique_ptr<Command>& command) {
    GenericReader::AutoPtr reader = GenericReader::createXmlReader(text);
    return createCommand(reader, command);
}

const char* CommandFactory::createCommand(std::string& text, std::unique_ptr<Command>& command) {
    Message result = createCommandFromTokens(text, command);
    return static_cast<char*>(result);
}

}  // namespace relationaldb
