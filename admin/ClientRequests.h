#pragma once
// Single requests of the client library over the connection of
// admin/ClientConnection.h: each builds one packet, runs it and turns the
// reply into an error text (null for success) or a result. A request the
// server's protocol version (serverproto_major, serverproto_minor) cannot
// serve is not sent: "request is not supported by this database server".
//
// "Direct" requests are sent with reconnecting allowed and answered by one
// receive, never sent again; the others go through
// db_client_sendAndReceivePacket. A reply that is not the success the
// request expects gives its failure text (dbp_getErrorMessage).
#include <string>

namespace TolvadProtocol {

// "M"/"A" with the password (null: the empty text), direct; the reply must
// be "A"/"S" to "M"/"A" with no arguments.
const char* mrv_auth(const char* password);

// mrv_auth, then a probe with a password nobody has ("QIMBA", or "UQY" when
// the caller's password is "QIMBA"): a server that accepts the probe too
// while the caller gave a password answers "Incorrect password". The probe
// may leave the connection refused, so the caller's password authorises
// once more after it.
const char* mrv_fullauth(const char* password);

// "A"/"G": the server option's value (interned; release it with
// Str_Delete_Ex) through *value. Not below protocol 4.3.
const char* db_getServerOption(const char* name, char** value);

// "A"/"Y" with "True" or "False"; the reply is not examined. Not below 9.4.
const char* db_setClientOption(const char* name, bool value);

// "A"/"N": the flags are set (never cleared) from the server's ERN switch
// and DCN state (working: a state that is not 2, the failed producer), the
// texts copied.
const char* db_getNotificationSettings(bool* ernEnabled, bool* dcnEnabled, bool* dcnWorking, std::string& brokerUri,
                                       std::string& channelName);

// "D"/"R" for the item, with this_user as the third text. Not at 9.2 and
// below.
const char* db_send_lock_request(const char* item, const char* text1, const char* text2, int number,
                                 unsigned flags, const char* text3, unsigned mode);

// "A"/"B" with the heading "Broadcast Message from <user>@<host>:\n" (this_user
// and sys_hostname, absent ones as ""). Not at 9.1 and below.
const char* db_sendBroadcastMsg(const char* message);

// "A"/"g" and "A"/"v" (the directory server's user requests).
const char* db_signPwvUsers();
const char* db_savePwvUser(const char* name, const char* id, const char* attributes);

// "A"/"l" with the password enciphered under the login key.
const char* db_serverLogin(const char* user, const char* password);

}  // namespace TolvadProtocol
