/*
 * Checks the arguments of each request, hands the work to the message senders, the notification
 * module, the sessions registry or the security monitor, and turns the outcome into a reply. The
 * result of a reply helper becomes the handler's own result. Message sends end in replySent and
 * monitor calls in replyMonitorOutcome, so each kind of outcome is translated in one place.
 * Session lists live in the shared QebSessionsRegistry; the connection itself is only marked with
 * registersSessions once its list is stored.
 */
#include "server/AdminRequests.h"

#include <set>
#include <string>

#include "database/Packet.h"
#include "database/QebSessionsRegistry.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "security/DataChangeNotifications.h"
#include "security/ServerSecurityManager.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "server/RequestArguments.h"
#include "server/RequestReplies.h"
#include "server/TolvadMessages.h"
#include "server/UnsolicitedPackets.h"

namespace TolvadProtocol {

namespace {

const char* const ArgumentError = String_ProtocolArgumentError_Mess_EN_PRIVATE;

ServerSecurity::ServerSecurityManager& monitor() { return ServerSecurity::ServerSecurityManager::getInstance(); }

// The outcome of a message send told to the sender.
const char* replySent(const dbp_packet* request, const char* failure, Process* connection) {
    // The senders return null for success and a text for failure, so null selects the reply
    // without arguments.
    return failure != nullptr ? replyFailure(request, failure, connection) : replyDone(request, connection);
}

// A client above protocol 10.4.
bool newerThan10_4(const Process* connection) {
    // The minor number counts only when the major is exactly 10: 10.4 gives false, 10.5 and 11.0
    // give true.
    return connection->protocolMajor > 10 || (connection->protocolMajor == 10 && connection->protocolMinor > 4);
}

bool allStrings(const dbp_packet* packet) {
    // The walk below sees only arguments that are in the list, so a packet that announces more
    // than it holds must be refused first; callers index up to argCount.
    if (packet->argsAdded != packet->argCount) return false;
    for (const dbp_arg* argument = packet->firstArg; argument != nullptr; argument = argument->next) {
        if (argument->kind != ArgString) return false;
    }
    return true;
}

// The monitor's answer to a directory-server request: done, refused with
// its text (released here), or waiting with the connection no longer
// running.
const char* replyMonitorOutcome(const dbp_packet* request, bool done, char* text, Process* connection) {
    if (done) return replyDone(request, connection);
    // Tested before any failure reply: a waiting request also arrives with done false, and
    // answering it here would report a refusal before there is a decision.
    if (connection->state != PROC_RUNNING) return nullptr;  // the security service was asked
    const char* failure = replyFailure(request, text != nullptr ? text : "", connection);
    // Released only after replyFailure has read the text.
    Str_Delete_Ex(nullptr, text);
    return failure;
}

}  // namespace

const char* serverBroadcast(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "SS")) return ArgumentError;
    // Argument 1 is the message here, while in serverUnicast it is argument 0. A message of
    // exactly MessageMaxLength bytes still passes.
    if (requestText(packet, 1).size() > MessageMaxLength) {
        return replyFailure(packet, Error_MessageTooLong_Mess_EN_PRIVATE, connection);
    }
    return replySent(packet, db_server_broadcastPacket(packet, connection), connection);
}

const char* serverUnicast(dbp_packet* packet, Process* connection) {
    int recipientId = 0;
    if (!hasArguments(packet, "SSI") || !dbp_getIntegerArg(packet, 2, &recipientId)) return ArgumentError;
    const std::string message = requestText(packet, 0);
    if (message.size() > MessageMaxLength) {
        return replyFailure(packet, Error_MessageTooLong_Mess_EN_PRIVATE, connection);
    }
    const char* failure = nullptr;
    // With no such connection failure stays null, so replySent answers the sender with success.
    if (Process* recipient = db_proc_from_procid(recipientId)) {
        failure = db_server_sendMessageFrom(messageHeader(connection).c_str(), message.c_str(), connection, recipient);
    }
    return replySent(packet, failure, connection);
}

const char* serverGetNotificationSettings(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "")) return replyFatal(packet, ArgumentError, connection);
    // Runs before the settings are read, so that the state sent reflects the outcome of this
    // check.
    DataChangeNotifications::checkDcnProducerBeforeSend();
    bool ernsEnabled = false;
    DataChangeNotifications::DcnEnableState state = DataChangeNotifications::DcnNoProducer;
    std::string brokerUri;
    std::string channelName;
    DataChangeNotifications::getNotificationSettings(ernsEnabled, state, brokerUri, channelName);
    const int stateSent = newerThan10_4(connection) ? static_cast<int>(state)
                                                     : (state != DataChangeNotifications::DcnNoProducer ? 1 : 0);
    dbp_packet* reply = dbp_successPacket(packet, 4);
    // The order of the additions is the order the client reads. The chain stops at the first
    // failed addition, and the partly filled reply is then destroyed rather than sent.
    const bool built = reply != nullptr && dbp_addIntegerArg(reply, ernsEnabled ? 1 : 0) &&
                       dbp_addIntegerArg(reply, stateSent) && dbp_addStringArg(reply, brokerUri.c_str()) &&
                       dbp_addStringArg(reply, channelName.c_str());
    if (!built) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return replySuccess(reply, packet, connection);
}

const char* serverRegisterSessions(dbp_packet* packet, Process* connection) {
    if (packet->argCount < 1 || !allStrings(packet)) return replyFatal(packet, ArgumentError, connection);
    const std::string server = requestText(packet, 0);
    if (!isPlainText(server, WebAccessNameMaxLength)) return replyFatal(packet, ArgumentError, connection);

    // A set, so an id given twice is stored once, and a repeat does not count in leftOut.
    std::set<std::string> sessions;
    int leftOut = 0;
    for (unsigned index = 1; index < packet->argCount; ++index) {
        std::string session = requestText(packet, index);
        if (isPlainText(session, WebAccessNameMaxLength)) {
            sessions.insert(std::move(session));
        } else {
            ++leftOut;
        }
    }
    if (leftOut != 0) {
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, Info_SessionIdsLeftOut__s_d_Mess_EN_PRIVATE,
                                           logEscape(server.c_str()).c_str(), leftOut);
    }
    QebSessionsRegistry& registry = QebSessionsRegistry::getRegistry();
    // The limit stops new names only. With 1000 lists a server that already has one may still
    // replace it; with 999 a new server is accepted as the thousandth. A refusal leaves the
    // registry as it was.
    if (registry.liveListCount() >= MaxWebAccessServers && !registry.hasSessionsList(server)) {
        return replyFailure(packet, Error_TooManyWebAccessServers_Mess_EN_PRIVATE, connection);
    }
    registry.replaceSessionsList(server, sessions);
    connection->registersSessions = true;
    return replyDone(packet, connection);
}

const char* serverPwvSignUsers(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "")) return ArgumentError;
    char* text = nullptr;
    // The monitor fills text through a reference; replyMonitorOutcome then takes over its release.
    const bool done = monitor().signPwvUsers(connection, text);
    return replyMonitorOutcome(packet, done, text, connection);
}

const char* serverPwvUserSave(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "SSS")) return ArgumentError;
    // Copies: the request keeps its strings, so that a request waiting for
    // the security service runs again unchanged.
    char* text = nullptr;
    const bool done = monitor().savePwvUser(connection, requestText(packet, 0), requestText(packet, 1),
                                            requestText(packet, 2), text);
    return replyMonitorOutcome(packet, done, text, connection);
}

}  // namespace TolvadProtocol
