// Class "A": the packets about the connection itself, dispatched on their
// type letter. Reply types sent as requests ("F", "S") are argument errors;
// the types not served yet (the options, messages and sessions requests)
// and any unknown type answer "database protocol error". Every failure
// returned here closes the connection.
#include "database/DatabaseMessages.h"
#include "database/Packet.h"
#include "server/ConnectPackets.h"
#include "server/Handshake.h"
#include "server/PacketHandlers.h"
#include "server/Reconnect.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

const char* serverProcessAdminPacket(dbp_packet* packet, Process* connection) {
    if (packet == nullptr) return String_Protocol_Error_Mess_EN_PRIVATE;
    switch (packet->packetType) {
    case 'A':
    case 'C':
    case 'a':
    case 'c':
        return serverAdminConnect(packet, connection);
    case 'D':
        return serverAdminDisconnect(packet, connection);
    case 'l':
        return serverAdminLogin(packet, connection);
    case 'R':
    case 'r':
        return serverReconnect(packet, connection);
    case 'y':
        return serverChallengeResponse(packet, connection);
    case 'F':
    case 'S':
        return String_ProtocolArgumentError_Mess_EN_PRIVATE;
    default:
        return String_Protocol_Error_Mess_EN_PRIVATE;
    }
}

}  // namespace TolvadProtocol
