#pragma once
// Makes a relational command from its token-stream text: a whole in-memory
// token stream whose first element names the command. The element's
// keyword picks the class (a whole-keyword match, so "Discussion" never
// takes a "DiscussionFilter" element), whose constructor reads the rest of
// the element; nothing after what it reads is consulted.
//
// Named, tested in this order: "CreateDiscussion", "Comment", "Discussion",
// "DiscussionFilter", "AddComment", "DeleteDiscussion", "IsDiscussionDeleted"
// (relational/DiscussionQueries.h, relational/DiscussionChanges.h) and "IRS"
// (relational/InitialiseRelationalStoreCommand.h).
//
// Failures leave the owning pointer as it was: a text that names no command
// (also an empty one, or one too short for the stream header) gives 999
// "The token is not valid command"; a failure raised while the command reads
// its values is the result as it was raised (text, number and facility),
// with a DEBUG line in the library log.
#include "database/GenericReader.h"
#include "generic/Message.h"
#include "relational/Command.h"

#include <memory>
#include <string>

namespace relationaldb {

class CommandFactory {
public:
    // The command of the element the reader is before.
    static Message createCommand(GenericReader::AutoPtr& reader, std::unique_ptr<Command>& command);
    // Over a token reader of the text.
    static Message createCommandFromTokens(std::string& text, std::unique_ptr<Command>& command);
    // Over an XML reader of the text (which offers no element: see
    // database/XmlReader.h). The server never calls it.
    static Message createCommandFromXml(std::string& text, std::unique_ptr<Command>& command);
    // createCommandFromTokens as the file layer wants it: null with
    // `command` set, or the failure's text interned (the caller releases it).
    static const char* createCommand(std::string& text, std::unique_ptr<Command>& command);
};

}  // namespace relationaldb
