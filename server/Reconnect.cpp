#include "server/Reconnect.h"

#include <cstring>
#include <utility>

#include "database/Handshake.h"
#include "database/Packet.h"
#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "server/ReplyCache.h"
#include "server/Sequencing.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

// What a reconnect packet says.
struct ReconnectRequest {
    InternedString user;
    InternedString host;
    int major = 0;
    int minor = 0;
    int oldConnId = -1;
    int clientNextSeq = 0;      // the client's next sequence number
    int clientExpectedSeq = 0;  // the number the client expects next from the server
    bool withChallenge = false; // "A"/"r"
};

bool readReconnectRequest(const dbp_packet* packet, ReconnectRequest* request) {
    request->withChallenge = packet->packetType == 'r';
    const unsigned expected = request->withChallenge ? 8 : 7;
    if (packet->argCount != expected || packet->argsAdded != expected) return false;
    char* text = nullptr;
    if (!dbp_getStringArgCopy(packet, 0, &text)) return false;
    request->user.reset(text);
    if (!dbp_getStringArgCopy(packet, 1, &text)) return false;
    request->host.reset(text);
    return dbp_getIntegerArg(packet, 2, &request->major) && dbp_getIntegerArg(packet, 3, &request->minor) &&
           dbp_getIntegerArg(packet, 4, &request->oldConnId) && dbp_getIntegerArg(packet, 5, &request->clientNextSeq) &&
           dbp_getIntegerArg(packet, 6, &request->clientExpectedSeq);
}

// The new connection comes from the address the candidate was accepted from.
bool samePeer(const Process* candidate, const Process* connection) {
    if (connection->stream == nullptr || candidate->peerAddress.empty()) return false;
    const char* newPeer = connection->stream->peerName.get();
    return newPeer != nullptr && candidate->peerAddress == newPeer;
}

// The numbers of the request fit the old connection: the client's next
// number is not negative, and the reply it expects next is one the server
// still has cached or the next it would send.
bool numbersFit(const ReconnectRequest& request, const Process* old) {
    const dbp_packetList* first = old->replyCache;
    const int32_t lowest = first != nullptr && first->packet != nullptr ? first->packet->seq : old->outSeq;
    return request.clientNextSeq >= 0 && request.clientExpectedSeq >= lowest &&
           request.clientExpectedSeq <= old->outSeq;
}

bool sameText(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// Sends an "A"/"F" answering the reconnect, not cached.
void sendFailure(const dbp_packet* request, Process* connection, const char* text) {
    PacketPtr error(dbp_errorPacket(request->packetClass, request->packetType, text));
    if (error) db_server_sendPacket(error.get(), connection);
}

// A failure before the take-over: the new connection is told and ends.
const char* refuse(const dbp_packet* request, Process* connection, const char* failure) {
    sendFailure(request, connection, failure);
    if (failure == String_ReconnectTimedOut_Mess_EN_PRIVATE) {
        connection->state = PROC_HALTED;
    } else {
        serverWaitForReconnect(connection, "ADMIN_RECONNECT, error handler: %s", failure);
    }
    return failure;
}

void replaceText(char** member, char* text) {
    Str_Delete_Ex(nullptr, *member);
    *member = Str_Save_Ex(nullptr, text);
}

// The old connection takes over the new one's stream and, for the reply,
// its numbers; the new one is left for the loop to release.
void takeOver(Process* old, Process* connection, const ReconnectRequest& request) {
    ipcDelete(std::exchange(old->stream, std::exchange(connection->stream, nullptr)));
    if (!(old->pendingKind == PendingFileStream && old->state == PROC_WAIT_INPUT)) old->state = PROC_RUNNING;
    connection->state = PROC_HALTED;
    connection->connId = -1;
    old->outSeq = connection->outSeq;
    old->inSeq = connection->inSeq;
    replaceText(&old->user, request.user.get());
    replaceText(&old->host, request.host.get());
    // Rights are not handed over with the connection: a tool authorises
    // again after its reconnect.
    old->adminState = 0;
    // Whoever takes a connection over must answer a new challenge.
    if (old->challengeRequired) {
        createHandshakeKey(old->challenge, sizeof old->challenge);
        old->challengePending = 1;
    }
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogMinimal, "process %d recovered (%s@%s)", old->connId,
                                       logEscape(old->user).c_str(), logEscape(old->host).c_str());
}

// The reply to the reconnect: the old id, the old connection's inSeq, the
// number the client expects next and, for "A"/"r", the new challenge.
PacketPtr buildReply(const dbp_packet* request, const Process* old, int32_t oldInSeq,
                     const ReconnectRequest& reconnect) {
    PacketPtr reply(dbp_successPacket(request, reconnect.withChallenge ? 4 : 3));
    const bool built = reply && dbp_addIntegerArg(reply.get(), old->connId) &&
                       dbp_addIntegerArg(reply.get(), oldInSeq) &&
                       dbp_addIntegerArg(reply.get(), reconnect.clientExpectedSeq) &&
                       (!reconnect.withChallenge || dbp_addStringArg(reply.get(), old->challenge));
    if (!built) reply.reset();
    return reply;
}

// Sends one cached reply again, renumbered; a stream reply gets its block
// read again from the file just for this send. False when the resend ends
// here.
bool resendReply(Process* old, dbp_packet* cached) {
    const bool streamReply = dbp_isStreamReply(cached);
    if (streamReply) {
        if (const char* failure = restoreStreamedFileData(cached, old)) {
            Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways,
                                               "ADMIN_RECONNECT, streamed data not restored: %s; %s", failure,
                                               old->getLogDescription().c_str());
            return false;
        }
    }
    const char* failure = db_server_sendPacket(cached, old);
    if (streamReply) dropStreamedFileData(cached);
    if (failure != nullptr) {
        serverWaitForReconnect(old, "ADMIN_RECONNECT, send cached packet error: %s", failure);
        return false;
    }
    if (streamReply && old->lastRequest != nullptr) old->lastRequest->ack = cached->seq + 1;
    return true;
}

void finishResend(Process* connection) {
    connection->resending = false;
    connection->resendNext = nullptr;
    connection->state = connection->stateAfterResend;
}

// Every reply still cached is to go again, renumbered from the number the
// client expects; the loop sends them as the connection's output drains.
void startResend(Process* old) {
    if (old->replyCache == nullptr) return;
    old->resending = true;
    old->resendNext = old->replyCache;
    old->stateAfterResend = old->state;
    old->state = PROC_WAIT_OUTPUT;
}

}  // namespace

bool mayTakeOver(const Process* candidate, const Process* connection, const char* user, const char* host) {
    if (candidate == nullptr || candidate == connection || candidate->connId == -1) return false;
    if (!sameText(candidate->user, user) || !sameText(candidate->host, host)) return false;
    switch (candidate->state) {
        case PROC_WAIT_RECONNECT:
        case PROC_WAIT_INPUT:
        case PROC_WAIT_OUTPUT:
            break;
        case PROC_RUNNING:
            if (candidate->pendingKind != PendingFileStream) return false;
            break;
        default:
            return false;
    }
    // A connection is given only to a client at the address it had.
    return samePeer(candidate, connection);
}

const char* serverReconnect(dbp_packet* request, Process* connection) {
    ReconnectRequest reconnect;
    if (!readReconnectRequest(request, &reconnect)) {
        return refuse(request, connection, String_ProtocolArgumentError_Mess_EN_PRIVATE);
    }
    if (reconnect.major != dbp_protocolMajor) {
        return refuse(request, connection, String_ProtocolVersionMismatch_Mess_EN_PRIVATE);
    }
    Process* old = db_proc_from_procid(reconnect.oldConnId);
    if (!mayTakeOver(old, connection, reconnect.user.get(), reconnect.host.get()) ||
        !numbersFit(reconnect, old)) {
        return refuse(request, connection, String_ReconnectTimedOut_Mess_EN_PRIVATE);
    }

    const int32_t oldInSeq = old->inSeq;
    takeOver(old, connection, reconnect);
    // After the reply the old connection numbers on from what the client
    // expects, and expects what it expected before.
    const auto resumeNumbering = [&] {
        old->outSeq = reconnect.clientExpectedSeq;
        old->inSeq = oldInSeq;
    };
    PacketPtr reply = buildReply(request, old, oldInSeq, reconnect);
    if (!reply) {
        sendFailure(request, old, String_ProtocolReplyError_Mess_EN_PRIVATE);
        resumeNumbering();
        serverWaitForReconnect(old, "ADMIN_RECONNECT, error handler: %s", String_ProtocolReplyError_Mess_EN_PRIVATE);
        return nullptr;
    }
    const char* failure = db_server_sendPacket(reply.get(), old);
    resumeNumbering();
    if (failure != nullptr) {
        serverWaitForReconnect(old, "ADMIN_RECONNECT, sendPacket error: %s", failure);
        return nullptr;
    }

    dbp_uncachePackets(reconnect.clientExpectedSeq, &old->replyCache, &old->replyCacheTail);
    if (old->pendingKind == PendingFileStream && old->streamContinuous && old->lastRequest != nullptr) {
        old->lastRequest->ack = reconnect.clientExpectedSeq;
    }
    startResend(old);
    serverResendNextReplies(old);
    return nullptr;
}

void serverResendNextReplies(Process* connection) {
    if (!connection->resending) return;
    while (connection->resendNext != nullptr && ipcPendingOutput(connection->stream) == 0) {
        dbp_packetList* node = connection->resendNext;
        connection->resendNext = node->next;
        if (!resendReply(connection, node->packet)) {
            // A failed send has put the connection into the reconnect wait.
            if (connection->state != PROC_WAIT_RECONNECT) finishResend(connection);
            return;
        }
    }
    if (connection->resendNext == nullptr && ipcPendingOutput(connection->stream) == 0) finishResend(connection);
}

}  // namespace TolvadProtocol
