#pragma once
// Sending and receiving packets over a connection endpoint (general/IPC.h).
// The endpoint's receive buffer never holds more than the rest of the packet
// being read: a receive asks for no more bytes than that packet still needs
// at least, so the bytes of the next packet stay in the socket.
//
// Failures are texts (null for success): "database protocol error", "Packet
// size is exceeding the buffer size", and the endpoint's own texts ("Data not
// ready at TCP/IP socket", "IPC is not connected", system error texts, "IPC
// Injected Socket Error"). A bad packet is the null text with no packet.
#include "database/Packet.h"
#include "database/PacketReader.h"

class IPC;

namespace TolvadProtocol {

// Formats one packet and sends it with one write of all its bytes. The
// packet's time stamp word, when not zero, is written as the server clock
// now. A null endpoint or packet, a declared argument count that was not
// filled, or a data argument without its bytes gives "database protocol
// error" and nothing is sent. Traced before any check when tracing is on.
const char* dbp_sendPacket(dbp_packet* packet, IPC* ipc);

// Reads one packet from the endpoint with the connection's reader, which
// keeps a packet that arrived in part (and so belongs to that one
// connection: reset it when the connection's endpoint changes). *out is the
// packet, or null.
//
// - "Data not ready at TCP/IP socket": the packet is not complete yet; what
//   arrived stays in the reader and the next call goes on from there.
// - A header that does not read: "database protocol error", logged with the
//   peer and the line.
// - A header line of 1000 bytes or more: "Packet size is exceeding the buffer
//   size".
// - An argument letter other than D, I, L, S: "database protocol error".
// - Any other bad packet (a refused number or length, a zero byte in a
//   string, a string not ended, memory short): null with no packet.
// - Receive failures: the endpoint's text.
// Every failure other than "Data not ready" drops the partial packet.
// With the global error_rate above 0, a receive fails that often (per mille)
// with "IPC Injected Socket Error" and drops the endpoint's socket.
const char* dbp_receivePacket(IPC* ipc, dbp_packet** out, PacketReader& reader);

}  // namespace TolvadProtocol
