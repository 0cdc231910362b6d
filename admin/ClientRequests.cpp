// The client library's single requests.
#include "admin/ClientRequests.h"

#include <cstring>

#include "admin/ClientConnection.h"
#include "admin/MorvelMessages.h"
#include "database/Handshake.h"
#include "database/Packet.h"
#include "general/InternedStrings.h"
#include "general/SimpleGlobals.h"

namespace TolvadProtocol {

namespace {

const char* const ProbePassword = "QIMBA";
const char* const OtherProbePassword = "UQY";

// A success carries the class and type of the request it answers in replyClass and replyType.
// Comparing them as well keeps a success to some other request from being taken for this one: an
// "A"/"S" to "A"/"G" does not satisfy a caller that sent "A"/"v".
bool isSuccessTo(const dbp_packet* reply, char packetClass, char packetType) {
    return reply && reply->packetClass == 'A' && reply->packetType == 'S' && reply->replyClass == packetClass &&
           reply->replyType == packetType;
}

// A request of that class and type with the texts as its string arguments;
// null when it cannot be built.
PacketPtr requestOf(char packetClass, char packetType, std::initializer_list<const char*> texts) {
    PacketPtr packet(dbp_returnPacket(packetClass, packetType, '0', '0', 0, 0, static_cast<unsigned>(texts.size())));
    for (const char* text : texts) {
        // A null text is sent as an empty one, so that the number of arguments stays the one
        // announced above; on a failure the unfinished packet is freed with its PacketPtr.
        if (!dbp_addStringArg(packet.get(), text ? text : "")) return nullptr;
    }
    return packet;
}

// Runs the request through the request loop; *reply is its reply.
const char* exchange(PacketPtr request, PacketPtr* reply) {
    // The loop puts the reply in place of the request in the same pointer, so the PacketPtr has to
    // give up ownership first; otherwise it would free a packet it no longer holds.
    dbp_packet* packet = request.release();
    const char* error = db_client_sendAndReceivePacket(&packet);
    // On success the pointer holds the reply, on failure still the request.
    if (error) {
        dbp_destroyPacket(packet);
        return error;
    }
    reply->reset(packet);
    return nullptr;
}

// The reply must be a success to that request with `argCount` arguments.
const char* expectSuccess(PacketPtr& reply, char packetClass, char packetType, unsigned argCount) {
    if (isSuccessTo(reply.get(), packetClass, packetType) && reply->argCount == argCount) return nullptr;
    return dbp_getErrorMessage(reply.get());
}

}  // namespace

const char* mrv_auth(const char* password) {
    PacketPtr request = requestOf('M', 'A', {password});
    if (!request) return String_Protocol_Argument_Error_Mess_EN_PRIVATE;
    if (const char* error = db_client_sendPacket(request.get(), true)) return error;
    request.reset();
    dbp_packet* received = nullptr;
    if (const char* error = db_client_receivePacket(&received)) return error;
    PacketPtr reply(received);
    return expectSuccess(reply, 'M', 'A', 0);
}

const char* mrv_fullauth(const char* password) {
    if (const char* error = mrv_auth(password)) return error;
    const bool givenProbe = password && std::strcmp(password, ProbePassword) == 0;
    // mrv_auth gives null for success, so a null result means the probe was let in. Any error
    // counts as a refusal, even a broken connection; the last mrv_auth then brings up that trouble
    // if it persists.
    const bool probeAccepted = !mrv_auth(givenProbe ? OtherProbePassword : ProbePassword);
    // With password "abc", an accepted probe shows that the server does not tell passwords apart,
    // so the result is an error. With an empty or null password the same outcome is success,
    // because the caller claimed no password.
    if (probeAccepted && password && *password) return Error_IncorrectPassword_Mess_EN_PRIVATE;
    // A refused probe leaves the connection refused: authorise again.
    return probeAccepted ? nullptr : mrv_auth(password);
}

const char* db_getServerOption(const char* name, char** value) {
    if (value) *value = nullptr;
    if (serverproto_major <= 4 && serverproto_minor < 3) return Error_RequestNotSupported_Mess_EN_PRIVATE;
    PacketPtr request = requestOf('A', 'G', {name});
    if (!request) return String_Protocol_Error_Mess_EN_PRIVATE;
    PacketPtr reply;
    if (const char* error = exchange(std::move(request), &reply)) return error;
    if (const char* error = expectSuccess(reply, 'A', 'G', 1)) return error;
    char* text = nullptr;
    if (!dbp_getStringArg(reply.get(), 0, &text)) return dbp_getErrorMessage(reply.get());
    // The text is the caller's to release only when it can be handed over; without a place for it,
    // it is released here.
    if (value)
        *value = text;
    else
        Str_Delete_Ex(nullptr, text);
    return nullptr;
}

const char* db_setClientOption(const char* name, bool value) {
    if (serverproto_major <= 9 && serverproto_minor < 4) return Str_Save_Ex(nullptr, Error_RequestNotSupported_Mess_EN_PRIVATE);
    PacketPtr request = requestOf('A', 'Y', {name, value ? "True" : "False"});
    if (!request) return nullptr;
    PacketPtr reply;
    return exchange(std::move(request), &reply);
}

const char* db_getNotificationSettings(bool* ernEnabled, bool* dcnEnabled, bool* dcnWorking, std::string& brokerUri,
                                       std::string& channelName) {
    PacketPtr request(dbp_returnPacket('A', 'N', '0', '0', 0, 0, 0));
    if (!request) return String_Protocol_Error_Mess_EN_PRIVATE;
    PacketPtr reply;
    if (const char* error = exchange(std::move(request), &reply)) return error;
    if (const char* error = expectSuccess(reply, 'A', 'N', 4)) return error;
    int ern = 0;
    int dcn = 0;
    char* uri = nullptr;
    char* channel = nullptr;
    if (!dbp_getIntegerArg(reply.get(), 0, &ern) || !dbp_getIntegerArg(reply.get(), 1, &dcn) ||
        !dbp_getStringArgCopy(reply.get(), 2, &uri))
        return dbp_getErrorMessage(reply.get());
    // Held from here on, so that a failure on the fourth argument still releases the URI text.
    InternedString heldUri(uri);
    if (!dbp_getStringArgCopy(reply.get(), 3, &channel)) return dbp_getErrorMessage(reply.get());
    InternedString heldChannel(channel);
    // Nothing has been written to the caller until this point, so a failed request leaves all
    // outputs as they were. The flags are only ever raised here, so the caller has to start them
    // at false.
    if (ern && ernEnabled) *ernEnabled = true;
    if (dcn && dcnEnabled) *dcnEnabled = true;
    // State 0 sets neither flag, 1 sets both, and 2 sets only dcnEnabled.
    if (dcn && dcn != 2 && dcnWorking) *dcnWorking = true;
    brokerUri = uri;
    channelName = channel;
    return nullptr;
}

const char* db_send_lock_request(const char* item, const char* text1, const char* text2, int number,
                                 unsigned flags, const char* text3, unsigned mode) {
    if (serverproto_major == 9 && serverproto_minor <= 2) return Error_RequestNotSupported_Mess_EN_PRIVATE;
    PacketPtr request(dbp_returnPacket('D', 'R', '0', '0', 0, 0, 8));
    // The order of these calls is the order of the arguments in the packet: item, text1, the user,
    // text2, number, flags, text3, mode. The chain stops at the first failure, and the PacketPtr
    // then frees what was built.
    const bool built = request && dbp_addStringArg(request.get(), item) && dbp_addStringArg(request.get(), text1) &&
                       dbp_addStringArg(request.get(), this_user) && dbp_addStringArg(request.get(), text2) &&
                       dbp_addIntegerArg(request.get(), number) &&
                       dbp_addIntegerArg(request.get(), static_cast<int>(flags)) &&
                       dbp_addStringArg(request.get(), text3) && dbp_addIntegerArg(request.get(), static_cast<int>(mode));
    if (!built) return String_Protocol_Error_Mess_EN_PRIVATE;
    PacketPtr reply;
    return exchange(std::move(request), &reply);
}

const char* db_sendBroadcastMsg(const char* message) {
    if (serverproto_major == 9 && serverproto_minor <= 1) return Error_RequestNotSupported_Mess_EN_PRIVATE;
    const std::string heading = std::string("Broadcast Message from ") + (this_user ? this_user : "") + "@" +
                                (sys_hostname ? sys_hostname : "") + ":\n";
    // The heading is an argument of its own before the message, for example "Broadcast Message
    // from user1@host1:" and a newline, then the text.
    PacketPtr request = requestOf('A', 'B', {heading.c_str(), message});
    if (!request) return String_Protocol_Error_Mess_EN_PRIVATE;
    PacketPtr reply;
    return exchange(std::move(request), &reply);
}

const char* db_signPwvUsers() {
    PacketPtr request(dbp_returnPacket('A', 'g', '0', '0', 0, 0, 0));
    if (!request) return nullptr;
    PacketPtr reply;
    if (const char* error = exchange(std::move(request), &reply)) return error;
    return expectSuccess(reply, 'A', 'g', 0);
}

const char* db_savePwvUser(const char* name, const char* id, const char* attributes) {
    PacketPtr request = requestOf('A', 'v', {name, id, attributes});
    if (!request) return nullptr;
    PacketPtr reply;
    if (const char* error = exchange(std::move(request), &reply)) return error;
    return expectSuccess(reply, 'A', 'v', 0);
}

const char* db_serverLogin(const char* user, const char* password) {
    std::string enciphered;
    PacketPtr request(dbp_returnPacket('A', 'l', '0', '0', 0, 0, 2));
    char* block = nullptr;
    // The block is allocated last, so a failure earlier in the chain leaves nothing but the
    // request to free, which its PacketPtr does.
    const bool built = request && encipherLoginPassword(password ? password : "", enciphered) &&
                       dbp_addStringArg(request.get(), user) &&
                       (block = dbp_newData(static_cast<int>(enciphered.size()))) != nullptr;
    if (!built) return Error_ServerLoginFailed_Mess_EN_PRIVATE;
    std::memcpy(block, enciphered.data(), enciphered.size());
    // The packet takes over the block only when this succeeds; on failure it still belongs to this
    // function and has to be disposed of. The length goes along because enciphered bytes may
    // contain zeros, which would cut a string argument short.
    if (!dbp_addDataArg(request.get(), static_cast<int>(enciphered.size()), block, 1)) {
        dbp_disposeData(block);
        return Error_ServerLoginFailed_Mess_EN_PRIVATE;
    }
    PacketPtr reply;
    if (const char* error = exchange(std::move(request), &reply)) return error;
    return expectSuccess(reply, 'A', 'l', 0);
}

}  // namespace TolvadProtocol
