#pragma once
// Packets of class "M": the requests of the administration tool. Served
// here: "A" Authorize (S password) and "K" KillServer (no arguments); every
// other type answers nothing and gives "database protocol error", which
// closes the connection.
//
// "A": while the password record waits for its legacy reset the refusal
// "Legacy-encryption password needs reset"; with an administrator password
// in force the password must match it (compared in constant time), else the
// refusal "Invalid password"; with none in force any text authorises. The
// connection's administrator state becomes 1 (authorised) or 2 (refused).
//
// "K": after the common checks (arguments, a pending legacy reset) the
// requesting connection is answered, halted, and the server stops after the
// current turn. A connection that may not stop the server gets no answer at
// all and the server keeps running: with an administrator password in force
// one that is not authorised; with none in force one whose peer is not on
// the loopback network (127.0.0.0/8), so that no remote connection can stop
// an unprotected server.
//
// The handler, serverProcessMgmtPacket, is declared with the other classes'
// handlers.
#include "server/PacketHandlers.h"
