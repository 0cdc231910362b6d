#pragma once
// The data-directory claim: "servdata.dtc" names the host and port of the
// server that owns the data directory, with the day it was claimed,
//   <ServerHost <host> >  <ServerPort <port> >  <Date <day> >
// each on its own line (header words "servdata" three times). A server does
// not start on a directory that another live server owns; a claim of this
// host and port that nothing answers on any more is stale and taken over.
// Every read and write holds the lock of "servdata.lck".
//
// Failure texts are null on success, else the text of the layer below or the
// refusal "Database locked by server %d@%s on %s" (interned; release with
// Str_Delete_Ex).
namespace TolvadProtocol {

// How long the probe of the owner of a claim waits for its connection.
constexpr int ClaimProbeTimeoutMs = 2000;

// Claims the data directory for the server at host and port: without a claim
// file, and over a stale claim of the same host and port, the claim is
// written; a claim of another port or host, or of a server that answers on
// this host and port, is refused. When the host's name does not resolve, the
// owner is probed on the loopback address.
const char* db_exclusive_attempt(const char* host, int port);
// Writes the claim with today's date, replacing the file whole. The caller
// holds the lock.
const char* db_exclusive_write(const char* host, int port);
// Deletes the claim file (the server's stop).
const char* db_exclusive_quit();
// Undoes the claim of a start that failed after claiming (its listening
// socket could not be made): the claim file is deleted only when this run
// made it where there was none, and it is still the file this run wrote,
// naming the host, port and day it wrote. Another start on the same port
// may have taken the claim over meanwhile and won the port; a claim this run
// took over from a stale one stays, as it found it. Null, or the failure.
const char* db_exclusive_release();
// True when a TCP connection to the port on that host succeeds within
// ClaimProbeTimeoutMs (it is closed at once).
bool anotherServerRunningAt(const char* host, int port);

}  // namespace TolvadProtocol
