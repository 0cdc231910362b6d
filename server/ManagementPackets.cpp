// The management requests of the administration tool.
#include "server/ManagementPackets.h"

#include <string>
#include <vector>

#include "database/DatabaseMessages.h"
#include "database/Packet.h"
#include "general/Buffer.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "security/DataChangeNotifications.h"
#include "server/AdminPassword.h"
#include "server/AdministratorRights.h"
#include "server/LogSetup.h"
#include "server/MainLoop.h"
#include "server/OptionRules.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "server/RequestArguments.h"
#include "server/RequestReplies.h"
#include "server/SettingsFile.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

// The bound counts bytes, as it is compared with std::string::size(): a password of 1000 bytes
// passes, one of 1001 is refused.
constexpr std::size_t NewPasswordMaxLength = 1000;

// The only values authenticationMode stores, compared exactly and with case. Its fault text takes
// the three entries by index, so a fourth mode needs a new message format as well as a new entry
// here.
const char* const AuthenticationModes[] = {"UserKeys", "UsernamePassword", "UsernamePasswordAndUserKeys"};

Debug::Logger& log() { return Debug::Logger::getLogger(); }

// The result is 0 when the call stores nothing, which looks the same as a 0 that was sent.
// Handlers can tell neither apart, so they rely on argumentsValid having checked the argument
// kinds first.
int integerArgument(const dbp_packet* packet, unsigned index) {
    int value = 0;
    dbp_getIntegerArg(packet, index, &value);
    return value;
}

// Decides the connection's adminState in a fixed order: a pending password reset refuses everyone,
// then a valid password must match, and without a valid one only a loopback connection is let in.
// A packet with wrong arguments is answered before any of this and leaves adminState as it was.
const char* authorize(dbp_packet* packet, Process* connection) {
    if (!hasArguments(packet, "S")) return replyFatal(packet, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
    if (dbresetpsswd) {
        // The state is overwritten whatever it was, so a refused attempt also takes back an
        // AdminAuthorised that this connection had gained earlier. The refusals below do the same.
        connection->adminState = AdminRefused;
        return replyFailure(packet, String_LegacyPasswordNeedsReset_Mess_EN_PRIVATE, connection);
    }
    // When dbpasswdvalid is not set, the text in the packet is never looked at; where the
    // connection comes from decides alone.
    if (dbpasswdvalid) {
        char* text = nullptr;
        dbp_getStringArgCopy(packet, 0, &text);
        InternedString password(text);
        if (!administratorPasswordMatches(password.get())) {
            connection->adminState = AdminRefused;
            return replyFailure(packet, String_InvalidPassword_Mess_EN_PRIVATE, connection);
        }
    } else if (!fromLoopback(connection)) {
        connection->adminState = AdminRefused;
        return replyFailure(packet, Error_NoAdministratorPassword_Mess_EN_PRIVATE, connection);
    }
    connection->adminState = AdminAuthorised;
    return replyDone(packet, connection);
}

// A reply with one string per line; the fault "protocol reply error" when a
// line cannot be added.
const char* replyLines(const dbp_packet* request, const std::vector<std::string>& lines, Process* connection) {
    // The packet is made for the exact number of strings that follow, and an empty list gives a
    // reply with none. PacketPtr holds it, so the early return in the loop does not leak a
    // half-filled reply.
    PacketPtr reply(dbp_successPacket(request, static_cast<unsigned>(lines.size())));
    if (!reply) return replyFatal(request, String_ProtocolReplyError_Mess_EN_PRIVATE, connection);
    for (const std::string& line : lines) {
        if (!dbp_addStringArg(reply.get(), line.c_str())) {
            return replyFatal(request, String_ProtocolReplyError_Mess_EN_PRIVATE, connection);
        }
    }
    // release() ends PacketPtr's ownership, so the reply must not be touched here after this call;
    // the request stays with the caller.
    return replySuccess(reply.release(), request, connection);
}

// The braces make a list of one element, so an empty text is still sent as one empty string and
// not as a reply without strings.
const char* replyText(const dbp_packet* request, const std::string& text, Process* connection) {
    return replyLines(request, {text}, connection);
}

// Stores the option for the next start and logs the change; a failed write
// (the option then stays as it was) is the refusal.
const char* storeOption(const dbp_packet* request, Process* connection, const char* name, const std::string& value,
                        const std::string& logLine) {
    // Null means the option was written. Returning before the log line keeps the log to changes
    // that were really stored.
    if (const char* failure = setOptionValue(name, value)) return replyFailure(request, failure, connection);
    log().writeLn(Debug::Logger::LogProcs, "%s", logLine.c_str());
    return replyDone(request, connection);
}

// The format must hold exactly one %s, as the text is the only argument passed for it.
std::string withText(const char* format, const std::string& text) {
    std::string line;
    StringSprl(line, format, text.c_str());
    return line;
}

// A null result from serv_setLoggingLevel means success. The table demands an integer and two
// strings, but only the integer is passed on.
const char* serverLogging(dbp_packet* packet, Process* connection) {
    if (const char* failure = serv_setLoggingLevel(nullptr, integerArgument(packet, 0), nullptr)) {
        return replyFailure(packet, failure, connection);
    }
    return replyDone(packet, connection);
}

// Serves both 'C' and 'U'; the two table entries differ only in who may ask.
const char* listUsers(dbp_packet* packet, Process* connection) {
    std::vector<std::string> lines;
    serv_Users(nullptr, &lines);
    return replyLines(packet, lines, connection);
}

const char* listLocks(dbp_packet* packet, Process* connection) {
    std::vector<std::string> lines;
    serv_LockedFiles(nullptr, &lines);
    return replyLines(packet, lines, connection);
}

// Any value but 0 switches on: 5 stores "True", 0 stores "False". switchErn reads its argument the
// same way.
const char* switchDcn(dbp_packet* packet, Process* connection) {
    const bool on = integerArgument(packet, 0) != 0;
    return storeOption(packet, connection, "dcnEnabled", on ? "True" : "False",
                       on ? Info_MorvelEnablesDcn_Mess_EN_PRIVATE : Info_MorvelDisablesDcn_Mess_EN_PRIVATE);
}

const char* switchErn(dbp_packet* packet, Process* connection) {
    const bool on = integerArgument(packet, 0) != 0;
    return storeOption(packet, connection, "ernEnabled", on ? "True" : "False",
                       on ? Info_MorvelEnablesErn_Mess_EN_PRIVATE : Info_MorvelDisablesErn_Mess_EN_PRIVATE);
}

// The table's PositiveLimit rule has already turned away 0 and negative numbers. A limit of 500 is
// stored as the text "500", and the same text goes into the log line.
const char* userFilterLimit(dbp_packet* packet, Process* connection) {
    const std::string limit = std::to_string(integerArgument(packet, 0));
    return storeOption(packet, connection, "pwvUserFilterLimit", limit,
                       withText(Info_MorvelUserFilterLimit__s_Mess_EN_PRIVATE, limit));
}

const char* groupFilterLimit(dbp_packet* packet, Process* connection) {
    const std::string limit = std::to_string(integerArgument(packet, 0));
    return storeOption(packet, connection, "pwvGroupFilterLimit", limit,
                       withText(Info_MorvelGroupFilterLimit__s_Mess_EN_PRIVATE, limit));
}

// The text has passed checkOptionValue in argumentsValid. The log line is a fixed message, so the
// new name itself is not put into it.
const char* dcnChannel(dbp_packet* packet, Process* connection) {
    return storeOption(packet, connection, "dcnChannelName", requestText(packet, 0),
                       Info_MorvelNewDcnChannel_Mess_EN_PRIVATE);
}

const char* dcnBroker(dbp_packet* packet, Process* connection) {
    return storeOption(packet, connection, "dcnBrokerUri", requestText(packet, 0),
                       Info_MorvelNewDcnBroker_Mess_EN_PRIVATE);
}

// The table passes the string as given, so the check against the known modes happens here. An
// unknown mode is answered with a fault that lists the valid ones, and nothing is stored.
const char* authenticationMode(dbp_packet* packet, Process* connection) {
    const std::string mode = requestText(packet, 0);
    for (const char* known : AuthenticationModes) {
        if (mode == known) {
            return storeOption(packet, connection, "serverSecurityAuthentication", mode,
                               withText(Info_MorvelSecurityAuthentication__s_Mess_EN_PRIVATE, mode));
        }
    }
    // Made once: the fault text outlives the request, as the loop reads it.
    static const std::string fault = [] {
        std::string text;
        StringSprl(text, Error_InvalidAuthenticationMode__s_s_s_Mess_EN_PRIVATE, AuthenticationModes[0],
                   AuthenticationModes[1], AuthenticationModes[2]);
        return text;
    }();
    return replyFatal(packet, fault.c_str(), connection);
}

const char* dcnSummary(dbp_packet* packet, Process* connection) {
    return replyText(packet, DataChangeNotifications::getDcnSettingsSummary(), connection);
}

const char* ernSummary(dbp_packet* packet, Process* connection) {
    return replyText(packet, DataChangeNotifications::getErnSettingsSummary(), connection);
}

// Goes on only from a state that is neither DcnNoProducer nor DcnEnabled; those two are answered
// with a fault of their own.
const char* initialiseDcn(dbp_packet* packet, Process* connection) {
    using namespace DataChangeNotifications;
    switch (getDcnEnableState()) {
    case DcnNoProducer: return replyFatal(packet, Error_DcnDisabled_Mess_EN_PRIVATE, connection);
    case DcnEnabled: return replyFatal(packet, Error_DcnAlreadyEnabled_Mess_EN_PRIVATE, connection);
    default: break;
    }
    log().writeLn(Debug::Logger::LogProcs, "%s", Info_MorvelInitialisesDcn_Mess_EN_PRIVATE);
    initialiseDcnProducer();
    // The state is read again after the attempt, so the reply tells its outcome: 1 when
    // notifications are now enabled, else 0. A failed start is thus still a successful reply.
    return replyInteger(packet, getDcnEnableState() == DcnEnabled ? 1 : 0, connection);
}

// Accepts 1 to 1000 bytes. Both a bad length and a failure from setAdministratorPassword are
// answered as refusals.
const char* newPassword(dbp_packet* packet, Process* connection) {
    const std::string password = requestText(packet, 0);
    if (password.empty() || password.size() > NewPasswordMaxLength) {
        return replyFailure(packet, Error_NewPasswordLength_Mess_EN_PRIVATE, connection);
    }
    if (const char* failure = setAdministratorPassword(password)) return replyFailure(packet, failure, connection);
    return replyDone(packet, connection);
}

const char* killProcess(dbp_packet* packet, Process* connection) {
    // The answer is made before the shutdown, since the number may name the requesting connection
    // itself. It therefore says only that the request was taken, not that such a process existed
    // or has ended.
    const char* failure = replyDone(packet, connection);
    serv_shutdownProcess(integerArgument(packet, 0));
    return failure;
}

const char* unlock(dbp_packet* packet, Process* connection) {
    // Held locks are found by the interned name itself: the argument's
    // string is one.
    char* text = nullptr;
    dbp_getStringArgCopy(packet, 1, &text);
    // The local object keeps the interned name alive until serv_forceUnlockFile has returned.
    InternedString name(text);
    if (const char* failure = serv_forceUnlockFile(integerArgument(packet, 0), name.get())) {
        return replyFailure(packet, failure, connection);
    }
    return replyDone(packet, connection);
}

const char* killServer(dbp_packet* packet, Process* connection) {
    // The reply has to come first: once the state is PROC_HALTED, the connection is due for
    // release and no longer served.
    const char* failure = replyDone(packet, connection);
    log().writeLn(Debug::Logger::LogMinimal, "KillServer requested by %s", connection->getLogDescription().c_str());
    connection->state = PROC_HALTED;
    // The loop looks at this flag at the start of its next turn, so the current turn still runs to
    // its end.
    shutdownserver = 1;
    return failure;
}

// What a connection that is not an administrator gets.
enum class NotAdministrator {
    Allowed,  // the request is served for everyone
    Refusal,  // answered; the connection goes on
    Fault,    // answered; the connection ends
    Silence,  // no answer at all
};

// What argumentsValid checks beyond the argument kinds. Each rule looks at argument 0 only, so it
// suits only a type whose first argument has the matching kind.
enum class Values {
    AsGiven,
    PositiveLimit,  // the integer is at least 1
    OptionValue,    // the string is within the option value bound
};

// One row of the dispatch table. serve runs only after the arguments and the administrator rule
// have been checked, so handlers read their arguments without checking kinds again.
struct ManagementType {
    char type;
    const char* kinds;  // as hasArguments takes them
    Values values;
    NotAdministrator notAdministrator;
    const char* (*serve)(dbp_packet* packet, Process* connection);
};

// A type character may appear only once, because the search stops at the first match. 'A' has no
// row, as it is handled before the lookup. For example, 'T' from a connection without rights is
// refused and the connection goes on, while 'E' ends it.
const ManagementType ManagementTypes[] = {
    {'B', "ISS", Values::AsGiven, NotAdministrator::Refusal, serverLogging},
    {'C', "", Values::AsGiven, NotAdministrator::Allowed, listUsers},
    {'E', "I", Values::AsGiven, NotAdministrator::Fault, switchDcn},
    {'F', "I", Values::PositiveLimit, NotAdministrator::Fault, userFilterLimit},
    {'G', "I", Values::PositiveLimit, NotAdministrator::Fault, groupFilterLimit},
    {'I', "", Values::AsGiven, NotAdministrator::Fault, dcnSummary},
    {'K', "", Values::AsGiven, NotAdministrator::Silence, killServer},
    {'L', "", Values::AsGiven, NotAdministrator::Refusal, listLocks},
    {'M', "S", Values::OptionValue, NotAdministrator::Fault, dcnChannel},
    {'N', "", Values::AsGiven, NotAdministrator::Fault, ernSummary},
    {'P', "S", Values::AsGiven, NotAdministrator::Refusal, newPassword},
    {'Q', "", Values::AsGiven, NotAdministrator::Fault, initialiseDcn},
    {'R', "S", Values::OptionValue, NotAdministrator::Fault, dcnBroker},
    {'S', "S", Values::AsGiven, NotAdministrator::Fault, authenticationMode},
    {'T', "I", Values::AsGiven, NotAdministrator::Refusal, killProcess},
    {'U', "", Values::AsGiven, NotAdministrator::Refusal, listUsers},
    {'X', "IS", Values::AsGiven, NotAdministrator::Refusal, unlock},
    {'Y', "I", Values::AsGiven, NotAdministrator::Fault, switchErn},
};

// The result points into the static table, so it stays valid; null means the type is unknown.
const ManagementType* managementType(char type) {
    for (const ManagementType& known : ManagementTypes) {
        if (known.type == type) return &known;
    }
    return nullptr;
}

bool argumentsValid(const ManagementType& type, const dbp_packet* packet) {
    // This comes first because the rules below read argument 0, which must be there and of the
    // right kind. An 'F' packet with 0 then fails its limit, one with 1 passes.
    if (!hasArguments(packet, type.kinds)) return false;
    switch (type.values) {
    case Values::PositiveLimit: return integerArgument(packet, 0) >= 1;
    case Values::OptionValue: return checkOptionValue(requestText(packet, 0)) == nullptr;
    case Values::AsGiven: break;
    }
    return true;
}

// The connection may not make the request: its answer, or null when it
// may.
const char* refuseNonAdministrator(const ManagementType& type, dbp_packet* packet, Process* connection,
                                   bool* refused) {
    *refused = type.notAdministrator != NotAdministrator::Allowed && !isAdministrator(connection);
    // Null is also what a silent refusal returns, so the caller must go by the flag and not by the
    // answer.
    if (!*refused) return nullptr;
    switch (type.notAdministrator) {
    case NotAdministrator::Refusal: return replyFailure(packet, Error_OnlyAdministrator_Mess_EN_PRIVATE, connection);
    case NotAdministrator::Fault: return replyFatal(packet, Error_OnlyAdministrator_Mess_EN_PRIVATE, connection);
    // Only Silence gets here, since Allowed never counts as refused. 'K' is its only user, which
    // is why the log line can name KillServer; another silent type would need its own text.
    default:
        log().writeLn(Debug::Logger::LogAlways, "KillServer refused: %s", connection->getLogDescription().c_str());
        return nullptr;
    }
}

}  // namespace

// Checks run in a fixed order: type, arguments, pending password reset, administrator rights, then
// the handler. Malformed arguments are therefore reported even to a connection without rights. A
// null packet or an unknown type returns the fault with no reply made here.
const char* serverProcessMgmtPacket(dbp_packet* packet, Process* connection) {
    if (packet == nullptr) return String_Protocol_Error_Mess_EN_PRIVATE;
    // Must come before the rights check, as this request is how a connection gains them.
    if (packet->packetType == 'A') return authorize(packet, connection);
    const ManagementType* type = managementType(packet->packetType);
    if (type == nullptr) return String_Protocol_Error_Mess_EN_PRIVATE;
    if (!argumentsValid(*type, packet)) {
        // A malformed 'K' gets no reply packet, in line with the silence its table row prescribes;
        // the fault is only returned to the caller.
        if (type->type == 'K') return String_Protocol_Error_Mess_EN_PRIVATE;
        return replyFatal(packet, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
    }
    // Applies only after this connection's own 'A' was refused, and then also to 'C', which is
    // otherwise open to everyone. A connection that never tried to authorise goes on to the rights
    // check.
    if (dbresetpsswd && connection->adminState == AdminRefused) {
        return replyFailure(packet, String_LegacyPasswordNeedsReset_Mess_EN_PRIVATE, connection);
    }
    bool refused = false;
    const char* answer = refuseNonAdministrator(*type, packet, connection, &refused);
    // With refused set, a null answer is the silent case and is passed on as it is; the handler
    // must not run.
    return refused ? answer : type->serve(packet, connection);
}

}  // namespace TolvadProtocol
