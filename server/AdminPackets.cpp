// Class "A": the packets about the connection itself, dispatched on their
// type letter. Types whose handling is not built yet answer "database
// protocol error", which closes the connection.
#include "database/DatabaseMessages.h"
#include "database/Packet.h"
#include "server/Handshake.h"
#include "server/PacketHandlers.h"
#include "server/Reconnect.h"

namespace TolvadProtocol {

const char* serverProcessAdminPacket(dbp_packet* packet, Process* connection) {
    if (packet == nullptr) return String_Protocol_Error_Mess_EN_PRIVATE;
    switch (packet->packetType) {
    case 'R':
    case 'r':
        return serverReconnect(packet, connection);
    case 'y':
        return serverChallengeResponse(packet, connection);
    default:
        return String_Protocol_Error_Mess_EN_PRIVATE;
    }
}

}  // namespace TolvadProtocol
