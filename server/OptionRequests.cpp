/*
 * Answers the requests that set, read and delete options, both the server's own and those kept for
 * a single connection. Each handler first checks the argument kinds, where a mismatch is answered
 * through replyFatal; later problems are texts answered through replyFailure. The changing
 * handlers carry one failure text through their checks, null meaning go on, so the first problem
 * found is the one reported and nothing is stored after it.
 */
#include "server/OptionRequests.h"

#include <string>

#include "database/Packet.h"
#include "database/ServerOptions.h"
#include "server/AdministratorRights.h"
#include "server/OptionRules.h"
#include "server/Process.h"
#include "server/RequestArguments.h"
#include "server/RequestReplies.h"
#include "server/SettingsFile.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

const char* argumentError(const dbp_packet* request, Process* connection) {
    return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
}

// Why the connection may not change the server option; null when it may.
const char* checkServerOptionChange(const std::string& name, const Process* connection) {
    // The name is checked before the rights, so a malformed name gets the same answer whoever
    // sends it.
    if (const char* invalid = checkOptionName(name)) return invalid;
    if (isProtectedOption(name) && !isAdministrator(connection)) return Error_OnlyAdministrator_Mess_EN_PRIVATE;
    return nullptr;
}

// Why the value may not be stored under the name in `options`; null when
// it may.
const char* checkNewValue(const std::map<std::string, std::string>& options, const std::string& name,
                          const std::string& value) {
    // The caller passes the map the option would go into, either the server's settings or the
    // connection's options, so the room is judged for that map alone.
    if (const char* invalid = checkOptionValue(value)) return invalid;
    return checkRoomForOption(options, name);
}

const char* replyValue(const dbp_packet* request, const std::string& value, Process* connection) {
    dbp_packet* reply = dbp_successPacket(request, 1);
    // A reply that could not take its value is destroyed and handed on as null, so no success
    // packet without the value is sent.
    if (reply != nullptr && !dbp_addStringArg(reply, value.c_str())) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return replySuccess(reply, request, connection);
}

// The success reply, or the failure told to the client.
const char* replyOutcome(const dbp_packet* request, const char* failure, Process* connection) {
    // The failure comes before the connection here, the reverse of the order used in
    // server/NameConversion.cpp.
    return failure != nullptr ? replyFailure(request, failure, connection) : replyDone(request, connection);
}

}  // namespace

const char* serverSetOption(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "SS")) return argumentError(packet, connection);
    const std::string name = requestText(packet, 0);
    const std::string value = requestText(packet, 1);
    const char* failure = checkServerOptionChange(name, connection);
    if (failure == nullptr) failure = checkNewValue(settings, name, value);
    // Runs only when both checks passed; its own failure text, if it returns one, becomes the
    // reply.
    if (failure == nullptr) failure = setOptionValue(name, value);
    return replyOutcome(packet, failure, connection);
}

const char* serverGetOption(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "S")) return argumentError(packet, connection);
    std::string value;
    // Returns true when the option exists, unlike the connection's method of the same name, which
    // returns null on success and a text on failure.
    if (!getOptionValue(requestText(packet, 0), value)) {
        return replyFailure(packet, String_NoSuchOption_Mess_EN_PRIVATE, connection);
    }
    return replyValue(packet, value, connection);
}

const char* serverDeleteOption(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "S")) return argumentError(packet, connection);
    const std::string name = requestText(packet, 0);
    const char* failure = checkServerOptionChange(name, connection);
    if (failure == nullptr) failure = deleteOptionValue(name);
    return replyOutcome(packet, failure, connection);
}

const char* serverGetClientOption(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "S")) return argumentError(packet, connection);
    std::string value;
    if (const char* missing = connection->getOptionValue(requestText(packet, 0), value)) {
        return replyFailure(packet, missing, connection);
    }
    return replyValue(packet, value, connection);
}

const char* serverSetClientOption(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "SS")) return argumentError(packet, connection);
    const std::string name = requestText(packet, 0);
    const std::string value = requestText(packet, 1);
    // Only the form of the name is checked, without the administrator rule, because the value goes
    // into this connection's own options.
    const char* failure = checkOptionName(name);
    if (failure == nullptr) failure = checkNewValue(connection->options, name, value);
    if (failure == nullptr) connection->setOptionValue(name, value);
    return replyOutcome(packet, failure, connection);
}

const char* serverDeleteClientOption(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "S")) return argumentError(packet, connection);
    // The name goes to the connection unchecked, and whatever text it returns is the refusal; null
    // gives the success reply.
    return replyOutcome(packet, connection->deleteOptionValue(requestText(packet, 0)), connection);
}

}  // namespace TolvadProtocol
