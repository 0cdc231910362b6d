// The packet trace.
#include "database/PacketTrace.h"

#include <log4cxx/level.h>

#include <string>

#include "database/PacketNames.h"
#include "general/LogEscape.h"
#include "general/Logger.h"

namespace TolvadProtocol {

namespace {

// The same text stands for a secret of any length, so the log does not reveal the length either.
const char* const MaskedSecret = "****************";

// With 0 or OFF, dbp_tracing goes by the program log's level alone.
bool log4cxxHasOwnLevel(int level) { return level != 0 && level != log4cxx::Level::OFF_INT; }

// The arguments that carry a secret: passwords of the management packets,
// the answers to challenges and the session ids a web-access server
// registers.
bool isSecretArgument(const dbp_packet* packet, unsigned index) {
    // The choice goes by class, type and zero-based position, not by the argument's kind or value:
    // an 'A'/'T' packet shows argument 0 and masks 1, 2 and so on. A packet that gains a secret
    // argument needs a case here, since both print functions rely on this test alone.
    switch (packet->packetClass) {
    case 'M':
        return (packet->packetType == 'P' || packet->packetType == 'A') && index == 0;
    case 'A':
        return (packet->packetType == 'y' && index == 1) || (packet->packetType == 'T' && index >= 1);
    case 'N':
        return (packet->packetType == 'P' && index == 2) || (packet->packetType == 'S' && index == 1);
    default:
        return false;
    }
}

// The result is a temporary whose c_str() lasts until the end of the log call it is passed to, so
// the pointer must not be kept.
std::string printableString(const dbp_arg* arg) { return logEscape(arg->value.string); }

void printCompact(Debug::Logger& log, unsigned traceLevel, const dbp_packet* packet) {
    const char* className = nullptr;
    const char* typeName = nullptr;
    dbp_getClassAndType(packet->packetClass, packet->packetType, &className, &typeName);
    log.writeContinued(2, "Id=%d; Seq=%d; Ack=%d; Packet=%s,%s;", packet->connId, packet->seq, packet->ack, className,
                       typeName);
    // The first pair of names is already written, so both pointers can be reused. A '0' in either
    // reply letter leaves the return part out.
    if (packet->replyClass != '0' && packet->replyType != '0') {
        dbp_getClassAndType(packet->replyClass, packet->replyType, &className, &typeName);
        log.writeContinued(2, " Return=%s,%s;", className, typeName);
    }
    log.writeContinued(2, "\n");
    // An incomplete packet can arrive here: dbp_sendPacket traces before its checks, and a failed
    // receive prints what the reader has so far. The mismatch is noted and printing goes on.
    if (packet->argCount != packet->argsAdded) log.writeContinued(2, "ERROR - Wrong number of args\n");
    if (traceLevel != 3 || !packet->firstArg) return;
    unsigned index = 0;
    for (const dbp_arg* arg = packet->firstArg; arg; arg = arg->next, ++index) {
        // This test comes before the value is touched, so a secret is masked as a string whatever
        // its kind. The loop still advances the index after the continue, which keeps later
        // positions right.
        if (isSecretArgument(packet, index)) {
            log.writeContinued(3, " S(%s)", MaskedSecret);
            continue;
        }
        switch (arg->kind) {
        case ArgInteger:
            log.writeContinued(3, " I(%d)", arg->value.integer);
            break;
        case ArgInteger64:
            // The cast gives %lld the exact type it needs, whichever type the platform uses for
            // 64-bit integers.
            log.writeContinued(3, " L(%lld)", static_cast<long long>(arg->value.integer64));
            break;
        case ArgString:
            log.writeContinued(3, " S(%s)", printableString(arg).c_str());
            break;
        case ArgData:
            log.writeContinued(3, " D(%d)", arg->length);
            break;
        }
    }
    log.writeContinued(3, "\n");
}

void printVerbose(Debug::Logger& log, unsigned level, const dbp_packet* packet) {
    const char* className = nullptr;
    const char* typeName = nullptr;
    log.writeContinued(level, "Packet connection id = %d; packet seq/ack numbers = %d/%d\n", packet->connId,
                       packet->seq, packet->ack);
    dbp_getClassAndType(packet->packetClass, packet->packetType, &className, &typeName);
    log.writeContinued(level, "\tClass = %s; Type = %s;", className, typeName);
    // One reply letter other than '0' is enough to print the reply here, while printCompact needs
    // both.
    if (packet->replyClass == '0' && packet->replyType == '0') {
        log.writeContinued(level, "\n");
    } else {
        dbp_getClassAndType(packet->replyClass, packet->replyType, &className, &typeName);
        log.writeContinued(level, " replying to Class = %s; Type = %s;\n", className, typeName);
    }
    // The list decides, not the declared count: a packet with argCount 3 and nothing added yet
    // prints "No args".
    if (!packet->firstArg) {
        log.writeContinued(level, "\tNo args\n\n");
        return;
    }
    log.writeContinued(level, "\tArguments:\n");
    unsigned index = 0;
    for (const dbp_arg* arg = packet->firstArg; arg; arg = arg->next, ++index) {
        if (isSecretArgument(packet, index)) {
            log.writeContinued(level, "\t\tString:  %s\n", MaskedSecret);
            continue;
        }
        switch (arg->kind) {
        case ArgInteger:
            log.writeContinued(level, "\t\tInteger: %d\n", arg->value.integer);
            break;
        case ArgInteger64:
            log.writeContinued(level, "\t\tInteger64:  L(%lld)\n", static_cast<long long>(arg->value.integer64));
            break;
        case ArgString:
            log.writeContinued(level, "\t\tString:  %s\n", printableString(arg).c_str());
            break;
        case ArgData:
            log.writeContinued(level, "\t\tData:    %d bytes\n", arg->length);
            break;
        default:
            log.writeContinued(level, "\t\tUnknown argument type\n");
        }
    }
    log.writeContinued(level, "\n");
}

}  // namespace

bool dbp_tracing() {
    const unsigned level = Debug::Logger::getLogger().getLevel();
    // Level 5 does not count by itself, because dbp_printPacket prints no packet contents there. A
    // log4cxx level turns tracing on even at program level 0 or 1.
    return (level > 1 && level != 5) || log4cxxHasOwnLevel(Debug::getLogLevel());
}

void dbp_printPacket(const dbp_packet* packet) {
    Debug::Logger& log = Debug::Logger::getLogger();
    const unsigned programLevel = log.getLevel();
    if (programLevel == 0 && Debug::getLogLevel() == log4cxx::Level::OFF_INT) return;
    // Level 0 gets this far when the log4cxx logger is not OFF, and 6 selects the verbose form
    // below.
    const unsigned traceLevel = programLevel == 0 ? 6 : programLevel;
    if (!packet) {
        log.writeContinued(traceLevel, "Null packet\n");
        return;
    }
    if (traceLevel < 4)
        printCompact(log, traceLevel, packet);
    else if (traceLevel != 5)
        printVerbose(log, traceLevel, packet);
}

}  // namespace TolvadProtocol
