// The client's connection: the strategy, the exchanges, numbering, the
// bounded receive, the request loop, the resend cache and the disconnect.
#include "admin/ClientConnection.h"

#include <poll.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "admin/ClientPackets.h"
#include "admin/MorvelMessages.h"
#include "database/BuiltInKeys.h"
#include "database/Handshake.h"
#include "database/PacketWire.h"
#include "general/GeneralMessages.h"
#include "general/IPC.h"
#include "general/Logger.h"
#include "general/ProductVersionID.h"
#include "general/Report.h"
#include "general/ServerTime.h"
#include "general/Settings.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "general/SslError.h"
#include "general/TolvaException.h"

namespace TolvadProtocol {

// Keeps one process-wide link to the server and carries numbered requests and their replies over
// it. A connect runs through connectStrategy, which tries plain exchanges and then tlsAttempts;
// afterConnect finishes it with the challenge answer and, on a reconnect, the hook and the cached
// requests. A request goes through db_client_getResponse, which sends it with db_client_sendPacket
// and pairs its reply in awaitReply; when the link breaks, reconnectRemembered runs the same
// strategy with the old connection id. These paths share the sequence numbers, the kept replies,
// the awaited request and the `connecting` flag without locks, so they must run on one thread.
// Reconnecting needs an earlier successful connect, and a disconnect forgets it.
ClientTlsSettings clientTlsSettings;
IPC* client_IPC = nullptr;
int client_connid = -1;
// Each exchange starts it at 0, so on a new connection the first request is number 1 and the reply
// to it carries acknowledgement 2. A reconnect then moves it to the number the server states.
int client_sequenceNumber = 0;
int server_sequenceNumber = 0;
// Cleared when receiveNext starts and set from the link's connectionLost when it fails.
// db_client_getResponse reconnects only when this is set, so a time-out on a live link is returned
// as an error instead.
int server_disconnected = 0;
InternedString server_host;
InternedString server_hostname;
InternedString server_username;
std::uint16_t server_portno = 0;
UnableToReconnectCallback unableToReconnectCB = nullptr;
dbp_packetList* retransPackets = nullptr;
// Null exactly when retransPackets is null: dbp_cachePacket tests it to choose between appending
// and starting the list, and dbp_uncachePackets clears it once the list is empty.
dbp_packetList* lastNodeInRetransPacketsList = nullptr;
FILE* streamedFile = nullptr;
int connectionTimeout = 60;
int clientReceiveTimeout = 20;

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned StrategyLogLevel = 3;
constexpr unsigned DebugLogLevel = 10;
// Attempts 1 to 11 make an exchange; the twelfth turn of the loop in tlsAttempts only gives up.
constexpr int TlsTries = 11;
// With one-second pauses, attempts that fail at once use up the 30 tries after about 30 seconds,
// before a connectionTimeout of 60 runs out; slow attempts meet the time limit first.
constexpr int ReconnectTries = 30;
constexpr int ReconnectPasses = 10;
// Replies that arrived for a request other than the one awaited, kept for
// it; the oldest goes when more arrive.
constexpr std::size_t MaxKeptReplies = 16;

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

// A null argument for %s is undefined in printf-style formatting, so texts that may be null pass
// through here before they are logged.
const char* orNull(const char* text) { return text ? text : "(null)"; }

// Compares characters, not addresses, because an error may be a saved copy of its constant, as the
// one db_setChallengeResponse returns is. Null matches nothing, not even another null.
bool sameText(const char* text, const char* other) { return text && other && std::strcmp(text, other) == 0; }

bool startsWith(const char* text, const char* prefix) {
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The result points into `setting`, so it is valid only while that string lives unchanged.
const char* optional(const std::string& setting) { return setting.empty() ? nullptr : setting.c_str(); }

// A text that outlives the exception or buffer it came from.
const char* keptText(const char* text) { return Str_Save_Ex(nullptr, text); }

ReconnectHook reconnectHook = nullptr;
// While the strategy runs, the requests it makes (the challenge answer, the
// hook's) never reconnect: a broken link fails them and so the strategy.
bool connecting = false;
// The client number the server expected at the last reconnect: requests
// numbered below it reached the server.
int reconnectExpected = 0;
// Whether the last exchange got a packet back: a server speaking plain.
bool lastExchangeAnswered = false;
// Counts the db_client_getResponse calls that are nested, as when the reconnect hook makes
// requests while an outer request waits. Only the outermost one may clear keptReplies.
int responseDepth = 0;
// Keyed by request number, not by arrival. The map is ordered, so begin() is the lowest and
// therefore oldest request, which is the one awaitReply drops when the map is full.
std::map<int, PacketPtr> keptReplies;
// The number of the request whose reply the request loop awaits; -1: none.
int awaitedRequest = -1;

// Restores the earlier value rather than false, so a strategy started inside another one does not
// lift the ban on reconnecting when it ends.
struct ConnectingScope {
    bool saved = connecting;
    ConnectingScope() { connecting = true; }
    ~ConnectingScope() { connecting = saved; }
};

// Kept replies belong to the requests under way; when none is, they go.
struct ResponseScope {
    ResponseScope() { ++responseDepth; }
    ~ResponseScope() {
        // Without the depth test, the end of a nested request would throw away the reply that
        // collectResentReply has just kept for the outer one.
        if (--responseDepth == 0) keptReplies.clear();
    }
};

// client_IPC is given up only here in this unit, so the pointer becomes null and the client's
// receive state is reset in one step before another link is used.
void dropLink() {
    ipcDeleteAndNull(&client_IPC);
    dbp_resetClientReceive();
}

void useLink(IPC* link) {
    dropLink();
    client_IPC = link;
}

// Stricter than db_client_connected, which looks only at the pointer and the connection id: a link
// can still be set here although its connection is lost.
bool linkUsable() { return client_IPC && !client_IPC->connectionLost && client_IPC->dataSocket(); }

// Called only after an exchange has succeeded, so a failed connect leaves the server remembered
// earlier in place for reconnecting.
void remember(const char* host, const char* clientHost, const char* user, UnableToReconnectCallback callback,
              unsigned short port) {
    // The arguments may be the remembered texts themselves.
    InternedString newHost(Str_Save_Ex(nullptr, host));
    InternedString newClientHost(Str_Save_Ex(nullptr, clientHost));
    InternedString newUser(Str_Save_Ex(nullptr, user));
    server_host = std::move(newHost);
    server_hostname = std::move(newClientHost);
    server_username = std::move(newUser);
    unableToReconnectCB = callback;
    server_portno = port;
}

// Waiting without the endpoint's own time-out: this unit bounds the waits.
struct NoWaitScope {
    // Keeps its own pointer to the link, so the time-out is restored on the link it was taken
    // from. The link must outlive the scope.
    IPC* ipc;
    unsigned saved;
    explicit NoWaitScope(IPC* link) : ipc(link), saved(link->getReceiveTimeout()) { link->setReceiveTimeout(0); }
    ~NoWaitScope() { ipc->setReceiveTimeout(saved); }
};

const char* noReplyWithin(int seconds) {
    char text[128];
    std::snprintf(text, sizeof text, Error_NoReplyWithin__d_Mess_EN_PRIVATE, seconds);
    return keptText(text);
}

// One packet of any kind from the link, awaited until `deadline`; `seconds`
// names the bound in the time-out's text.
const char* receiveUntil(dbp_packet** out, Clock::time_point deadline, int seconds) {
    *out = nullptr;
    // Each turn tries to read without waiting, and only when the packet is not complete does it
    // sleep in poll until more input comes or the deadline passes. The deadline is fixed by the
    // caller, so input that trickles in does not extend the wait.
    for (;;) {
        if (!client_IPC) return String_NotConnected_Mess_EN_PRIVATE;
        const char* failure = nullptr;
        {
            NoWaitScope noWait(client_IPC);
            failure = dbp_receivePacket(client_IPC, out, false);
        }
        if (*out) return nullptr;
        if (!failure) return String_Protocol_Error_Mess_EN_PRIVATE;  // a packet that does not read
        if (!sameText(failure, Error_IPCDataNotReady_Mess_EN_PRIVATE)) return failure;
        // poll watches only the socket. Input the link already holds in its buffer would not wake
        // it, so it is read first, without a wait.
        if (ipcHasBufferedInput(client_IPC)) continue;
        // Whole milliseconds, rounded down: with 0.4 ms left this is 0 and the wait ends as a
        // time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return noReplyWithin(seconds);
        // The result of poll is not looked at. After input, a time-out or a signal the loop reads
        // again and works out the remaining time afresh. The time is capped at INT_MAX because
        // poll takes an int.
        pollfd entry{ipcGetSocket(client_IPC, nullptr), POLLIN, 0};
        if (entry.fd < 0) return String_NotConnected_Mess_EN_PRIVATE;
        ::poll(&entry, 1, static_cast<int>(left < INT_MAX ? left : INT_MAX));
    }
}

// The next packet from the server in sequence (see db_client_receivePacket).
const char* receiveNext(dbp_packet** out, Clock::time_point deadline, int seconds) {
    *out = nullptr;
    // Cleared before the link is tested, so a call that finds no usable link returns with 0 and
    // not with the value of an earlier failure.
    server_disconnected = 0;
    if (!linkUsable()) return String_NotConnected_Mess_EN_PRIVATE;
    for (;;) {
        dbp_packet* received = nullptr;
        const char* failure = receiveUntil(&received, deadline, seconds);
        PacketPtr packet(received);
        if (!failure) {
            // Checked ahead of the unsolicited test, so even a packet that would be skipped fails
            // the receive when it names another connection.
            if (packet->connId != client_connid) {
                failure = Error_InvalidConnectionId_Mess_EN_PRIVATE;
            } else if (dbp_isUnsolicited(packet.get())) {
                // Skipped before the sequence test and without counting: such a packet does not
                // move server_sequenceNumber. The deadline stays the same, so a stream of them
                // cannot prolong the wait.
                continue;
            } else if (packet->seq != server_sequenceNumber + 1) {
                failure = String_OutOfSequence_Mess_EN_PRIVATE;
            } else {
                // Counted before the acknowledgement is checked. With client_sequenceNumber 7 the
                // highest valid acknowledgement is 8, which says that request 7 arrived; 9 would
                // acknowledge a request that was never sent.
                ++server_sequenceNumber;
                if (packet->ack > client_sequenceNumber + 1) failure = String_OutOfSequence_Mess_EN_PRIVATE;
            }
        }
        if (failure) {
            // Must be read before dropLink, which deletes the link that holds connectionLost.
            server_disconnected = client_IPC ? client_IPC->connectionLost : 0;
            dropLink();
            return failure;
        }
        // An acknowledgement names the next request the server expects, so 8 releases the cached
        // requests up to 7 and keeps 8.
        dbp_uncachePackets(packet->ack, &retransPackets, &lastNodeInRetransPacketsList);
        *out = packet.release();
        return nullptr;
    }
}

// The reply to request `number` (any next packet for -1): a kept one, or
// the next whose acknowledgement names it; replies to earlier requests that
// arrive meanwhile are kept for them.
const char* awaitReply(int number, dbp_packet** out, int seconds) {
    *out = nullptr;
    if (auto kept = keptReplies.find(number); kept != keptReplies.end()) {
        *out = kept->second.release();
        keptReplies.erase(kept);
        return nullptr;
    }
    // One deadline covers the whole wait. Replies to other requests that arrive in between use up
    // the same time and do not start it again.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        dbp_packet* received = nullptr;
        if (const char* failure = receiveNext(&received, deadline, seconds)) return failure;
        PacketPtr reply(received);
        // A reply acknowledges the number after its request: acknowledgement 8 answers request 7.
        const int answers = reply->ack - 1;
        if (number < 0 || answers == number) {
            *out = reply.release();
            return nullptr;
        }
        if (keptReplies.size() >= MaxKeptReplies) keptReplies.erase(keptReplies.begin());
        keptReplies[answers] = std::move(reply);
    }
}

bool readInteger(const dbp_packet* packet, unsigned index, int* value) {
    return dbp_getIntegerArg(packet, index, value);
}

bool readString(const dbp_packet* packet, unsigned index, std::string& text) {
    char* value = nullptr;
    if (!dbp_getStringArgCopy(packet, index, &value)) return false;
    InternedString held(value);
    text = value;
    return true;
}

// The request, the reply and what it sets, on the new link.
const char* connectExchange(unsigned short port, const char* host, const char* user, const char* clientHost,
                            int connId, bool withChallenge, UnableToReconnectCallback callback, std::string& key,
                            int nextClient, int nextServer) {
    // Connection id -1 asks for a new connection. Any other id is taken over, and the request then
    // also carries the id and both next numbers.
    const bool reconnect = connId != -1;
    const char type = reconnect ? (withChallenge ? 'r' : 'R') : (withChallenge ? 'a' : 'A');
    // Must match the arguments added below: user, client host and two version numbers make 4; the
    // connection id and the two next numbers make 7; the challenge slot adds one more to either.
    const unsigned argCount = (reconnect ? 7 : 4) + (withChallenge ? 1 : 0);
    PacketPtr request(dbp_returnPacket('A', type, '0', '0', 0, 0, argCount));
    bool built = request && dbp_addStringArg(request.get(), user) && dbp_addStringArg(request.get(), clientHost) &&
                 dbp_addIntegerArg(request.get(), ClientProtocolMajor) &&
                 dbp_addIntegerArg(request.get(), ClientProtocolMinor);
    if (built && reconnect)
        built = dbp_addIntegerArg(request.get(), connId) && dbp_addIntegerArg(request.get(), nextClient) &&
                dbp_addIntegerArg(request.get(), nextServer);
    if (built && withChallenge) built = dbp_addStringArg(request.get(), key.c_str());
    if (!built) return String_Protocol_Argument_Error_Mess_EN_PRIVATE;

    // The callers' numbers were saved by db_client_connect before this point. It puts them back
    // when a reconnect fails with both still at 0.
    client_sequenceNumber = 0;
    server_sequenceNumber = 0;
    if (const char* failure = dbp_sendPacket(request.get(), client_IPC)) return failure;
    request.reset();
    dbp_packet* received = nullptr;
    const char* failure =
        receiveUntil(&received, Clock::now() + std::chrono::seconds(clientReceiveTimeout), clientReceiveTimeout);
    PacketPtr reply(received);
    if (failure) return failure;
    // Set for any packet that reads, even a refusal. connectStrategy relies on this to tell a
    // server that speaks plain from one that gives no readable answer.
    lastExchangeAnswered = true;

    const unsigned replyArgs = (reconnect ? 3 : 4) + (withChallenge ? 1 : 0);
    // The reply must echo the type letter that was sent and carry the exact argument count: 4 for
    // a connect, 3 for a reconnect, one more with the challenge. Anything else is taken as the
    // server's refusal and its text is returned.
    if (reply->seq != 0 || reply->packetClass != 'A' || reply->packetType != 'S' || reply->replyClass != 'A' ||
        reply->replyType != type || reply->argCount != replyArgs)
        return dbp_getErrorMessage(reply.get());

    int id = -1;
    std::string serverKey;
    if (!reconnect) {
        int major = 0;
        int minor = 0;
        std::string version;
        if (!readInteger(reply.get(), 0, &id) || !readInteger(reply.get(), 1, &major) ||
            !readInteger(reply.get(), 2, &minor) || !readString(reply.get(), 3, version) ||
            (withChallenge && !readString(reply.get(), 4, serverKey)))
            return String_Protocol_Error_Mess_EN_PRIVATE;
        // The id in the argument must agree with the one in the packet's header, and neither may
        // be negative, since -1 stands for no connection in client_connid.
        if (!tolvadVersionID.setString(version) || id < 0 || id != reply->connId)
            return String_Protocol_Error_Mess_EN_PRIVATE;
        serverproto_major = major;
        serverproto_minor = minor;
        client_connid = id;
        key = serverKey;
        remember(host, clientHost, user, callback, port);
        // A new connection starts its numbering again, so cached requests and kept replies of the
        // old one would be matched to the wrong numbers.
        dbp_clientCacheCleanup();
        keptReplies.clear();
        reconnectExpected = 0;
        return nullptr;
    }
    int expected = 0;
    int serverNext = 0;
    if (!readInteger(reply.get(), 0, &id) || !readInteger(reply.get(), 1, &expected) ||
        !readInteger(reply.get(), 2, &serverNext) || (withChallenge && !readString(reply.get(), 3, serverKey)))
        return String_Protocol_Error_Mess_EN_PRIVATE;
    if (id < 0 || id != reply->connId) return String_Protocol_Error_Mess_EN_PRIVATE;
    client_connid = id;
    key = serverKey;
    remember(host, clientHost, user, callback, port);
    // The server names the next number on each side and the counters hold the last one used. With
    // expected 8 and serverNext 5 they become 7 and 4, so the next request is 8 and the next
    // packet accepted must be 5.
    client_sequenceNumber = expected - 1;
    server_sequenceNumber = serverNext - 1;
    reconnectExpected = expected;
    // Requests numbered below `expected` have reached the server and need no resending. Those left
    // in the list are what resendNeverReceived sends.
    dbp_uncachePackets(expected, &retransPackets, &lastNodeInRetransPacketsList);
    return nullptr;
}

// Reads back the data a cached request gave up.
const char* restoreCachedData(dbp_packet* packet) {
    dbp_arg* data = dbp_getArg(packet, 1);
    // Nothing to do for an argument that is not data, is empty, or still holds its data, as after
    // an earlier resend.
    if (!data || data->kind != ArgData || data->value.data || data->length <= 0) return nullptr;
    // streamOffset is the position just past the data, so its length is taken off: offset 5000
    // with length 1000 is read from 4000.
    if (!streamedFile || fseeko(streamedFile, data->streamOffset - data->length, SEEK_SET) != 0)
        return String_Database_Error_Mess_EN_PRIVATE;
    // The pointer frees the block with dbp_disposeData when the read comes up short. Once the read
    // succeeds, release() passes it to the packet and ownsData marks it as the packet's to free.
    std::unique_ptr<char[], void (*)(char*)> block(dbp_newData(data->length), dbp_disposeData);
    if (!block || std::fread(block.get(), 1, static_cast<std::size_t>(data->length), streamedFile) !=
                      static_cast<std::size_t>(data->length))
        return String_Database_Error_Mess_EN_PRIVATE;
    data->value.data = block.release();
    data->ownsData = 1;
    return nullptr;
}

// Sends again, once and renumbered, the cached requests the server never
// received.
const char* resendNeverReceived() {
    for (dbp_packetList* node = retransPackets; node; node = node->next) {
        if (node->packet->seq < reconnectExpected) continue;
        if (const char* failure = restoreCachedData(node->packet)) return failure;
        // No reconnecting from here, since this already runs inside a reconnect: a failure ends
        // this attempt, and reconnectRemembered decides whether to make another.
        if (const char* failure = db_client_sendPacket(node->packet, false)) return failure;
    }
    return nullptr;
}

struct Outcome {
    const char* error = nullptr;
    bool final = false;  // trying again cannot help
};

// After a reconnect the server first sends again the replies the client has
// not had, and serves nothing new until they are acknowledged: the reply to
// the request under way, when the server had received it, is read first
// and kept for it.
const char* collectResentReply() {
    // Request 7 with reconnectExpected 8 has reached the server, so its reply is read now. Request
    // 8 has not, and db_client_getResponse sends it again later. A reply kept by an earlier
    // attempt is not awaited twice.
    if (awaitedRequest < 0 || awaitedRequest >= reconnectExpected || keptReplies.count(awaitedRequest)) return nullptr;
    dbp_packet* reply = nullptr;
    if (const char* error = awaitReply(awaitedRequest, &reply, clientReceiveTimeout)) return error;
    keptReplies[awaitedRequest] = PacketPtr(reply);
    return nullptr;
}

// After a successful exchange: the challenge answer, and after a reconnect
// the hook and the requests the server never received.
Outcome afterConnect(const std::string& serverKey, bool reconnect) {
    // A link that broke during these steps may hold on another try, so the outcome is not final.
    // An error that arrived over a working link would come again, so it is.
    const auto failed = [](const char* error) {
        const bool broken = server_disconnected != 0;
        dropLink();
        return Outcome{error, !broken};
    };
    if (reconnect) {
        if (const char* error = collectResentReply()) return failed(error);
    }
    if (!serverKey.empty()) {
        std::string data;
        std::string answer;
        const char* error = nullptr;
        if (!makeChallengeAnswer(serverKey.c_str(), false, data, answer))
            error = answerKeysFailure() ? answerKeysFailure() : String_Protocol_Error_Mess_EN_PRIVATE;
        else
            error = db_setChallengeResponse(data.c_str(), answer.c_str());
        // A server too old to take an answer gives this text without being sent anything, and the
        // connection goes on without one. Other errors fail the connect.
        if (error && !sameText(error, Error_RequestNotSupported_Mess_EN_PRIVATE)) return failed(error);
    }
    if (!reconnect) return {};
    if (reconnectHook) {
        if (const char* error = reconnectHook()) return failed(error);
    }
    if (const char* error = resendNeverReceived()) return failed(error);
    return {};
}

void logRule(int width) { programLog().writeLn(StrategyLogLevel, "%s", std::string(width, '=').c_str()); }

// A refusal that no other way of connecting changes.
bool endsConnect(const char* error) {
    // The last two tests compare only the start, because the server adds details to these texts.
    return sameText(error, String_ReconnectTimedOut_Mess_EN_PRIVATE) ||
           sameText(error, Error_ClientVersionExcluded_Mess_EN_PRIVATE) ||
           sameText(error, Error_ClientNotAllowlisted_Mess_EN_PRIVATE) ||
           startsWith(error, "Connection refused: ") || startsWith(error, "Database protocol version mismatch:");
}

// One exchange, with the lines of the strategy around it.
const char* loggedExchange(unsigned short port, const char* host, const char* user, const char* clientHost,
                           int connId, bool withChallenge, UnableToReconnectCallback callback, std::string& key) {
    programLog().writeLn(StrategyLogLevel, "Calling db_client_connect with %d, %s, %s, %s, %d, %s", port, host, user,
                         clientHost, connId, withChallenge ? "TRUE" : "FALSE");
    const char* error = db_client_connect(port, host, user, clientHost, connId, withChallenge, callback, key);
    programLog().writeLn(StrategyLogLevel, "Call to db_client_connect returned: %s", orNull(error));
    programLog().writeLn(StrategyLogLevel, "serverChallengeKey: %s", key.c_str());
    return error;
}

bool secureSettingOn() {
    InternedString secure(getEnvLiteral("secure", false));
    return SSL::SslConfiguration::stringValueIsEnabled(secure.get());
}

// Builds, registers, validates and starts the client's TLS configuration;
// throws as they do.
void startTls() {
    InternedString home(getCertDBEnvLiteral());
    auto configuration = std::make_unique<SSL::SslConfiguration>(
        home.get(), nullptr, optional(clientTlsSettings.keyRing), optional(clientTlsSettings.certLabel), nullptr,
        optional(clientTlsSettings.mcs), false, false, nullptr, false, false, optional(clientTlsSettings.mscng));
    configuration->setCrlOptions(false, true, 5, 204800, 5);
    programLog().writeValues(StrategyLogLevel, "sslConfiguration:", configuration->toStrings());
    // The plain pointer is taken before release() empties the unique_ptr, because the
    // configuration is validated only after the factory has been given it.
    SSL::SslConfiguration* registered = configuration.get();
    SSL::SslEnvFactory::registerConfiguration(configuration.release());
    registered->validConfiguration();
    SSL::SslEnvFactory::startEnvironments();
}

void clearCertificateSelection() {
    if (SSL::SslConfiguration* configuration = SSL::SslEnvFactory::getConfiguration())
        configuration->clearCertificateSelection();
}

bool selectionInProgress() {
    SSL::SslConfiguration* configuration = SSL::SslEnvFactory::getConfiguration();
    return configuration && configuration->certificateSelectionInProgress();
}

// Repeats the exchange only while a certificate selection is in progress; otherwise the first
// failure ends it. Each way out either clears the selection or finds none in progress, except when
// starting TLS fails.
Outcome tlsAttempts(unsigned short port, const char* host, const char* user, const char* clientHost, int connId,
                    UnableToReconnectCallback callback) {
    logRule(45);
    programLog().writeLn(StrategyLogLevel, "Third connection attempt (handshake with TLS)");
    if (!SSL::SslEnvFactory::isInitialised()) {
        try {
            startTls();
        } catch (const TolvaException& failure) {
            return {keptText(failure.what(true)), true};
        }
    }
    for (int attempt = 1;; ++attempt) {
        if (attempt > TlsTries) {
            programLog().writeLn(StrategyLogLevel, "Too many failed connection attempts");
            clearCertificateSelection();
            return {Error_ConnectionRetry_Mess_EN_PRIVATE, true};
        }
        programLog().writeLn(StrategyLogLevel, "Connection attempt: %d", attempt);
        std::string key;
        try {
            const char* error = db_client_connect(port, host, user, clientHost, connId, true, callback, key);
            if (!error) {
                programLog().writeLn(StrategyLogLevel, "Connection successful");
                clearCertificateSelection();
                logRule(45);
                return afterConnect(key, connId != -1);
            }
            programLog().writeLn(StrategyLogLevel, "Connection attempt returned: %s", error);
            if (selectionInProgress()) continue;
            // An answer that refuses is final. Without an answer the fault may pass, so
            // reconnectRemembered may try again.
            return {error, lastExchangeAnswered};
        } catch (const TolvaException& failure) {
            programLog().writeLn(DebugLogLevel, "Exception while connecting to client in secure mode: %s",
                                 failure.what(true));
            // With a selection still in progress and an error that is not internal, control leaves
            // the handler and the loop makes its next attempt.
            if (!selectionInProgress() || SSL::SslError::errorIsInternal(failure.what(true))) {
                clearCertificateSelection();
                return {keptText(failure.what(true)), true};
            }
        }
    }
}

Outcome connectStrategy(unsigned short port, const char* host, const char* user, const char* clientHost, int connId,
                        UnableToReconnectCallback callback) {
    ConnectingScope scope;
    // Once TLS has started every link is TLS; "secure" asks for nothing else.
    if (!SSL::SslEnvFactory::isInitialised() && !secureSettingOn()) {
        logRule(48);
        programLog().writeLn(StrategyLogLevel, "First connection attempt (handshake without TLS)");
        std::string key;
        const char* error = loggedExchange(port, host, user, clientHost, connId, true, callback, key);
        if (!error) {
            logRule(45);
            return afterConnect(key, connId != -1);
        }
        if (sameText(error, Error_ServerNotFound_Mess_EN_PRIVATE)) {
            logRule(45);
            // Not final: during a reconnect the server may be starting again, so
            // reconnectRemembered pauses and retries. On a first connect the flag is ignored and
            // the error is returned at once.
            return {error, false};
        }
        // An answered refusal outside endsConnect may be due to the challenge form itself, so the
        // form without it is still tried.
        if (lastExchangeAnswered && endsConnect(error)) {
            logRule(45);
            return {error, true};
        }
        logRule(57);
        programLog().writeLn(StrategyLogLevel, "Second connection attempt (old server connection message)");
        key.clear();
        error = loggedExchange(port, host, user, clientHost, connId, false, callback, key);
        if (!error) {
            logRule(45);
            return afterConnect(std::string(), connId != -1);
        }
        if (sameText(error, Error_ServerNotFound_Mess_EN_PRIVATE) || lastExchangeAnswered) {
            logRule(45);
            return {error, lastExchangeAnswered};
        }
    }
    // Reached when TLS has already started, when the setting asks for it, or when neither plain
    // exchange got a readable packet back.
    return tlsAttempts(port, host, user, clientHost, connId, callback);
}

// The strategy, with any exception turned into its text.
Outcome guardedStrategy(unsigned short port, const char* host, const char* user, const char* clientHost, int connId,
                        UnableToReconnectCallback callback) {
    // Both handlers drop the link, because the throw may come from afterConnect, when a new link
    // is already in place.
    try {
        return connectStrategy(port, host, user, clientHost, connId, callback);
    } catch (const TolvaException& failure) {
        dropLink();
        return {keptText(failure.what(true)), true};
    } catch (const std::exception& failure) {
        dropLink();
        return {keptText(failure.what()), true};
    }
}

// The remembered server, reconnected within connectionTimeout seconds.
Outcome reconnectRemembered() {
    // Copies, because remember() replaces the interned texts during a successful exchange while
    // the strategy still holds pointers to them.
    const std::string host = server_host.get() ? server_host.get() : "";
    const std::string clientHost = server_hostname.get() ? server_hostname.get() : "";
    const std::string user = server_username.get() ? server_username.get() : "";
    const unsigned short port = server_portno;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(connectionTimeout);
    Outcome outcome;
    for (int attempt = 1; attempt <= ReconnectTries; ++attempt) {
        outcome = guardedStrategy(port, host.c_str(), user.c_str(), clientHost.c_str(), client_connid,
                                  unableToReconnectCB);
        // Success, a final refusal and these two texts end the retries at once. The rest, such as
        // a server not found, are tried again.
        if (!outcome.error || outcome.final || sameText(outcome.error, String_ReconnectTimedOut_Mess_EN_PRIVATE) ||
            sameText(outcome.error, Error_DatabaseConversionInProgress_Mess_EN_PRIVATE))
            return outcome;
        // Stops when the pause itself would reach the deadline. An attempt already running is not
        // cut short, so the total can go past it.
        if (Clock::now() + std::chrono::seconds(1) >= deadline) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Out of tries or time: the last error is kept but becomes final.
    outcome.final = true;
    return outcome;
}

bool serverRemembered() { return server_host.get() && server_portno != 0; }

const char* finalFailure(const char* error) {
    if (unableToReconnectCB) unableToReconnectCB(error);
    return error;
}

void shutdownHook() { db_client_disconnect(); }

// The constructor runs during static initialisation and sets connection_shutdown without any call
// from the program's own start-up code.
struct ShutdownHookRegistration {
    ShutdownHookRegistration() { connection_shutdown = shutdownHook; }
} shutdownHookRegistration;

}  // namespace

const char* db_client_connect(unsigned short port, const char* host, const char* user, const char* clientHost,
                              int connId, UnableToReconnectCallback callback) {
    // Runs the strategy once, without the retries of reconnectRemembered, so whether the failure
    // was final does not matter here.
    return guardedStrategy(port, host, user, clientHost, connId, callback).error;
}

const char* db_client_connect(unsigned short port, const char* host, const char* user, const char* clientHost,
                              int connId, bool withChallenge, UnableToReconnectCallback callback, std::string& key) {
    lastExchangeAnswered = false;
    if (client_IPC) {
        // `key` is left untouched here, so a caller that passed an empty one sees no challenge and
        // has none to answer.
        if (linkUsable()) {
            programLog().writeLn(StrategyLogLevel, "client_IPC is already connected");
            return nullptr;
        }
        programLog().writeLn(StrategyLogLevel, "client_IPC is disconnected");
        dropLink();
    }
    programLog().writeLn(StrategyLogLevel, "Calling ipcClientSocketNative with %d, %s", port, orNull(host));
    IPC* link = nullptr;
    const char* opened = ipcClientSocketNative(SSL::SslEnvFactory::getInstance(), port, host, &link);
    programLog().writeLn(StrategyLogLevel, "Call to ipcClientSocketNative returned: %s", orNull(opened));
    programLog().writeLn(StrategyLogLevel, "client_IPC %s NULL", link ? "is not" : "is");
    if (opened || !link) {
        ipcDelete(link);
        return Error_ServerNotFound_Mess_EN_PRIVATE;
    }
    useLink(link);
    client_IPC->setReceiveTimeout(static_cast<unsigned>(clientReceiveTimeout));
    // Taken before connectExchange sets both counters to 0. They tell the server which numbers
    // this client would use and accept next.
    const int nextClient = client_sequenceNumber + 1;
    const int nextServer = server_sequenceNumber + 1;
    const char* failure = nullptr;
    // A TLS failure may arrive as an exception. The half-made link must go before the exception
    // passes on, or the next attempt would find client_IPC still set.
    try {
        failure = connectExchange(port, host, user, clientHost, connId, withChallenge, callback, key, nextClient,
                                  nextServer);
    } catch (...) {
        dropLink();
        throw;
    }
    if (failure) {
        dropLink();
        // Puts back what the exchange cleared, so the next try states the same numbers: counters 7
        // and 4 are sent as 8 and 5, cleared, and return to 7 and 4.
        if (connId != -1 && client_sequenceNumber == 0 && server_sequenceNumber == 0) {
            client_sequenceNumber = nextClient - 1;
            server_sequenceNumber = nextServer - 1;
        }
    }
    return failure;
}

const char* db_setChallengeResponse(const char* clientKey, const char* answer) {
    if (serverproto_major <= 10 && serverproto_minor < 3) return keptText(Error_RequestNotSupported_Mess_EN_PRIVATE);
    dbp_packet* request = dbp_returnPacket('A', 'y', '0', '0', 0, 0, 2);
    if (!request || !dbp_addStringArg(request, clientKey) || !dbp_addStringArg(request, answer)) {
        dbp_destroyPacket(request);
        return nullptr;
    }
    // The call replaces `request` with the reply on success and leaves it in place on failure, so
    // the one destroy below frees whichever is held.
    const char* error = db_client_sendAndReceivePacket(&request);
    dbp_destroyPacket(request);
    return error;
}

void db_client_setReconnectHook(ReconnectHook hook) { reconnectHook = hook; }

const char* db_client_sendPacket(dbp_packet* packet, bool allowReconnect) {
    if (!packet) return String_Protocol_Error_Mess_EN_PRIVATE;
    const int32_t start = ServerTime::timestamp();
    const char* error = String_NotConnected_Mess_EN_PRIVATE;
    do {
        if (client_IPC && !linkUsable()) dropLink();
        if (!client_IPC) {
            // Nested sends during a strategy come with allowReconnect false and end here instead
            // of starting a second strategy.
            if (!allowReconnect || !serverRemembered()) return String_NotConnected_Mess_EN_PRIVATE;
            const Outcome outcome = reconnectRemembered();
            if (outcome.error) {
                if (sameText(outcome.error, String_ReconnectTimedOut_Mess_EN_PRIVATE)) return finalFailure(outcome.error);
                return outcome.error;
            }
        }
        ++client_sequenceNumber;
        // Stamped only after any reconnect, because a reconnect changes both counters and may
        // change the connection id.
        packet->seq = client_sequenceNumber;
        packet->ack = server_sequenceNumber + 1;
        packet->connId = client_connid;
        error = dbp_sendPacket(packet, client_IPC);
        if (!error) return nullptr;
        // The number was not used, so it is given back; otherwise the next reconnect would
        // announce a gap the server never saw.
        --client_sequenceNumber;
        dropLink();
        if (!allowReconnect) return error;
    } while (ServerTime::timestamp() - start < connectionTimeout);
    return error;
}

const char* db_client_receivePacket(dbp_packet** out) { return db_client_receivePacket(out, 0); }

const char* db_client_receivePacket(dbp_packet** out, int extraSeconds) {
    if (!out) return String_Protocol_Error_Mess_EN_PRIVATE;
    // A negative extra counts as 0, so the wait is never shorter than clientReceiveTimeout.
    const int seconds = clientReceiveTimeout + (extraSeconds > 0 ? extraSeconds : 0);
    // Takes the next packet in sequence whichever request it answers, and does not look in
    // keptReplies. db_client_getResponse is the one that pairs a reply with its request.
    return receiveNext(out, Clock::now() + std::chrono::seconds(seconds), seconds);
}

// Sends, waits and, after a broken link, reconnects and waits again. For example, request 7 is
// sent and the link breaks; the server then expects 8, so 7 had arrived, its reply is kept by
// collectResentReply and the next pass finds it without sending again.
const char* db_client_getResponse(dbp_packet** packet) {
    if (!packet) return nullptr;
    ResponseScope scope;
    dbp_packet* request = *packet;
    for (int pass = 0;;) {
        // After a reconnect only a request the server never received goes
        // again; the server sends the reply to one it did receive.
        if (request && (pass == 0 || request->seq >= reconnectExpected)) {
            if (const char* error = db_client_sendPacket(request, !connecting)) return finalFailure(error);
        }
        dbp_packet* reply = nullptr;
        // Read after the send, which gives the request its number. A request sent again after a
        // reconnect has a new one.
        const int number = request ? request->seq : -1;
        const int outerAwaited = awaitedRequest;
        // Requests made by the strategy leave this alone, since a broken link does not make them
        // reconnect and the value must stay that of the request waiting outside.
        if (!connecting) awaitedRequest = number;
        const char* error = awaitReply(number, &reply, clientReceiveTimeout);
        if (!error) {
            awaitedRequest = outerAwaited;
            // The request is destroyed only once its reply is in hand. The error paths leave
            // *packet as it was, still the caller's to free.
            dbp_destroyPacket(request);
            *packet = reply;
            return nullptr;
        }
        const auto ended = [&](const char* text) {
            awaitedRequest = outerAwaited;
            return text;
        };
        // Ten reconnects allow eleven waits; a failure of the last one is told to the callback.
        if (pass == ReconnectPasses) return ended(finalFailure(error));
        if (!server_disconnected || connecting) return ended(error);
        if (!serverRemembered()) return ended(String_NotConnected_Mess_EN_PRIVATE);
        const Outcome outcome = reconnectRemembered();
        // Restored only after the reconnect, because collectResentReply reads it there to know
        // which reply to collect.
        awaitedRequest = outerAwaited;
        if (outcome.error) return finalFailure(outcome.error);
        ++pass;
    }
}

const char* db_client_sendAndReceivePacket(dbp_packet** packet) {
    if (!packet || !*packet) return nullptr;
    return db_client_getResponse(packet);
}

int db_client_disconnect() {
    if (db_client_connected()) {
        PacketPtr goodbye(dbp_returnPacket('A', 'D', '0', '0', 0, 0, 0));
        // No reconnecting just to say goodbye. The wait for the answer can take up to
        // clientReceiveTimeout seconds, and its outcome does not change what follows.
        if (goodbye && !db_client_sendPacket(goodbye.get(), false)) {
            dbp_packet* reply = nullptr;
            db_client_receivePacket(&reply);
            dbp_destroyPacket(reply);
        }
    }
    dropLink();
    // Forgetting the host and port makes serverRemembered false, so a later send fails as not
    // connected instead of bringing the connection back.
    server_host.reset();
    server_hostname.reset();
    server_username.reset();
    server_portno = 0;
    client_connid = -1;
    return 0;
}

bool db_client_connected() { return client_IPC != nullptr && client_connid != -1; }

int db_client_sequence_number() { return client_sequenceNumber; }

int db_server_sequence_number() { return server_sequenceNumber; }

// On true the list owns the packet, and dbp_uncachePackets destroys it later; on false the caller
// still owns it. Callers must append in rising sequence order, because removal stops at the first
// number that is high enough.
bool dbp_cachePacket(dbp_packet* packet, dbp_packetList** head, dbp_packetList** tail, std::int64_t streamOffset) {
    if (!packet || !head || !tail) return false;
    auto* node = new (std::nothrow) dbp_packetList;
    if (!node) return false;
    if (dbp_arg* data = dbp_getArg(packet, 1); data && data->kind == ArgData) {
        // Data the packet only borrowed is not freed, just let go. The length stays in place,
        // since restoreCachedData needs it to find the start of the block.
        if (data->ownsData) dbp_disposeData(data->value.data);
        data->value.data = nullptr;
        data->ownsData = 0;
        data->streamOffset = streamOffset;
    }
    packet->timestamp = 0;
    packet->transit = 0;
    node->packet = packet;
    if (*tail)
        (*tail)->next = node;
    else
        *head = node;
    *tail = node;
    return true;
}

bool db_clientCachePacket(dbp_packet* packet, std::int64_t streamOffset) {
    return dbp_cachePacket(packet, &retransPackets, &lastNodeInRetransPacketsList, streamOffset);
}

void dbp_uncachePackets(int number, dbp_packetList** head, dbp_packetList** tail) {
    if (!head || !tail) return;
    // Removes from the front only, relying on rising numbers: with 4, 5 and 6 cached, number 6
    // destroys 4 and 5 and keeps 6.
    while (*head && (number < 0 || (*head)->packet->seq < number)) {
        dbp_packetList* node = *head;
        *head = node->next;
        dbp_destroyPacket(node->packet);
        delete node;
    }
    // The tail would otherwise point at the deleted last node, and the next dbp_cachePacket would
    // write through it.
    if (!*head) *tail = nullptr;
}

void dbp_clientCacheCleanup() { dbp_uncachePackets(-1, &retransPackets, &lastNodeInRetransPacketsList); }

}  // namespace TolvadProtocol

// Returns 0 in all cases, so the result does not tell whether the server answered the goodbye.
int db_client_disconnect() { return TolvadProtocol::db_client_disconnect(); }
