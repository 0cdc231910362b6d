// The handler of the notification packets (class "N") that the server's own
// child programs and tools send over short connections of their own:
//
// "A" (I success flag, I connection id, S message, L first, L second) and
//     "C" (S message, I connection id): a child finished. A failure turns the
//     waiting connection's parked reply into a failure reply with the
//     message; "A" with success appends the two values. Either makes the
//     waiting connection runnable and detaches the child, so that its end no
//     longer touches the reply. An empty "C" message changes nothing: the
//     child's end answers.
// "P" (I connection id, I count, and S answer when connections must answer
//     the challenge): progress, relayed to the waiting client (zipProgress).
//     The answer is the per-run one the server gave the child.
// "S" (S data, S answer): stop the server, only when a shutdown key is
//     configured and the answer over it and the data is right.
//
// "A", "C" and "P" are taken only from a peer on the loopback address and
// only for a connection waiting for its child (PROC_WAIT_CHILD, pending kind
// PendingChild, sub-state ChildWaiting); otherwise "Unknown sub process
// notify" and nothing changes. "S" too is taken only from the loopback
// address: a captured answer carries no nonce and could be replayed from
// anywhere. Answers are compared in constant time and an empty one never
// matches; no key, answer or data reaches the log. The notifier gets no
// answer packet; it is halted after its notification (a progress notifier
// may send the next one).
#include <string>

#include "database/BuiltInKeys.h"
#include "database/DatabaseMessages.h"
#include "database/Handshake.h"
#include "database/Packet.h"
#include "general/Logger.h"
#include "server/ArchivePackets.h"
#include "server/ChildProcesses.h"
#include "server/FailureReply.h"
#include "server/MainLoop.h"
#include "server/PacketHandlers.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "server/RequestArguments.h"
#include "server/ServerDefaults.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

bool fromLoopback(const Process* notifier) { return notifier->peerAddress.rfind("127.", 0) == 0; }

// The connection that waits for the child, or null.
Process* waitingConnection(const dbp_packet* packet, unsigned index, const Process* notifier) {
    int connId = 0;
    if (!fromLoopback(notifier) || !dbp_getIntegerArg(packet, index, &connId) || connId == -1) return nullptr;
    Process* waiting = db_proc_from_procid(connId);
    if (waiting == nullptr || waiting == notifier || waiting->state != PROC_WAIT_CHILD ||
        waiting->pendingKind != PendingChild || waiting->pendingData.childState != ChildWaiting) {
        return nullptr;
    }
    return waiting;
}

// The child finished: its wait ends here, and its own end changes nothing.
void completeWait(Process* waiting) {
    waiting->pendingData.childState = ChildEnded;
    waiting->state = PROC_RUNNING;
    ++runnable_procs;
    forgetChildConnection(waiting);
}

// The answer over the key and the data is right (checked as a challenge
// answer: constant time, never an empty one). A notification proves nothing
// for the connection's own challenge, which stays as it was.
bool answeredOver(Process* notifier, const std::string& key, const std::string& data, const std::string& answer) {
    const uint8_t pending = notifier->challengePending;
    const bool right = notifier->checkHandshakeResponse(key.c_str(), data.c_str(), answer.c_str());
    notifier->challengePending = pending;
    return right;
}

const char* halted(Process* notifier, const char* result) {
    notifier->state = PROC_HALTED;
    return result;
}

const char* finishedWithValues(const dbp_packet* packet, Process* notifier) {
    if (!hasArguments(packet, "IISLL")) return halted(notifier, String_Protocol_Argument_Error_Mess_EN_PRIVATE);
    Process* waiting = waitingConnection(packet, 1, notifier);
    if (waiting == nullptr) return halted(notifier, String_UnknownSubProcessNotify_Mess_EN_PRIVATE);
    int success = 0;
    long long first = 0;
    long long second = 0;
    dbp_getIntegerArg(packet, 0, &success);
    dbp_getInteger64Arg(packet, 3, &first);
    dbp_getInteger64Arg(packet, 4, &second);
    if (success == 0) {
        waiting->childReply = serverBadPacket(waiting->childReply, requestText(packet, 2).c_str());
    } else if (waiting->childReply != nullptr) {
        dbp_addInteger64Arg(waiting->childReply, first);
        dbp_addInteger64Arg(waiting->childReply, second);
    }
    completeWait(waiting);
    return halted(notifier, nullptr);
}

const char* finishedWithMessage(const dbp_packet* packet, Process* notifier) {
    if (!hasArguments(packet, "SI")) return halted(notifier, String_Protocol_Argument_Error_Mess_EN_PRIVATE);
    Process* waiting = waitingConnection(packet, 1, notifier);
    if (waiting == nullptr) return halted(notifier, String_UnknownSubProcessNotify_Mess_EN_PRIVATE);
    const std::string message = requestText(packet, 0);
    if (!message.empty()) {
        waiting->childReply = serverBadPacket(waiting->childReply, message.c_str());
        completeWait(waiting);
    }
    return halted(notifier, nullptr);
}

const char* progress(const dbp_packet* packet, Process* notifier) {
    if (!hasArguments(packet, checkHandshake ? "IIS" : "II")) {
        return halted(notifier, String_Protocol_Argument_Error_Mess_EN_PRIVATE);
    }
    if (checkHandshake && !answeredOver(notifier, FixedChallengeResponse::serverNotifyKey,
                                        FixedChallengeResponse::clientResponseKey, requestText(packet, 2))) {
        programLog().writeLn(Debug::Logger::LogAlways, Error_NotifyProgress__s_s_s_Mess_EN_PRIVATE,
                             String_Protocol_Argument_Error_Mess_EN_PRIVATE,
                             notifier->challengeFailed ? String_HandshakeFailed_Mess_EN_PRIVATE : "",
                             notifier->getLogDescription().c_str());
        return halted(notifier, String_Protocol_Argument_Error_Mess_EN_PRIVATE);
    }
    Process* waiting = waitingConnection(packet, 0, notifier);
    if (waiting == nullptr) return halted(notifier, String_UnknownSubProcessNotify_Mess_EN_PRIVATE);
    int count = 0;
    dbp_getIntegerArg(packet, 1, &count);
    waiting->progressCount = count;
    zipProgress(waiting);
    // The same connection sends the next progress packet, numbered 0 again.
    notifier->state = PROC_RUNNING;
    notifier->inSeq = 0;
    return nullptr;
}

const char* shutdown(const dbp_packet* packet, Process* notifier) {
    if (!hasArguments(packet, "SS")) return String_Protocol_Argument_Error_Mess_EN_PRIVATE;
    const std::string& key = shutdownKey();
    if (!key.empty() && fromLoopback(notifier) &&
        answeredOver(notifier, key, requestText(packet, 0), requestText(packet, 1))) {
        shutdownserver = 1;
        programLog().writeLn(Debug::Logger::LogAlways, Log_NotifyShutdownSuccess__s_Mess_EN_PRIVATE,
                             notifier->getLogDescription().c_str());
        return halted(notifier, nullptr);
    }
    programLog().writeLn(Debug::Logger::LogAlways, Error_NotifyShutdown__s_s_s_Mess_EN_PRIVATE,
                         String_Protocol_Argument_Error_Mess_EN_PRIVATE,
                         notifier->challengeFailed ? String_HandshakeFailed_Mess_EN_PRIVATE : "",
                         notifier->getLogDescription().c_str());
    return String_Protocol_Argument_Error_Mess_EN_PRIVATE;
}

}  // namespace

const char* serverProcessNotifyPacket(dbp_packet* packet, Process* notifier) {
    if (packet == nullptr) return String_Protocol_Argument_Error_Mess_EN_PRIVATE;
    switch (packet->packetType) {
    case 'A':
        return finishedWithValues(packet, notifier);
    case 'C':
        return finishedWithMessage(packet, notifier);
    case 'P':
        return progress(packet, notifier);
    case 'S':
        return shutdown(packet, notifier);
    default:
        return String_Protocol_Error_Mess_EN_PRIVATE;
    }
}

}  // namespace TolvadProtocol
