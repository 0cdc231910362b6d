#pragma once
// The numbering of the packets of a connection and the way the server sends
// them. Every packet the server sends carries the connection's outSeq as its
// sequence number, inSeq (the number the server expects next) as its
// acknowledgement and the connection id. A reply consumes its number and
// stays in the reply cache (server/ReplyCache.h) until acknowledged; an
// unsolicited packet (server/UnsolicitedPackets.h) repeats the current number
// and is never cached.
namespace TolvadProtocol {

struct dbp_packet;
class Process;

// Stamps the packet (seq = outSeq, ack = inSeq, connId = the connection's)
// and sends it on the connection's stream; outSeq grows by one when
// `advance` is set. The second form advances.
//
// A message ("A"/"O") or keep-alive ("A"/"M") for a client that does not want
// broadcast messages (receivesBroadcastMessages) is skipped before it is
// stamped: nothing is sent and the result is null. So is any unsolicited
// packet (reply class '0': messages, lock-available notices, keep-alives)
// while the connection's output is pending (serverOutputPending), with one
// line at level 2. A connection without a
// stream gives "not connected to database server" and nothing is sent; a
// reply still takes its number, so that it keeps its place for the resend.
// Otherwise the result is that of dbp_sendPacket. The packet stays the
// caller's.
const char* db_server_sendPacket(dbp_packet* packet, Process* connection, bool advance);
const char* db_server_sendPacket(dbp_packet* packet, Process* connection);

// Sends never block: a reply the socket cannot take whole waits in the
// stream's kept output (general/IPC.h ipcQueueSends). The connection's output
// is pending while bytes are kept or a reconnect's resend is under way.
bool serverOutputPending(Process* connection);

// Whether the connection is sent messages and keep-alives: always for
// clients up to protocol 9.3 (major up to 9 and minor up to 3); newer ones
// only when their option "ReceiveBroadcastMessages" is exactly "True".
bool receivesBroadcastMessages(const Process* connection);

// The one way a handler replies. Without `failed` and with a reply: the
// reply is sent (taking the next number) and cached with the stream offset
// of a file stream; the cache owns it. A failed send puts the connection into
// the reconnect wait and the reply stays cached for the resend. For a
// continuous stream the parked stream request's ack must equal the reply's
// seq ("BAD lastPacket->ackNumber!" otherwise) and then moves past it.
// Without `failed` and without a reply, `message` becomes "protocol reply
// error". On failure the reply is freed and an "A"/"F" answering
// replyClass/replyType with `message` (or else `text`) is sent and cached.
//
// The result is null or `message`: a handler passes a failure that must end
// the connection as `message` and returns the result to the loop; a failure
// that the client is only told about goes as `text` with `message` null.
const char* serverReturnPacket(dbp_packet* reply, unsigned char replyClass, unsigned char replyType,
                               const char* message, const char* text, unsigned failed, Process* connection);

// The sequence check of a received packet (after the connection-id gate):
// a packet numbered inSeq moves inSeq on, drops the cached replies its ack
// confirms, and the result is null. Any other packet is out of sequence: it
// is logged, freed, and the result is "out-of-sequence packet received".
const char* serverCheckSequence(dbp_packet* packet, Process* connection);

// False for a request that does not acknowledge every reply already sent
// (its ack is below outSeq): such a request is ignored, without a reply.
bool serverAcknowledgesAllReplies(const dbp_packet* request, const Process* connection);

// What the loop does when reading a packet failed with `failure` (from the
// receive or from serverCheckSequence). An out-of-sequence packet while a
// file streams is only discarded, and a packet not yet complete waits in the
// receive buffer. Otherwise a connection with an id goes into the reconnect
// wait (the stream broke, or was left in an unknown state), and one without
// an id is halted.
void serverHandleReceiveFailure(Process* connection, const char* failure);

// Puts the connection into the reconnect wait for the reconnect window
// (getConnectionTimeout), with the reason formatted from `reasonFormat` and
// its one "%s", `detail`.
void serverWaitForReconnect(Process* connection, const char* reasonFormat, const char* detail);

}  // namespace TolvadProtocol
