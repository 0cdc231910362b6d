#pragma once
// The requests of class "A" that any connected client may send besides its
// options (server/OptionRequests.h): messages to one user or to all, the
// notification settings, the sessions of a web-access server, and the
// directory-server user requests the security monitor passes on.
//
// | type | request                           | success               |
// |------|-----------------------------------|-----------------------|
// | "B"  | S header (not used), S message    | no arguments          |
// | "U"  | S message, S sender (not used), I recipient's connection id | no arguments |
// | "N"  | none                              | I, I, S, S (below)    |
// | "T"  | S web-access server, S session id... | no arguments       |
// | "g"  | none                              | no arguments          |
// | "v"  | S user name, S user id, S encoded attributes | no arguments |
//
// "B", "U": the message goes out under the sending connection's own header
// (messageHeader, server/UnsolicitedPackets.h); a message over
// MessageMaxLength bytes is refused with "Message too long", and a failed
// send is told to the sender; the connection goes on. A recipient id that
// no connection has is no error.
//
// "N": the change-record flag (0 or 1), the data change notification state,
// the broker address and the channel name, after the producer had its
// chance to reconnect. Clients above protocol 10.4 get the state's number
// (DcnEnableState); older ones 1 for any state but 0.
//
// "T": the web-access server's sessions become exactly the session ids
// given; only the server name alone empties its list. Session ids are
// secrets: none is logged or answered. A server name must be 1 to
// WebAccessNameMaxLength bytes without control bytes (else the argument
// error); a session id out of the same bounds is left out, and one line of
// the log says how many were. A new server beyond MaxWebAccessServers is
// refused with "Too many web-access servers".
//
// "g", "v": passed to the security monitor, with its three outcomes: done
// (success), refused (its text, the connection goes on), or waiting for
// the security service (nothing is sent; the request, left unchanged, runs
// again when the answer is there).
//
// Argument errors: "N" and "T" answer "protocol argument error" and end the
// connection; "B", "U", "g" and "v" end it without an answer.
#include <cstddef>

namespace TolvadProtocol {

struct dbp_packet;
class Process;

constexpr std::size_t WebAccessNameMaxLength = 1000;
constexpr std::size_t MaxWebAccessServers = 1000;

const char* serverBroadcast(dbp_packet* packet, Process* connection);                // "B"
const char* serverUnicast(dbp_packet* packet, Process* connection);                  // "U"
const char* serverGetNotificationSettings(dbp_packet* packet, Process* connection);  // "N"
const char* serverRegisterSessions(dbp_packet* packet, Process* connection);         // "T"
const char* serverPwvSignUsers(dbp_packet* packet, Process* connection);             // "g"
const char* serverPwvUserSave(dbp_packet* packet, Process* connection);              // "v"

}  // namespace TolvadProtocol
