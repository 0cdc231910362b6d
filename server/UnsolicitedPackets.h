#pragma once
// Packets that answer nothing: messages from one user to another or to all
// ("A"/"O"), lock-available notices ("A"/"K"). They go out at once on the
// recipient's stream, with reply class and type "0" and the server clock as
// time stamp, carrying the recipient's current sequence number without
// consuming it, and are never cached (db_server_sendPacket with advance
// false, server/Sequencing.h). Messages reach only clients that want them
// (receivesBroadcastMessages).
//
// A message names its sender by the sending connection's own user and host,
// never by a text the client chose, so that no client can speak for
// another.
#include <cstddef>
#include <string>

namespace TolvadProtocol {

struct dbp_packet;
class Process;

// The longest message text a client may send.
constexpr std::size_t MessageMaxLength = 65536;

// "Message from <user>@<host>:" with the connection's user and host
// ("Unknown" when missing): the header of every message it sends.
std::string messageHeader(const Process* sender);

// Sends an "A"/"O" with the header, the message and the sender's connection
// id to a recipient that has a stream and a connection id; the result is
// that of the send, null for a recipient without either (it gets nothing).
// "protocol argument error" when the packet cannot be built.
const char* db_server_sendMessageFrom(const char* header, const char* message, Process* sender, Process* recipient);

// The same rule for an "A"/"K" with the lock name and the two numbers of the
// requester of the notice.
const char* db_server_sendLockAvailableMessage(const char* name, int first, unsigned second, Process* recipient);

// Sends the message of a broadcast request (its second string argument; the
// first, the header the client proposes, is not used) under the sender's
// messageHeader with the sender's connection id, as one "A"/"O", to every
// other connection that has a stream and a connection id, in list order.
// The first failing send ends the broadcast and is the result; null when
// every send succeeded. Missing string arguments give "protocol argument
// error".
const char* db_server_broadcastPacket(dbp_packet* request, Process* sender);

}  // namespace TolvadProtocol
