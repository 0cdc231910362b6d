#pragma once
// The client side of the one connection of the administration client with
// tolvad: connecting (plain first, then TLS), answering the challenge,
// numbering requests and checking the numbers of replies, reconnecting after
// a broken link, a request and its reply, the resend cache, and the
// disconnect. Single-threaded; the state is process-wide.
//
// Connecting. The strategy tries a plain connect with the challenge ("A"/"a"),
// then a plain connect without it ("A"/"A"), then TLS, each with the next
// only while the one before met no server speaking plain:
// - "Server not found" (nothing accepts the TCP connection) ends it at once;
// - a plain server's refusal ends it with the refusal's text: after "a" the
//   texts that refuse this client whatever it sends ("Connection refused:
//   ...", the version texts, the allow list, the reconnect time-out), after
//   "A" every failure reply;
// - with the setting "secure" on, or once TLS has started in this process,
//   only TLS is tried: nothing goes in plain to whoever answers plain.
// The TLS configuration (key ring, label and the two switches of
// clientTlsSettings) is built, validated and started just before the first
// TLS connect; its failure, and every TLS failure (the server's certificate
// not trusted, not naming the host exactly as given, no certificate of our
// own), ends the connect with the TLS layer's brief text. No exception leaves
// the strategy.
//
// Numbering. Each request sent gets the next client number and acknowledges
// the next server number; a reply pairs with its request by its
// acknowledgement (request number + 1), never by its arrival. Unsolicited
// packets ("A"/"K", "A"/"M", "A"/"O") are skipped. A reply is awaited at most
// clientReceiveTimeout seconds in all ("no reply from the server within N
// seconds"); a packet that does not read is "database protocol error"; both
// drop the link.
//
// Reconnecting. When the link breaks, sending and the request loop reconnect
// to the server remembered from the last connect, within connectionTimeout
// seconds in all: the reconnect exchange ("A"/"r" or "A"/"R") takes the
// connection over on the server, which sends again every reply the client
// had not acknowledged; such a reply is kept for its request. Then, in this
// order: the new challenge is answered, the reconnect hook runs (the
// administration client authorises again, the take-over having cleared that
// on the server), cached requests the server never received go again, and
// the request under way goes again only when the server never received it.
#include <cstdint>
#include <cstdio>
#include <string>

#include "database/Packet.h"
#include "general/InternedStrings.h"

class IPC;

namespace TolvadProtocol {

// Told the error text when reconnecting finally fails.
using UnableToReconnectCallback = void (*)(const char* error);
// Runs after each successful reconnect, once the challenge is answered;
// null, or the error that fails the reconnect.
using ReconnectHook = const char* (*)();

// The protocol version this client announces: 10.7.
constexpr int ClientProtocolMajor = 10;
constexpr int ClientProtocolMinor = 7;

// The TLS settings of the command line or the environment; empty: not given.
struct ClientTlsSettings {
    std::string keyRing;    // "keyDB"
    std::string certLabel;  // "certName"
    std::string mcs;        // "mcs"
    std::string mscng;      // "mscng"
};
extern ClientTlsSettings clientTlsSettings;

// The connection, process-wide.
extern IPC* client_IPC;              // the link, or null
extern int client_connid;            // -1 when none
extern int client_sequenceNumber;    // the last request sent
extern int server_sequenceNumber;    // the last packet accepted from the server
extern int server_disconnected;      // a receive failure broke the link
extern InternedString server_host;   // of the last successful connect
extern InternedString server_hostname;
extern InternedString server_username;
extern std::uint16_t server_portno;  // 0 after a disconnect
extern UnableToReconnectCallback unableToReconnectCB;
extern dbp_packetList* retransPackets;  // the resend cache, oldest first
extern dbp_packetList* lastNodeInRetransPacketsList;
extern FILE* streamedFile;  // where the data of cached requests is read back from
extern int connectionTimeout;      // seconds of reconnecting in all: 60
extern int clientReceiveTimeout;   // seconds a reply is awaited: 20

// The connection strategy (above). Connection id -1 connects anew; any other
// reconnects that connection. Null, or the error text.
const char* db_client_connect(unsigned short port, const char* host, const char* user, const char* clientHost,
                              int connId, UnableToReconnectCallback callback);

// One connect or reconnect exchange on a new link ("a"/"A" for connection
// id -1, "r"/"R" otherwise; the challenge form with `withChallenge`). `key`
// is sent as the challenge slot and receives the server's challenge. A link
// still up is kept and is success. Null, or the error text; a failure drops
// the new link.
const char* db_client_connect(unsigned short port, const char* host, const char* user, const char* clientHost,
                              int connId, bool withChallenge, UnableToReconnectCallback callback, std::string& key);

// Sends "A"/"y" with our key and the answer to the server's challenge; a
// server below protocol 10.3 is sent nothing and the result is "request is
// not supported by this database server". Null, or the error text.
const char* db_setChallengeResponse(const char* clientKey, const char* answer);

// Registers the hook run after each reconnect (null: none).
void db_client_setReconnectHook(ReconnectHook hook);

// Numbers, stamps and sends a request; a failed link is dropped first and,
// when `allowReconnect` is set and a server is remembered, reconnected
// (one-second pauses, connectionTimeout seconds in all). Null, or the error.
const char* db_client_sendPacket(dbp_packet* packet, bool allowReconnect);

// The next packet from the server in sequence, unsolicited packets skipped,
// awaited at most clientReceiveTimeout (plus `extraSeconds`) seconds. Its
// connection id must be ours ("invalid connection id received"), its number
// the next server number and its acknowledgement no later than the last
// request sent ("out-of-sequence packet received"). Cached requests it
// acknowledges leave the cache. Any failure drops the link; server_disconnected
// tells whether the link itself broke.
const char* db_client_receivePacket(dbp_packet** out);
const char* db_client_receivePacket(dbp_packet** out, int extraSeconds);

// Sends the request (when there is one) and waits for its reply,
// reconnecting after a broken link (up to 10 times). On success *packet is
// the reply instead of the request, now the caller's; on failure the request
// stays the caller's. A final failure is told to the unable-to-reconnect
// callback.
const char* db_client_getResponse(dbp_packet** packet);
// The same; null at once for a null pointer or packet.
const char* db_client_sendAndReceivePacket(dbp_packet** packet);

// Sends "A"/"D" when connected, then drops the link and forgets the server.
int db_client_disconnect();

bool db_client_connected();
int db_client_sequence_number();
int db_server_sequence_number();

// The resend cache. dbp_cachePacket appends the packet, which gives up the
// data of its second argument (the stream offset just past it is kept, to
// read it back from streamedFile); false for a null list or packet.
bool dbp_cachePacket(dbp_packet* packet, dbp_packetList** head, dbp_packetList** tail, std::int64_t streamOffset);
bool db_clientCachePacket(dbp_packet* packet, std::int64_t streamOffset);
// Destroys the cached packets numbered below `number` (all for a negative
// number).
void dbp_uncachePackets(int number, dbp_packetList** head, dbp_packetList** tail);
void dbp_clientCacheCleanup();

}  // namespace TolvadProtocol

// The disconnect that the fatal-exit path runs (connection_shutdown,
// general/Report.h), set when this unit is linked.
int db_client_disconnect();
