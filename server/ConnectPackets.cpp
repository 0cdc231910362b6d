// Connect, disconnect and login requests of class "A".
#include "server/ConnectPackets.h"

#include <string.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database/BuiltInKeys.h"
#include "database/Handshake.h"
#include "database/IdCounter.h"
#include "database/Packet.h"
#include "database/ServerOptions.h"
#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/ProductVersionID.h"
#include "general/RuntimeInfo.h"
#include "general/Settings.h"
#include "general/SimpleGlobals.h"
#include "general/TOLVACrypt.h"
#include "security/SecurityMessages.h"
#include "security/ServerSecurityManager.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "server/RequestArguments.h"
#include "server/Sequencing.h"
#include "server/ServerDefaults.h"
#include "server/SettingsFile.h"
#include "server/StartupValues.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

// A connect with any other major number, lower or higher, is refused; the minor number is only
// recorded on the connection.
constexpr int SupportedProtocolMajor = 10;

// The arguments of one connect packet, filled by readConnect. Fields that the packet type does not
// carry keep their defaults, so interopFlag stays -1 for all but "c". The two names belong to this
// block until adoptIdentity moves them to the connection; a refused connect drops them with the
// block.
struct ConnectRequest {
    InternedString user;
    InternedString host;
    int major = 0;
    int minor = 0;
    ProductVersionID clientVersion;  // "C" and "c"
    int interopFlag = -1;            // "c"
};

// The four connect types combine two features: "A" has neither, "a" a challenge, "C" a client
// version, "c" both.
bool withChallenge(char type) { return type == 'a' || type == 'c'; }
bool withVersion(char type) { return type == 'C' || type == 'c'; }

const char* argumentKindsOf(char type) {
    switch (type) {
    case 'A': return "SSII";
    case 'C':
    case 'a': return "SSIIS";
    default: return "SSIISSI";  // 'c'
    }
}

// A text of exactly ClientTextMaxLength bytes still passes; null does not.
bool withinBound(const char* text) { return text != nullptr && std::strlen(text) <= ClientTextMaxLength; }

// A string argument taken out of the packet, when it is within the bound.
bool takeClientText(dbp_packet* packet, unsigned index, InternedString& text) {
    char* taken = nullptr;
    if (!dbp_getStringArg(packet, index, &taken)) return false;
    // The holder gets the text before its length is checked, so that a text refused as too long is
    // released as well.
    text.reset(taken);
    return withinBound(taken);
}

// The same, with the argument left in the packet: a login runs again, from
// its packet, once the security service has answered.
bool copyClientText(dbp_packet* packet, unsigned index, InternedString& text) {
    char* copy = nullptr;
    if (!dbp_getStringArgCopy(packet, index, &copy)) return false;
    text.reset(copy);
    return withinBound(copy);
}

// Checks the number and kinds of the arguments before any is read, so the fixed indexes below are
// valid. On false the request may be partly filled and must not be used.
bool readConnect(dbp_packet* packet, ConnectRequest& request) {
    const char type = packet->packetType;
    if (!hasArguments(packet, argumentKindsOf(type))) return false;
    if (!takeClientText(packet, 0, request.user) || !takeClientText(packet, 1, request.host)) return false;
    if (!dbp_getIntegerArg(packet, 2, &request.major) || !dbp_getIntegerArg(packet, 3, &request.minor)) return false;
    if (withVersion(type)) {
        InternedString version;
        if (!takeClientText(packet, 4, version) || !request.clientVersion.setString(version.get())) return false;
    }
    // Argument 5 of "c" is checked for its kind only. The other types are complete here and read
    // no flag.
    return type != 'c' || dbp_getIntegerArg(packet, 6, &request.interopFlag);
}

ServerSecurity::ServerSecurityManager& monitor() { return ServerSecurity::ServerSecurityManager::getInstance(); }

// The secure-mode setting "secure" is "on", in any case.
bool secureModeSetting() {
    // A setting that is absent counts as off.
    InternedString value(getEnvLiteral("secure", false));
    return value.get() != nullptr && strcasecmp(value.get(), "on") == 0;
}

// An interop client may connect while the monitor is on when it is on the
// allow list: in secure mode by its certificate's fingerprint (unless
// interop clients are identified by address), else by its address.
bool interopClientAllowed(const Process* connection) {
    // A connection without a stream or data socket is not turned away here: the monitor is asked
    // with an empty fingerprint or address and decides.
    ISocket* socket = connection->stream != nullptr ? connection->stream->dataSocket() : nullptr;
    if (secureModeSetting() && !secureInteropByIP) {
        return monitor().secureInterop(nullptr, socket != nullptr ? socket->getPartnerFingerprint() : std::string());
    }
    const char* address = connection->stream != nullptr ? connection->stream->peerName.get() : nullptr;
    return monitor().secureInterop(address != nullptr ? address : "", std::string());
}

// Arms the challenge of a connect with a challenge, or records that a plain
// connect answers only the process-wide demand. Null, or the refusal.
const char* setUpChallenge(char type, const ConnectRequest& request, Process* connection) {
    // The types without a challenge, "A" and "C", end in this branch. While the security monitor
    // is on they are refused whatever their address, so only "a" and "c" can connect then.
    if (!withChallenge(type)) {
        connection->challengeRequired = 0;
        connection->challengePending = checkHandshake ? 1 : 0;
        if (monitor().isServerSecurityEnabled()) return Error_ClientNotAllowlisted_Mess_EN_PRIVATE;
        connection->interopMode = -1;
        return nullptr;
    }
    // The key must exist before connectReply runs, which sends it to the client as the fifth
    // argument.
    createHandshakeKey(connection->challenge, sizeof connection->challenge);
    connection->challengeRequired = 1;
    connection->challengePending = 1;
    if (type == 'c') {
        connection->interopMode = request.interopFlag;
        // Only the flag value 1 consults the allow list, and only while the monitor is on; the
        // flag is recorded on the connection in either case.
        if (request.interopFlag == 1 && monitor().isServerSecurityEnabled() && !interopClientAllowed(connection)) {
            return Error_ClientNotAllowlisted_Mess_EN_PRIVATE;
        }
    }
    return nullptr;
}

// The comparison is exact, case included, and an option that is not set equals no value.
bool optionIs(const char* name, const char* value) {
    std::string stored;
    return getOptionValue(name, stored) && stored == value;
}

// The stored version bound of that name, when it is set and valid.
bool versionBound(const char* name, ProductVersionID& bound) {
    // A stored text that does not parse as a version counts as no bound.
    std::string text;
    return getOptionValue(name, text) && bound.setString(text);
}

// Null when the client's version may connect, else the refusal.
const char* checkClientVersion(const ProductVersionID& client) {
    ProductVersionID bound;
    if (versionBound("minClientVersion", bound) && client < bound) return Error_ClientVersionExcluded_Mess_EN_PRIVATE;
    if (versionBound("maxClientVersion", bound)) {
        if (bound.getMajor() < client.getMajor()) {
            // A bound of an older major release no longer applies.
            if (const char* failure = deleteOptionValue("maxClientVersion")) {
                Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "maxClientVersion not removed: %s",
                                                   failure);
            }
        } else if (client > bound) {
            return Error_ClientVersionExcluded_Mess_EN_PRIVATE;
        }
    }
    // With both options set, the card message is the one reported.
    const bool card = optionIs("useCardAuthentication", "true");
    if ((card || optionIs("useOSUserAuthentication", "true")) && client < ProductVersionID(9, 3, 0, 0)) {
        return card ? Error_CardAuthenticationNeedsUpgrade_Mess_EN_PRIVATE
                    : Error_OSUserAuthenticationNeedsUpgrade_Mess_EN_PRIVATE;
    }
    return nullptr;
}

// Null when another user may connect now, else the refusal.
const char* checkConnectionCount() {
    // Until the stored data format begins with "9", a connect is admitted only while serv_Users
    // counts nobody; a missing or empty format is treated the same way. After that the limit
    // applies: with a connectionLimit of 5, a count of 4 admits and a count of 5 refuses.
    int users = 0;
    serv_Users(&users, nullptr);
    std::string format;
    const bool currentFormat = getOptionValue("dataFormatVersion", format) && !format.empty() && format[0] == '9';
    if (!currentFormat && users > 0) return Error_DatabaseConversionInProgress_Mess_EN_PRIVATE;
    if (users >= connectionLimit) return Error_MaximumConnectionsReached_Mess_EN_PRIVATE;
    return nullptr;
}

// Builds the success reply: connection id, protocol major and minor, server version and, for "a"
// and "c", the challenge. The argument count given to dbp_successPacket has to match what is added
// below. Null when any step fails; the partly built packet is then freed by its holder. The id is
// a parameter because the connection does not carry it yet.
dbp_packet* connectReply(const dbp_packet* request, int connId, const Process* connection) {
    const bool challenge = withChallenge(request->packetType);
    PacketPtr reply(dbp_successPacket(request, challenge ? 5 : 4));
    const std::string version = Singleton<runtime_info>::instance().getTolvaVersion();
    if (!reply || !dbp_addIntegerArg(reply.get(), connId) || !dbp_addIntegerArg(reply.get(), dbp_protocolMajor) ||
        !dbp_addIntegerArg(reply.get(), dbp_protocolMinor) || !dbp_addStringArg(reply.get(), version.c_str()) ||
        (challenge && !dbp_addStringArg(reply.get(), connection->challenge))) {
        return nullptr;
    }
    return reply.release();
}

// Sends the refusal and returns the same text, so that a caller can refuse and return in one
// statement. A refusal that cannot be built or sent changes nothing in the result.
const char* refuseConnect(const dbp_packet* request, Process* connection, const char* failure) {
    PacketPtr error(dbp_errorPacket(request->packetClass, request->packetType, failure));
    if (error) db_server_sendPacket(error.get(), connection);
    return failure;
}

// Moves the names out of the request, which is left without them. The connection's former names
// are released first, so a repeated connect does not leak them.
void adoptIdentity(Process* connection, ConnectRequest& request) {
    if (connection->user != nullptr) Str_Delete_Ex(nullptr, connection->user);
    if (connection->host != nullptr) Str_Delete_Ex(nullptr, connection->host);
    connection->user = request.user.release();
    connection->host = request.host.release();
    connection->protocolMajor = request.major;
    connection->protocolMinor = request.minor;
}

// Erases a buffer that held a password.
void wipe(void* bytes, std::size_t length) { explicit_bzero(bytes, length); }

// The password of a login block, deciphered under the login key. False for
// a block whose length is not a whole number of cipher blocks, and whenever
// deciphering fails.
bool decipherPassword(const char* block, int length, std::string& password) {
    // A length of 16 passes; 0 and 12 do not.
    if (block == nullptr || length <= 0 || length % 8 != 0) return false;
    try {
        TOLVACrypt* crypt = TOLVACrypt::getInstance();
        std::unique_ptr<TOLVACryptContext> context(crypt->start(false));
        if (!context || !crypt->setKey(context.get(), loginKey().c_str())) return false;
        // The remainder is 0 after the check above, so the buffer is 16 bytes longer than the
        // block, which leaves room for what finish appends: 24 bytes of input get 40.
        std::vector<unsigned char> out(static_cast<std::size_t>(length) + 16 - static_cast<std::size_t>(length % 8), 0);
        int count = 0;
        const bool fed = crypt->decrypt(context.get(), reinterpret_cast<const unsigned char*>(block), length,
                                        out.data(), count);
        int final = 0;
        // The context is handed over to finish. When decrypt has failed, finish is not called and
        // the unique_ptr still frees the context.
        const bool finished = fed && crypt->finish(context.release(), out.data() + count, final);
        if (finished) password.assign(reinterpret_cast<const char*>(out.data()), count + final);
        // The plain text is erased whether or not finish succeeded; the copy in password is left
        // for the caller to erase.
        wipe(out.data(), out.size());
        return finished;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Handles all four connect types. The checks run from the packet's shape through protocol,
// challenge and version to the number of users, and the first failure is sent as the refusal and
// returned. Null means that the reply was sent and the connection has its new identity.
const char* serverAdminConnect(dbp_packet* packet, Process* connection) {
    ConnectRequest request;
    if (!readConnect(packet, request)) return refuseConnect(packet, connection, String_ProtocolArgumentError_Mess_EN_PRIVATE);
    if (request.major != SupportedProtocolMajor) {
        return refuseConnect(packet, connection, String_ProtocolVersionMismatch_Mess_EN_PRIVATE);
    }
    const char* failure = setUpChallenge(packet->packetType, request, connection);
    if (failure == nullptr && withVersion(packet->packetType)) failure = checkClientVersion(request.clientVersion);
    if (failure == nullptr) failure = checkConnectionCount();
    if (failure != nullptr) return refuseConnect(packet, connection, failure);

    int connId = 0;
    // The id is drawn after the checks, so a connect they refuse uses none up.
    getNextId(&lConnId, &connId);
    PacketPtr reply(connectReply(packet, connId, connection));
    if (!reply) return refuseConnect(packet, connection, String_ProtocolReplyError_Mess_EN_PRIVATE);
    connection->connId = connId;
    // The names are adopted only once the reply is out: after a failed send the connection has the
    // new id but keeps its former user and host.
    if (const char* sendFailure = db_server_sendPacket(reply.get(), connection)) return sendFailure;
    adoptIdentity(connection, request);
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogProcs, "process %d connected (%s@%s)", connId,
                                       logEscape(connection->user).c_str(), logEscape(connection->host).c_str());
    return nullptr;
}

// The connection is halted even when the reply cannot be built or sent, and only after the
// attempt. A packet with arguments is an error that leaves the state alone.
const char* serverAdminDisconnect(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "")) return String_ProtocolArgumentError_Mess_EN_PRIVATE;
    PacketPtr reply(dbp_successPacket(packet, 0));
    const char* failure = reply ? db_server_sendPacket(reply.get(), connection) : String_ProtocolReplyError_Mess_EN_PRIVATE;
    connection->state = PROC_HALTED;
    return failure;
}

// May run twice for one packet, so it must leave the arguments in place: the user is copied and
// the password block is only pointed to.
const char* serverAdminLogin(dbp_packet* packet, Process* connection) {
    InternedString user;
    char* block = nullptr;
    int length = 0;
    if (!hasArguments(packet, "SD") || !copyClientText(packet, 0, user) || !dbp_getDataArgLength(packet, 1, &length) ||
        !dbp_getDataArgPtr(packet, 1, &block, 1)) {
        return String_ProtocolArgumentError_Mess_EN_PRIVATE;
    }
    std::string password;
    const bool identified = decipherPassword(block, length, password) &&
                            monitor().identifyUser(connection, user.get(), password, false);
    // Done before the result is looked at, so that no return below leaves the password in this
    // string. An empty password is fine: the address is then that of the terminator and the length
    // 0.
    wipe(&password[0], password.size());
    // A block that cannot be deciphered and a rejected user get the same message.
    if (!identified) {
        return serverReturnPacket(nullptr, packet->packetClass, packet->packetType, nullptr,
                                  String_LoginFailed_Mess_EN_PRIVATE, 1, connection);
    }
    // No reply goes out yet; the login run after the service's answer sends it. Replying here as
    // well would answer one request twice.
    if (connection->state != PROC_RUNNING) return nullptr;  // the security service was asked
    return serverReturnPacket(dbp_successPacket(packet, 0), packet->packetClass, packet->packetType, nullptr, nullptr,
                              0, connection);
}

}  // namespace TolvadProtocol
