#pragma once
// Packets of class "M": the requests of the administration tool.
//
// "A" Authorize (S password): while the password record waits for its
// legacy reset the refusal "Legacy-encryption password needs reset"; with an
// administrator password in force the password must match it (compared in
// constant time), else the refusal "Invalid password"; with none in force
// a peer on the loopback network is authorised whatever it sends, any other
// peer refused with "No administrator password is set: management is
// accepted only from the server's own machine". The connection's
// administrator state becomes 1 (authorised) or 2 (refused). No password
// reaches the log.
//
// Every other type passes three checks in this order:
// 1. its arguments (below), else the fault "protocol argument error";
// 2. a pending legacy reset, for a connection whose "A" was refused: the
//    refusal "Legacy-encryption password needs reset";
// 3. the administrator (server/AdministratorRights.h), except for "C":
//    "Only an administrator can carry out this operation", as a refusal or
//    as a fault as the table says; "K" answers nothing at all.
// A fault is answered and ends the connection; a refusal is only answered.
//
// | type | arguments         | not an administrator | action and success reply               |
// |------|-------------------|----------------------|----------------------------------------|
// | "B"  | I level, S, S     | refusal | the log's level (no new file); the texts ignored |
// | "C"  | none              | (allowed)| one S per answered connection (serv_Users)    |
// | "E"  | I flag            | fault   | "dcnEnabled" "True" (not 0) or "False"          |
// | "F"  | I limit >= 1      | fault   | "pwvUserFilterLimit" the limit's decimal text   |
// | "G"  | I limit >= 1      | fault   | "pwvGroupFilterLimit" likewise                  |
// | "I"  | none              | fault   | one S: the notification summary                 |
// | "K"  | none              | silence | answered, then the server stops after the turn  |
// | "L"  | none              | refusal | one S per held lock (serv_LockedFiles)          |
// | "M"  | S channel         | fault   | "dcnChannelName"                                |
// | "N"  | none              | fault   | one S: the change-record summary                |
// | "P"  | S new password    | refusal | the new administrator password, 1 to 1,000 bytes |
// | "Q"  | none              | fault   | a failed or idle producer tried again; one I: 1 when it now sends |
// | "R"  | S broker address  | fault   | "dcnBrokerUri"                                  |
// | "S"  | S mode            | fault   | "serverSecurityAuthentication": "UserKeys", "UsernamePassword" or "UsernamePasswordAndUserKeys", else a fault |
// | "T"  | I connection id   | refusal | that connection is stopped (serv_shutdownProcess) |
// | "U"  | none              | refusal | as "C"                                          |
// | "X"  | I connection id, S lock name | refusal | one use of that connection's lock given back |
// | "Y"  | I flag            | fault   | "ernEnabled" "True" or "False"                  |
//
// The option types write the settings file at once and log one "MORVEL is
// ..." line at LogProcs; a failed write leaves the option as it was and is
// the refusal. The notification options take effect at the next start. A
// channel or broker address over the option value bound is an argument
// error. "K" with arguments, and any other type, give "database protocol
// error" without an answer.
//
// The handler, serverProcessMgmtPacket, is declared with the other classes'
// handlers.
#include "server/PacketHandlers.h"
