#pragma once
// The administration client's receive over the shared packet layer
// (database/PacketWire.h): one process-wide packet reader for the one link
// to the server, and a pending slot that can hold back a complete packet
// for a later read. Sending is the shared dbp_sendPacket; the client's build
// stamps every packet with the clock (database/PacketVariants.h).
#include "database/Packet.h"

class IPC;

namespace TolvadProtocol {

// Reads one packet; *out is it, or null.
// - A packet held in the pending slot comes first, without reading: to a
//   normal read always; with `unsolicitedOnly` only when it is an
//   unsolicited "A" packet ("O", "M", "K"), else nothing is handed out and
//   the slot keeps it.
// - Otherwise one packet is read from the link as the shared receive does
//   ("Data not ready at TCP/IP socket": the packet is not complete yet; the
//   next call goes on with it). With `unsolicitedOnly` a complete packet
//   that is not unsolicited goes into the slot and nothing is handed out.
// A null endpoint is "database protocol error".
const char* dbp_receivePacket(IPC* ipc, dbp_packet** out, bool unsolicitedOnly);

// Whether the packet is one the server sends unasked: "A"/"O", "A"/"M",
// "A"/"K".
bool dbp_isUnsolicited(const dbp_packet* packet);

// Forgets the packet read in part and the held-back packet: the link they
// came from is gone. Called whenever the client's link changes.
void dbp_resetClientReceive();

}  // namespace TolvadProtocol
