#pragma once
// The reply cache of a connection: every reply the server has sent stays in
// it, in the order sent, until the client acknowledges it, so that a client
// that lost its connection can have it again after a reconnect
// (server/Reconnect.h).
//
// A reply of a file stream ("A"/"S" answering "F"/"S") is cached without its
// data block, which belongs to the stream's buffer: the cache keeps only the
// block's length and the file offset just past it, and the block is read
// again from the file when the reply is resent.
#include <cstdint>

namespace TolvadProtocol {

struct dbp_packet;
struct dbp_packetList;
class Process;

// The size of a full block of a file stream; a shorter block is the last.
constexpr int32_t StreamBlockSize = 6144;

// True for a success reply to a stream request ("A"/"S" answering "F"/"S").
bool dbp_isStreamReply(const dbp_packet* packet);

// Appends a sent reply at the tail of a cache; the cache owns it from then
// on. A stream reply whose first argument is a data block drops the block
// pointer (the argument no longer owns it) and records `offset` as the
// argument's streamOffset. The packet's timestamp and transit become 0.
// False only for a null packet or list, or when memory is short (the packet
// then stays the caller's).
bool dbp_cachePacket(dbp_packet* packet, dbp_packetList** head, dbp_packetList** tail, long long offset);

// Drops cached replies from the head while their seq is below `limit`; all
// of them when `limit` is negative. An acknowledged last block of a reading
// stream (a stream reply shorter than StreamBlockSize) finishes the stream of
// the connection that owns the cache: its file is closed, the pending
// operation cleared and a parked stream request freed. Dropping all is the
// end of the connection, whose release closes its files itself.
void dbp_uncachePackets(int limit, dbp_packetList** head, dbp_packetList** tail);

// Gives a cached stream reply its block back before it is resent: reads
// `length` bytes at streamOffset - length from the connection's stream file
// into a new block that the argument owns. Other packets are left alone.
// Null, or the file layer's failure text (the reply must not be sent then).
const char* restoreStreamedFileData(dbp_packet* reply, Process* connection);

// Frees the block that restoreStreamedFileData attached, so that the cached
// reply holds its length and offset only again.
void dropStreamedFileData(dbp_packet* reply);

}  // namespace TolvadProtocol
