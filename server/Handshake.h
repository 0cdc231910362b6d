#pragma once
// The server's side of the challenge handshake: the check of an answer
// (Process::checkHandshakeResponse, declared with the connection in
// server/Process.h and defined in this unit's source) and the client's
// answer packet "A"/"y". The challenge itself is made by the connect and
// reconnect handlers (createHandshakeKey, database/Handshake.h); until a
// connection that must answer has answered, the dispatcher lets only
// connection, challenge and notification packets through
// (server/PacketDispatch.h).
namespace TolvadProtocol {

struct dbp_packet;
class Process;

// "A"/"y" ChallengeResponse with two strings, the client's data and its
// answer, checked against the connection's challenge. The reply is "A"/"S"
// with no arguments whatever the outcome: a wrong answer is only recorded
// (challengeFailed), and the dispatcher closes the connection at its next
// packet. A correct answer is logged at LogProcs, a wrong one or a failed
// reply with "ERROR during Admin Challenge/Response; %s; %s; %s" at
// LogAlways. The result is null, or the reply's failure. Any other argument
// list gets an "A"/"F" "protocol argument error" reply, the same error line,
// and the result "protocol argument error", so the connection is closed.
// The packet stays the caller's.
const char* serverChallengeResponse(dbp_packet* packet, Process* connection);

}  // namespace TolvadProtocol
