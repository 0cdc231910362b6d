// The handlers of the packet classes whose requests are not served yet: each
// answers every packet with "database protocol error", which closes the
// connection. A class's handler moves to a unit of its own when it is built.
#include "database/DatabaseMessages.h"
#include "server/PacketHandlers.h"

namespace TolvadProtocol {

namespace {
const char* notServed(dbp_packet*, Process*) { return String_Protocol_Error_Mess_EN_PRIVATE; }
}  // namespace

const char* serverProcessArchivePacket(dbp_packet* packet, Process* connection) { return notServed(packet, connection); }
const char* serverProcessNotifyPacket(dbp_packet* packet, Process* connection) { return notServed(packet, connection); }

}  // namespace TolvadProtocol
