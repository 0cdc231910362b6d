#pragma once
// The admin packets about a connection's own identity: the connect requests
// with which a client or the management tool introduces itself, optionally
// asking for a challenge, the disconnect, and the login of a user with a
// password enciphered under the login key (database/BuiltInKeys.h).
//
// Connect requests (0 S user, 1 S host, 2 I protocol major, 3 I minor):
//   "A" MgmtConnect    the four
//   "C" Connect        the four, 4 S client version ("9.7", "9.7.2.7")
//   "a" MgmtConnect-S  the four, 4 S (not read)
//   "c" Connect-S      the five of "C", 5 S (not read), 6 I interop flag
// The reply, sent at once and never cached, is "A"/"S" with I connection id,
// I 10, I 7, S the server's product version and, for "a" and "c", S the new
// challenge the client must answer ("A"/"y") before anything else passes.
//
// Refusals, in the order checked, each an "A"/"F" reply (not cached) after
// which the connection is closed: "protocol argument error" (argument list,
// a version text that does not parse, or a user, host or version longer than
// ClientTextMaxLength bytes); the protocol version mismatch (major not 10);
// "Client not found in the allow list" (a connect without a challenge, or an
// interop client not on the allow list, while the security monitor is on);
// the client version bounds "minClientVersion" and "maxClientVersion" and
// the authentication modes that need a 9.3 client; "Connection refused:
// Database conversion in progress." (another user is connected and the
// option "dataFormatVersion" does not begin with "9"); "Connection refused:
// Maximum number of connections reached." (connectionLimit users).
#include <cstddef>

namespace TolvadProtocol {

struct dbp_packet;
class Process;

// Bytes a client-chosen text of a connect or login (user, host, client
// version) may hold.
constexpr std::size_t ClientTextMaxLength = 1000;

// "A", "C", "a", "c". A connection that already has an id gets a new id and
// identity. Null on success; else the refusal, already sent to the client.
const char* serverAdminConnect(dbp_packet* packet, Process* connection);

// "D" without arguments: an "A"/"S" reply sent at once (not cached), and the
// connection is halted; the result is the send's. Any argument gives
// "protocol argument error" without a reply.
const char* serverAdminDisconnect(dbp_packet* packet, Process* connection);

// "l": 0 S user, 1 D the password enciphered with Blowfish under the login
// key. The security monitor identifies the user: an "A"/"S" reply when it
// did, nothing yet when it asked the security service (the request is
// parked), "A"/"F" "Login failed" when it did not or the block cannot be
// deciphered (its length is not a multiple of 8). The result is null; any
// other argument list gives "protocol argument error" without a reply, and
// the connection is closed. With the monitor off every password is
// accepted: the server keeps no user store of its own.
const char* serverAdminLogin(dbp_packet* packet, Process* connection);

}  // namespace TolvadProtocol
