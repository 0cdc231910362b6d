#pragma once
// The packet handlers, one per packet class, all with the signature of
// serverProcessPacket (server/PacketDispatch.h), and the contract each keeps:
//
// - It replies through serverReturnPacket (server/Sequencing.h), which sends,
//   caches and deals with send failures; the few replies that must not be
//   cached go out with db_server_sendPacket.
// - It returns null when the connection goes on, or a failure text when the
//   connection must end. A failure the client is only told about goes out as
//   an "A"/"F" reply, and the result is null.
// - A request that cannot finish now leaves the connection waiting and
//   returns null without a reply: PROC_WAIT_LOCK (a queued lock),
//   PROC_WAIT_CHILD (a child process), or PROC_WAIT_OUTPUT with pending kind
//   PendingAccessCheck (the security service). The loop parks the request and
//   runs it again, from its start, once the connection is PROC_RUNNING.
// - Work that must follow the reply is left as a deferred operation
//   (SetDeferredCloseCache, SetDeferredFileWrite in server/Process.h); the
//   loop runs it after a successful reply.
// - The packet stays the caller's.
namespace TolvadProtocol {

struct dbp_packet;
class Process;

using PacketHandler = const char* (*)(dbp_packet* packet, Process* connection);

const char* serverProcessAdminPacket(dbp_packet* packet, Process* connection);    // "A"
const char* serverProcessArchivePacket(dbp_packet* packet, Process* connection);  // "B"
const char* serverProcessCachePacket(dbp_packet* packet, Process* connection);    // "C"
const char* serverProcessDataPacket(dbp_packet* packet, Process* connection);     // "D"
const char* serverProcessFilePacket(dbp_packet* packet, Process* connection);     // "F"
const char* serverProcessIndexPacket(dbp_packet* packet, Process* connection);    // "I"
const char* serverProcessMgmtPacket(dbp_packet* packet, Process* connection);     // "M"
const char* serverProcessNotifyPacket(dbp_packet* packet, Process* connection);   // "N"

}  // namespace TolvadProtocol
