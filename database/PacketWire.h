#pragma once
// Sending and receiving packets over a connection endpoint (general/IPC.h).
// Receiving is in bulk: one receive asks the socket for up to 64 KiB, and
// the bytes that follow the packet read (the next packets, whole or in part)
// stay in the endpoint's receive buffer, to be parsed first by the next call
// in the order they came. The buffer grows only to hold such bytes and gives
// the room back once emptied; ipcHasBufferedInput tells that it holds some.
//
// Failures are texts (null for success): "database protocol error", "Packet
// size is exceeding the buffer size", and the endpoint's own texts ("Data not
// ready at TCP/IP socket", "IPC is not connected", system error texts, "IPC
// Injected Socket Error"). A bad packet is the null text with no packet.
#include "database/Packet.h"
#include "database/PacketReader.h"

class IPC;

namespace TolvadProtocol {

// Formats one packet and sends it with one write of all its bytes, with the
// time stamp of dbp_sendTimestamp (database/PacketVariants.h). A null endpoint or packet, a declared argument count that was not
// filled, or a data argument without its bytes gives "database protocol
// error" and nothing is sent. Traced before any check when tracing is on.
const char* dbp_sendPacket(dbp_packet* packet, IPC* ipc);

// Reads one packet from the endpoint with the connection's reader, which
// keeps a packet that arrived in part (and so belongs to that one
// connection: reset it when the connection's endpoint changes). *out is the
// packet, or null. The buffered bytes are parsed first; only when they hold
// no whole packet does the call receive, at most the reader's
// maxBytesPerReceive in all, and each receive waits as the endpoint's
// receive time-out says (the server's, 0, does not wait).
//
// - "Data not ready at TCP/IP socket": the packet is not complete yet; what
//   arrived stays in the reader and the next call goes on from there.
// - A header that does not read: "database protocol error", logged with the
//   peer and the line.
// - A header line of 1000 bytes or more: "Packet size is exceeding the buffer
//   size".
// - An argument letter other than D, I, L, S: "database protocol error".
// - Any other bad packet (a refused number or length, declared lengths
//   above the packet bound, a zero byte in a string, a string not ended,
//   memory short): null with no packet.
// - Receive failures: the endpoint's text.
// Every failure other than "Data not ready" drops the partial packet.
// With the global error_rate above 0, a receive fails that often (per mille)
// with "IPC Injected Socket Error" and drops the endpoint's socket.
const char* dbp_receivePacket(IPC* ipc, dbp_packet** out, PacketReader& reader);

}  // namespace TolvadProtocol
