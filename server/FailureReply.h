#pragma once
// Turning a prepared reply into a failure reply.
#include "database/Packet.h"

namespace TolvadProtocol {

// Frees the prepared reply and returns an "A"/"F" reply with the text that
// answers the same request (the reply class and type of the prepared reply;
// "0" and "0" without one). Null when the failure reply cannot be made.
dbp_packet* serverBadPacket(dbp_packet* reply, const char* text);

}  // namespace TolvadProtocol
