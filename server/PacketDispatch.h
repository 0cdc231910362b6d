#pragma once
// The gates every packet the loop reads passes before a handler sees it, and
// the dispatch to the handler of its class (server/PacketHandlers.h).
//
// 1. The connection-id gate (serverCheckConnectionId), applied by the loop
//    before the sequence check: before a connection has an id only
//    connection packets and notification packets pass.
// 2. In serverProcessPacket: a request that does not acknowledge every reply
//    already sent is ignored; then the challenge gate: until a connection
//    that must answer a challenge has answered it, only connection,
//    challenge and notification packets pass; then the handler of the class.
#include "server/PacketHandlers.h"

namespace TolvadProtocol {

// Null when the packet may go on to the sequence check, else the failure
// ("invalid connection id received", "First packet must be connection");
// the packet stays the caller's, who frees it on failure.
//
// A packet carrying the connection's id goes on. Before the connection has
// an id (-1), whatever id the packet carries, only "A" with type "A", "C",
// "R", "a", "c" or "r", and any "N", go on. A connection with an id refuses
// a packet carrying another.
const char* serverCheckConnectionId(const dbp_packet* packet, const Process* connection);

// Null or a failure text, after which the loop closes the connection. A null
// packet gives "database protocol error". A request whose ack is below the
// connection's outSeq gives null without a reply. A packet the challenge
// gate refuses is logged with the reason (at LogAlways) and gives "database
// protocol error". Any other packet goes to the handler of its class; a
// class without one gives "database protocol error".
const char* serverProcessPacket(dbp_packet* packet, Process* connection);

// The handler of a class letter, null for a letter without one.
PacketHandler serverPacketHandler(char packetClass);
// Puts another handler in the place of one of the eight classes and returns
// the one that was there (null, with nothing changed, for any other letter).
// For tests; resetPacketHandlers puts the built handlers back.
PacketHandler replacePacketHandler(char packetClass, PacketHandler handler);
void resetPacketHandlers();

}  // namespace TolvadProtocol
