/*
 * Carries messages between the broker and the manager. Outgoing ones are serialized and sent at
 * once; incoming ones are decoded in the broker's callback and put in the processor's queue, and a
 * byte in a pipe wakes the loop that calls processAllMessages. That call hands answers to the
 * manager's cache. A broker exception takes the same way as a restart message. The queue is shared
 * between threads under its lock, and handlers run outside it.
 */
#include "security/ServerSecurityMessaging.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/ProductLogger.h"
#include "security/ServerSecurityManager.h"

namespace ServerSecurity {

namespace {

using Debug::Logger;

Logger& programLog() { return Logger::getLogger(); }

}  // namespace

void logSecurityError(const std::string& text) {
    programLog().writeLn(Logger::LogAlways, "%s", text.c_str());
    log4cxx::LoggerPtr logger = Debug::getLogger();
    if (logger != nullptr && logger->isErrorEnabled()) LOG4CXX_ERROR(logger, text);
}

ServerSecurityProducer::ServerSecurityProducer(const std::string& brokerUri, const std::string& channel,
                                               bool useTopic, const char* name)
    : GenericMessageProducer(brokerUri, channel, useTopic, name) {}

const char* ServerSecurityProducer::sendMessage(const ServerSecurityMessage& message) {
    // serialize raises for text it cannot write, so in that case nothing reaches the broker. The
    // body has to live until the send returns because only a pointer to it is passed.
    const std::string body = message.serialize();
    std::map<std::string, std::string> properties{{"Type", "SSS"}};
    return sendByteMessage(reinterpret_cast<const unsigned char*>(body.data()), static_cast<unsigned>(body.size()),
                           properties);
}

// The processor is kept by reference and must outlive the consumer.
ServerSecurityConsumer::ServerSecurityConsumer(const std::string& brokerUri, const std::string& channel,
                                               bool useTopic, const std::string& selector,
                                               ServerSecurityProcessor& processor)
    : GenericMessageConsumer(brokerUri, channel, selector, useTopic), processor(processor) {}

ServerSecurityConsumer::ServerSecurityConsumer(const std::string& brokerUri, cms::Destination*& destination,
                                               const std::string& selector, ServerSecurityProcessor& processor)
    : GenericMessageConsumer(brokerUri, destination, selector), processor(processor) {}

ServerSecurityConsumer::~ServerSecurityConsumer() { cleanup(); }

void ServerSecurityConsumer::onMessage(const cms::Message* message) {
    // Takes ownership first, so the message is deleted on every way out.
    std::unique_ptr<const cms::Message> owned(message);
    const auto* bytes = dynamic_cast<const cms::BytesMessage*>(message);
    if (bytes == nullptr) {
        programLog().writeLn(Logger::LogAlways, "%s",
                             "Unexpected message type (ByteMessage is expected for ServerSecurit messages.)");
        return;
    }
    // No exception may leave the callback into the broker library. For a refused body deserialize
    // has already logged the cause; the line in the handler marks the message as dropped.
    try {
        const std::vector<unsigned char>& body = bytes->getBodyBytes();
        std::unique_ptr<ServerSecurityMessage> decoded =
            ServerSecurityMessage::deserialize(reinterpret_cast<const char*>(body.data()), body.size());
        if (decoded) processor.pushMessage(std::move(decoded));
    } catch (...) {
        logSecurityError("CMS Message couldn't be converted to a ServerSecurity message.");
    }
}

void ServerSecurityConsumer::onException(const cms::CMSException& exception) {
    logSecurityError("A CMS exception occurred consuming a message in tolvad: " + logEscape(exception.getMessage().c_str()));
    // The restart is queued, not run here, so it happens in processAllMessages and not inside the
    // callback of a consumer.
    processor.pushMessage(ServerSecurityMessage::createMessage(MT_RESTART_SERVER_MESSAGING));
}

ServerSecurityProcessor::ServerSecurityProcessor(ServerSecurityManager& manager) : manager(manager) {
    int ends[2];
    // Non-blocking ends keep a push from waiting on a full pipe and let drainWake stop at an empty
    // one; close-on-exec keeps them out of started programs.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
}

ServerSecurityProcessor::~ServerSecurityProcessor() {
    if (wakeRead >= 0) close(wakeRead);
    if (wakeWrite >= 0) close(wakeWrite);
}

void ServerSecurityProcessor::pushMessage(std::unique_ptr<ServerSecurityMessage> message) {
    if (!message) return;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // The bound does not hold for a restart message, or a full queue would swallow the request
        // that restarts messaging.
        if (messages.size() >= MaxQueuedMessages && message->getName() != MT_RESTART_SERVER_MESSAGING) {
            dropped = true;
        } else {
            messages.push_back(std::move(message));
        }
    }
    if (dropped) {
        programLog().writeLn(Logger::LogAlways, "ServerSecurity message dropped: %zu messages are queued already",
                             MaxQueuedMessages);
        return;
    }
    // A full pipe already wakes the loop.
    if (wakeWrite >= 0) {
        const char byte = 1;
        ssize_t ignored = write(wakeWrite, &byte, 1);
        (void)ignored;
    }
}

void ServerSecurityProcessor::drainWake() {
    if (wakeRead < 0) return;
    char bytes[256];
    // Reads until the pipe is empty: after 300 pushes the reads give 256, then 44, then -1.
    while (read(wakeRead, bytes, sizeof bytes) > 0) {
    }
}

std::size_t ServerSecurityProcessor::queued() {
    std::lock_guard<std::mutex> guard(lock);
    return messages.size();
}

int ServerSecurityProcessor::processAllMessages() {
    // Emptying the pipe has to come first. A message pushed after it leaves a byte and at worst
    // causes one idle wake; the other way round, its byte could be drained while the message stays
    // queued with nothing to wake the loop.
    drainWake();
    int handled = 0;
    for (;;) {
        std::unique_ptr<ServerSecurityMessage> message;
        {
            // The lock covers only the removal, so broker threads can push while a handler runs,
            // and messages that arrive meanwhile are still handled in this call.
            std::lock_guard<std::mutex> guard(lock);
            if (messages.empty()) return handled;
            message = std::move(messages.front());
            messages.pop_front();
        }
        if (!message) continue;
        process(message.get());
        ++handled;
    }
}

void ServerSecurityProcessor::process(ServerSecurityMessage* message) {
    const std::string name = message->getName();
    if (name == MT_ACCESS_CHECK_RESPONSE) {
        processAccessCheckResponse(message);
    } else if (name == MT_IDENTIFY_USER_RESPONSE) {
        processUserIdentifyResponse(message);
    } else if (name == MT_RESTART_SERVER_MESSAGING) {
        processRestartServer(message);
    } else if (name == MT_SAVE_PWV_USER_RESPONSE) {
        processSaveUserResponse(message);
    } else if (name == MT_SIGN_PWV_USERS_RESPONSE) {
        processSignUsersResponse(message);
    } else {
        programLog().writeLn(Logger::LogAlways, "%s", "Unknown ServerSecurity message.");
    }
    // Runs after the handler for every kind, unknown ones included; handlers therefore only borrow
    // the message.
    std::string text;
    if (message->getParamValue("logMessage", text) && !text.empty()) {
        programLog().writeLn(Logger::LogAlways, "SSS: %s", logEscape(text.c_str()).c_str());
    }
}

void ServerSecurityProcessor::processRestartServer(ServerSecurityMessage*) { manager.restartMessaging(); }

void ServerSecurityProcessor::processUserIdentifyResponse(ServerSecurityMessage* message) {
    manager.getCache().addToProcessedList(*message);
}

void ServerSecurityProcessor::processSaveUserResponse(ServerSecurityMessage* message) {
    manager.getCache().addToProcessedList(*message);
}

void ServerSecurityProcessor::processSignUsersResponse(ServerSecurityMessage* message) {
    manager.getCache().addToProcessedList(*message);
}

void ServerSecurityProcessor::processAccessCheckResponse(ServerSecurityMessage* message) {
    int id = 0;
    int responseId = 0;
    int rights = 0;
    std::string resource;
    std::string type;
    std::string userId;
    std::string name;
    // One missing parameter drops the whole answer, while a present but empty text passes. id and
    // responseId are read just to make sure they hold numbers; the matching is left to
    // removeFromWaitingList.
    if (!message->getParamValueInt("id", id) || !message->getParamValueInt("responseId", responseId) ||
        !message->getParamValue("resource", resource) || !message->getParamValue("type", type) ||
        !message->getParamValue("userId", userId) || !message->getParamValueInt("rights", rights) ||
        !message->getParamValue("name", name)) {
        programLog().writeLn(Logger::LogAlways, "%s", "Access check response doesn't have the required parameters");
        return;
    }
    // Rights are stored only for the waiting request they answer; a late or
    // unsolicited answer grants nothing.
    if (!manager.getCache().removeFromWaitingList(*message)) {
        programLog().writeLn(Logger::LogAlways, "Unknown response for resource '%s'", logEscape(name.c_str()).c_str());
        return;
    }
    // The comparison is exact; a type other than "FileOpen" and "FileLock" gives UNKNOWN, and the
    // rights are stored under that kind.
    const Resource::Type kind = type == MST_ACRT_FILE_OPEN   ? Resource::NODE
                                : type == MST_ACRT_FILE_LOCK ? Resource::LOCK
                                                             : Resource::UNKNOWN;
    manager.getCache().addUserRights(Resource(resource, kind, name), userId, rights);
}

}  // namespace ServerSecurity
