#pragma once
// The bytes of a packet on the wire. A packet is its header line followed
// directly by its arguments, with no other framing:
//
//   header   "P<connId>,<seq>,<ack>,<class><type><replyClass><replyType>,
//             <time stamp>,<transit>,<argCount>\n"
//   "I"      "I<value>\n"
//   "L"      "L<value>\n"
//   "S"      "S<length>,<bytes>\n"      (a string holds no zero byte)
//   "D"      "D<length>\n<bytes>"       (nothing after the bytes)
//
// Numbers are decimal with an optional minus sign, never padded.
#include <cstddef>
#include <cstdint>

#include "database/Packet.h"

namespace TolvadProtocol {

// Packets whose arguments need at most this many bytes are formatted in a
// fixed buffer of FixedPacketBufferSize bytes; the spare bytes hold the
// header.
constexpr std::size_t FixedPacketArgsLimit = 7068;
constexpr std::size_t FixedPacketBufferSize = 7168;
// Room for the longest header line.
constexpr std::size_t PacketHeaderRoom = 100;

// The bytes the packet's arguments may take at most: "I" 13, "L" 22, "S" its
// length + 14, "D" its length + 13. An argument of any other kind is an
// internal error, which ends the process.
std::uint64_t dbp_estimateArgsSize(const dbp_packet* packet);

// Whether the packet can be written: its declared and added argument counts
// agree, and every data block has a length of 0 or more and, when not empty,
// its bytes.
bool dbp_isSendable(const dbp_packet* packet);

// Writes a sendable packet into buffer, which holds `capacity` bytes, with
// `writtenTimestamp` as its time stamp; nothing is terminated. The result is
// the number of bytes written, or 0 when they do not fit (a capacity of
// dbp_estimateArgsSize + PacketHeaderRoom always fits).
std::size_t dbp_formatPacket(const dbp_packet* packet, std::int32_t writtenTimestamp, char* buffer,
                             std::size_t capacity);

}  // namespace TolvadProtocol
