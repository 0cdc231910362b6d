/*
 * Decides whether a received packet may go on and hands it to the handler of its class letter. The
 * id gate runs first, as a separate call; serverProcessPacket then applies the acknowledgement and
 * challenge gates and looks the handler up. The handler table is shared by all connections, so a
 * replaced handler serves them all until it is reset.
 */
#include "server/PacketDispatch.h"

#include <cstring>

#include "database/DatabaseMessages.h"
#include "database/Packet.h"
#include "general/Logger.h"
#include "server/Process.h"
#include "server/Sequencing.h"
#include "server/ServerDefaults.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

struct HandlerEntry {
    char packetClass;
    PacketHandler built;
    PacketHandler current;
};

// Dispatch reads the current handler; the built one is there so that resetPacketHandlers can
// restore it.
HandlerEntry handlers[] = {
    {'A', serverProcessAdminPacket, serverProcessAdminPacket},
    {'B', serverProcessArchivePacket, serverProcessArchivePacket},
    {'C', serverProcessCachePacket, serverProcessCachePacket},
    {'D', serverProcessDataPacket, serverProcessDataPacket},
    {'F', serverProcessFilePacket, serverProcessFilePacket},
    {'I', serverProcessIndexPacket, serverProcessIndexPacket},
    {'M', serverProcessMgmtPacket, serverProcessMgmtPacket},
    {'N', serverProcessNotifyPacket, serverProcessNotifyPacket},
};

HandlerEntry* findHandler(char packetClass) {
    for (HandlerEntry& entry : handlers) {
        if (entry.packetClass == packetClass) return &entry;
    }
    return nullptr;
}

// strchr also finds the terminating zero of the list, so a zero letter has to be ruled out first
// or it would match every list.
bool isOneOf(char letter, const char* letters) { return letter != '\0' && std::strchr(letters, letter) != nullptr; }

// Connection attempts and notifications: what a connection without an id
// may send.
bool isConnectionPacket(const dbp_packet* packet) {
    return (packet->packetClass == 'A' && isOneOf(packet->packetType, "ACRacr")) || packet->packetClass == 'N';
}

// Null when the packet passes the challenge gate of a connection that has
// not answered its challenge yet, else the reason it is refused.
const char* challengeRefusal(const dbp_packet* packet, const Process* connection) {
    // One wrong answer refuses whatever follows, notifications included, so this test comes before
    // the class is looked at.
    if (connection->challengeFailed) return Error_IncorrectChallengeResponse_Mess_EN_PRIVATE;
    switch (packet->packetClass) {
    case 'N':
        return isOneOf(packet->packetType, "ASCP") ? nullptr : Warning_UnexpectedPacketType_Mess_EN_PRIVATE;
    case 'A':
        // Capital letters are refused here though the id gate lets them through: type "C" passes
        // without an id, then fails while a challenge is outstanding, whereas "c" passes both.
        if (isOneOf(packet->packetType, "ACR")) return Warning_UnmodifiedClientConnection_Mess_EN_PRIVATE;
        return isOneOf(packet->packetType, "acry") ? nullptr : Warning_UnexpectedPacketType_Mess_EN_PRIVATE;
    default:
        return Warning_UnexpectedPacketType_Mess_EN_PRIVATE;
    }
}

// The global checkHandshake demands an answer from connections that did not ask for a challenge;
// once challengePending is cleared the gate is open either way.
bool challengeOutstanding(const Process* connection) {
    return (checkHandshake || connection->challengeRequired) && connection->challengePending;
}

}  // namespace

const char* serverCheckConnectionId(const dbp_packet* packet, const Process* connection) {
    const bool hasId = connection->connId != -1;
    if (hasId) {
        return packet->connId == connection->connId ? nullptr : Error_InvalidConnectionId_Mess_EN_PRIVATE;
    }
    // The packet's own id is not compared here, as there is nothing yet to compare it with.
    return isConnectionPacket(packet) ? nullptr : Error_FirstPacketMustBeConnection_Mess_EN_PRIVATE;
}

const char* serverProcessPacket(dbp_packet* packet, Process* connection) {
    if (packet == nullptr) return String_Protocol_Error_Mess_EN_PRIVATE;
    // This comes before the challenge gate, so an ignored request is neither logged nor able to
    // end the connection.
    if (!serverAcknowledgesAllReplies(packet, connection)) return nullptr;
    if (challengeOutstanding(connection)) {
        if (const char* refusal = challengeRefusal(packet, connection)) {
            Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", refusal);
            return String_Protocol_Error_Mess_EN_PRIVATE;
        }
    }
    const PacketHandler handler = serverPacketHandler(packet->packetClass);
    if (handler == nullptr) return String_Protocol_Error_Mess_EN_PRIVATE;
    return handler(packet, connection);
}

PacketHandler serverPacketHandler(char packetClass) {
    const HandlerEntry* entry = findHandler(packetClass);
    return entry != nullptr ? entry->current : nullptr;
}

// Returns the previous handler so that a caller can put it back. Passing a null handler makes the
// class answer like an unknown one.
PacketHandler replacePacketHandler(char packetClass, PacketHandler handler) {
    HandlerEntry* entry = findHandler(packetClass);
    if (entry == nullptr) return nullptr;
    const PacketHandler previous = entry->current;
    entry->current = handler;
    return previous;
}

void resetPacketHandlers() {
    for (HandlerEntry& entry : handlers) entry.current = entry.built;
}

}  // namespace TolvadProtocol
