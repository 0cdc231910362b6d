/*
 * Builds packets that answer no request and sends them to connected clients. User messages, single
 * or broadcast, are built by messageFrom, while lock notices fill their own packet; both start
 * from unsolicitedPacket and leave through sendUnsolicited. Recipients are tested with isConnected
 * before a send, and one that fails the test is passed over without an error. The broadcast walks
 * the shared process list procs and builds its packet once for all recipients.
 */
#include "server/UnsolicitedPackets.h"

#include "database/Packet.h"
#include "general/Buffer.h"
#include "general/InternedStrings.h"
#include "general/ServerTime.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "server/Sequencing.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

bool isConnected(const Process* recipient) {
    return recipient != nullptr && recipient->stream != nullptr && recipient->connId != -1;
}

// An unsolicited packet: it answers nothing and is stamped with the server
// clock when sent.
PacketPtr unsolicitedPacket(char type, unsigned argCount) {
    return PacketPtr(dbp_returnPacket('A', type, '0', '0', ServerTime::timestamp(), 0, argCount));
}

PacketPtr messageFrom(const char* header, const char* message, const Process* sender) {
    PacketPtr packet = unsolicitedPacket('O', 3);
    // The chain stops at the first failure, so no argument is added to a null packet. A null
    // sender travels as connection id -1, the value isConnected takes as having no id.
    const bool built = packet && dbp_addStringArg(packet.get(), header) && dbp_addStringArg(packet.get(), message) &&
                       dbp_addIntegerArg(packet.get(), sender != nullptr ? sender->connId : -1);
    // A half-built packet is dropped here, so callers need only test for null.
    if (!built) packet.reset();
    return packet;
}

// Sent without consuming a sequence number, and never cached.
const char* sendUnsolicited(dbp_packet* packet, Process* recipient) {
    return db_server_sendPacket(packet, recipient, false);
}

}  // namespace

const char* db_server_sendMessageFrom(const char* header, const char* message, Process* sender, Process* recipient) {
    if (!isConnected(recipient)) return nullptr;
    PacketPtr packet = messageFrom(header, message, sender);
    if (!packet) return String_ProtocolArgumentError_Mess_EN_PRIVATE;
    return sendUnsolicited(packet.get(), recipient);
}

const char* db_server_sendLockAvailableMessage(const char* name, int first, unsigned second, Process* recipient) {
    if (!isConnected(recipient)) return nullptr;
    PacketPtr packet = unsolicitedPacket('K', 3);
    // The second number travels as a signed integer: 4294967295 arrives as -1.
    const bool built = packet && dbp_addStringArg(packet.get(), name) && dbp_addIntegerArg(packet.get(), first) &&
                       dbp_addIntegerArg(packet.get(), static_cast<int>(second));
    if (!built) return String_ProtocolArgumentError_Mess_EN_PRIVATE;
    return sendUnsolicited(packet.get(), recipient);
}

std::string messageHeader(const Process* sender) {
    std::string header;
    const char* user = sender != nullptr ? sender->user : nullptr;
    const char* host = sender != nullptr ? sender->host : nullptr;
    // Null and empty names are treated alike: user "ann" with an empty host gives "ann" and
    // "Unknown".
    StringSprl(header, String_MessageFrom__s_s_Mess_EN_PRIVATE, user != nullptr && *user ? user : "Unknown",
               host != nullptr && *host ? host : "Unknown");
    return header;
}

const char* db_server_broadcastPacket(dbp_packet* request, Process* sender) {
    char* text = nullptr;
    if (!dbp_getStringArgCopy(request, 0, &text)) return String_ProtocolArgumentError_Mess_EN_PRIVATE;
    // The first argument only has to be present as a string; its copy is released at once, before
    // text is reused for the message.
    Str_Delete_Ex(nullptr, text);
    if (!dbp_getStringArgCopy(request, 1, &text)) return String_ProtocolArgumentError_Mess_EN_PRIVATE;
    InternedString message(text);
    PacketPtr packet = messageFrom(messageHeader(sender).c_str(), message.get(), sender);
    if (!packet) return String_ProtocolArgumentError_Mess_EN_PRIVATE;
    for (Process* recipient = procs.head; recipient != nullptr; recipient = recipient->next) {
        // The sender does not get its own message back, and connections without a stream or an id
        // do not stop the loop.
        if (recipient == sender || !isConnected(recipient)) continue;
        // Recipients earlier in the list have already been sent the message when a failure returns
        // here; later ones are not tried.
        if (const char* failure = sendUnsolicited(packet.get(), recipient)) return failure;
    }
    return nullptr;
}

}  // namespace TolvadProtocol
