#pragma once
// The reconnect exchange. A client whose connection broke connects anew and
// sends, as the first packet of the new connection, "A"/"R" (7 arguments) or
// "A"/"r" (8, the challenge variant): 0 S user, 1 S host, 2 I protocol major,
// 3 I protocol minor, 4 I the old connection id, 5 I the client's next
// sequence number, 6 I the sequence number the client expects next from the
// server; the eighth argument of "A"/"r" is not read.
//
// The old connection takes over the new stream, answers with its id, its
// inSeq and argument 6 (and for "A"/"r" its new challenge), and sends again
// every reply the client has not acknowledged, renumbered from argument 6.
// The resend goes one reply at a time through the connection's output (see
// serverResendNextReplies): the connection waits for output meanwhile and
// reads nothing, and a stream reply's block is read back from its file only
// when that reply is next to go, so cached blocks are never all in memory.
// Administrator rights ("M"/"A") are not taken over: the connection is no
// longer authorised, and a tool authorises again after its reconnect.
// The new connection is left halted, without stream or id, for the loop to
// release.
namespace TolvadProtocol {

struct dbp_packet;
class Process;

// Serves a reconnect packet received on `connection` (the new one). The
// result follows the handler contract: null when the exchange was served
// (even when a send on the old connection failed and put it into the
// reconnect wait), or the failure after which the new connection ends:
// "protocol argument error", the protocol version mismatch, or "Attempt to
// reconnect failed: Connection timed out." when no connection may be taken
// over or the numbers do not fit it: argument 5 negative, or argument 6
// below the lowest cached reply's number (outSeq when nothing is cached) or
// above outSeq. The packet stays the caller's.
const char* serverReconnect(dbp_packet* request, Process* connection);

// Whether `candidate` may be taken over by a reconnect from `connection`
// naming user and host: it waits for a reconnect, or it is live (waiting for
// input or output, or running a file stream); the new connection comes from
// the peer address the candidate was accepted from; and its user and host
// are exactly the given ones.
// Goes on with a resend under way while the connection's output is drained:
// sends the next cached replies, each only once the one before has gone out
// whole. When the last has gone out the connection returns to the state the
// take-over left it in (resending ends). A failed send puts the connection
// into the reconnect wait; a stream block that cannot be read again is
// logged and ends the resend.
void serverResendNextReplies(Process* connection);

bool mayTakeOver(const Process* candidate, const Process* connection, const char* user, const char* host);

}  // namespace TolvadProtocol
