// Class "A": the packets about the connection itself, its options, its
// messages and sessions, dispatched on their type letter. Reply types sent
// as requests ("F", "S") are argument errors; any unknown type answers
// "database protocol error". Every failure returned here closes the
// connection.
#include "database/DatabaseMessages.h"
#include "database/Packet.h"
#include "server/AdminRequests.h"
#include "server/ConnectPackets.h"
#include "server/Handshake.h"
#include "server/OptionRequests.h"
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
    case 'E': return serverSetOption(packet, connection);
    case 'G': return serverGetOption(packet, connection);
    case 'L': return serverDeleteOption(packet, connection);
    case 'X': return serverGetClientOption(packet, connection);
    case 'Y': return serverSetClientOption(packet, connection);
    case 'Z': return serverDeleteClientOption(packet, connection);
    case 'B': return serverBroadcast(packet, connection);
    case 'U': return serverUnicast(packet, connection);
    case 'N': return serverGetNotificationSettings(packet, connection);
    case 'T': return serverRegisterSessions(packet, connection);
    case 'g': return serverPwvSignUsers(packet, connection);
    case 'v': return serverPwvUserSave(packet, connection);
    case 'F':
    case 'S':
        return String_ProtocolArgumentError_Mess_EN_PRIVATE;
    default:
        return String_Protocol_Error_Mess_EN_PRIVATE;
    }
}

}  // namespace TolvadProtocol
