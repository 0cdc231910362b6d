// The management requests "A" Authorize and "K" KillServer.
#include "server/ManagementPackets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

#include "database/DatabaseMessages.h"
#include "database/Packet.h"
#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "server/AdminPassword.h"
#include "server/MainLoop.h"
#include "server/Process.h"
#include "server/RequestArguments.h"
#include "server/Sequencing.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

constexpr int32_t AdminNotTried = 0;
constexpr int32_t AdminAuthorised = 1;
constexpr int32_t AdminRefused = 2;

// A failure the client is only told about; the connection goes on.
const char* refuse(const dbp_packet* request, Process* connection, const char* text) {
    return serverReturnPacket(nullptr, request->packetClass, request->packetType, nullptr, text, 1, connection);
}

// A fault of the request: told to the client and returned, so that the
// connection is closed.
const char* fault(const dbp_packet* request, Process* connection, const char* text) {
    return serverReturnPacket(nullptr, request->packetClass, request->packetType, text, nullptr, 1, connection);
}

const char* succeed(const dbp_packet* request, Process* connection) {
    return serverReturnPacket(dbp_successPacket(request, 0), request->packetClass, request->packetType, nullptr,
                              nullptr, 0, connection);
}

// The connection's peer is on the loopback network.
bool fromLoopback(const Process* connection) {
    const char* peer = connection->stream != nullptr ? connection->stream->peerName.get() : nullptr;
    in_addr address{};
    return peer != nullptr && inet_pton(AF_INET, peer, &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

const char* authorize(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "S")) return fault(packet, connection, String_ProtocolArgumentError_Mess_EN_PRIVATE);
    if (dbresetpsswd) {
        connection->adminState = AdminRefused;
        return refuse(packet, connection, String_LegacyPasswordNeedsReset_Mess_EN_PRIVATE);
    }
    if (dbpasswdvalid) {
        char* text = nullptr;
        dbp_getStringArgCopy(packet, 0, &text);
        InternedString password(text);
        if (!administratorPasswordMatches(password.get())) {
            connection->adminState = AdminRefused;
            return refuse(packet, connection, String_InvalidPassword_Mess_EN_PRIVATE);
        }
    }
    connection->adminState = AdminAuthorised;
    return succeed(packet, connection);
}

// Whether the connection may stop the server; the refusal is logged, and
// the client hears nothing of it.
bool mayStopServer(const Process* connection) {
    const bool allowed = dbpasswdvalid ? connection->adminState == AdminAuthorised : fromLoopback(connection);
    if (!allowed) {
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "KillServer refused: %s",
                                           connection->getLogDescription().c_str());
    }
    return allowed;
}

const char* killServer(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "")) return String_Protocol_Error_Mess_EN_PRIVATE;
    if (dbresetpsswd && connection->adminState == AdminRefused) {
        return refuse(packet, connection, String_LegacyPasswordNeedsReset_Mess_EN_PRIVATE);
    }
    if (!mayStopServer(connection)) return nullptr;
    const char* failure = succeed(packet, connection);
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogMinimal, "KillServer requested by %s",
                                       connection->getLogDescription().c_str());
    connection->state = PROC_HALTED;
    shutdownserver = 1;
    return failure;
}

}  // namespace

const char* serverProcessMgmtPacket(dbp_packet* packet, Process* connection) {
    if (packet == nullptr) return String_Protocol_Error_Mess_EN_PRIVATE;
    switch (packet->packetType) {
    case 'A': return authorize(packet, connection);
    case 'K': return killServer(packet, connection);
    default: return String_Protocol_Error_Mess_EN_PRIVATE;
    }
}

}  // namespace TolvadProtocol
