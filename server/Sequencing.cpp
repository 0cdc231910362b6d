/*
 * Numbers outgoing packets, sends and caches replies, and checks the numbers of incoming ones. A
 * handler's reply goes through serverReturnPacket to db_server_sendPacket, which stamps it, and
 * then into the reply cache; serverCheckSequence later trims that cache by the client's
 * acknowledgement. The connection's outSeq, inSeq, cache and parked request are the shared state,
 * so stamping must come before caching. Send failures and most receive failures of a connection
 * with an id lead to the reconnect wait rather than to its end.
 */
#include "server/Sequencing.h"

#include <cstring>
#include <string>

#include "database/DatabaseMessages.h"
#include "database/Packet.h"
#include "database/PacketWire.h"
#include "general/Buffer.h"
#include "general/GeneralMessages.h"
#include "general/IPC.h"
#include "general/Logger.h"
#include "server/ConnectionTimeout.h"
#include "server/Process.h"
#include "server/ReplyCache.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

constexpr const char* BroadcastOption = "ReceiveBroadcastMessages";
constexpr unsigned UnsolicitedDroppedLevel = 2;

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

bool isMessageOrKeepAlive(const dbp_packet* packet) {
    return packet->packetClass == 'A' && (packet->packetType == 'O' || packet->packetType == 'M');
}

// Protocol versions above 9.3 (a major above 8 other than 9, or a minor
// above 3) ask for messages explicitly.
bool asksForBroadcasts(const Process* connection) {
    // The minor test applies to every major: 9.3 gives false, 9.4 and 8.4 give true, and 10.0 is
    // true by its major alone.
    return (connection->protocolMajor > 8 && connection->protocolMajor != 9) || connection->protocolMinor > 3;
}

// Sends a reply (taking the next number) and hands it to the cache, whatever
// became of the send: an unsent reply goes out again at the reconnect.
const char* sendAndCache(dbp_packet* reply, Process* connection) {
    // Sending comes first, because it stamps the number the cache is ordered by and because
    // caching strips a stream reply of its data block.
    const char* failure = db_server_sendPacket(reply, connection);
    const long long offset =
        connection->pendingKind == PendingFileStream ? connection->pendingData.streamOffset : 0;
    if (!dbp_cachePacket(reply, &connection->replyCache, &connection->replyCacheTail, offset)) {
        // A refused packet still belongs to this function, so it is freed here and cannot be
        // resent later.
        dbp_destroyPacket(reply);
    }
    return failure;
}

bool streamsContinuously(const Process* connection) {
    return connection->pendingKind == PendingFileStream && connection->streamContinuous != 0;
}

const char* returnReply(dbp_packet* reply, Process* connection) {
    // Saved before the send, which moves outSeq on.
    const int32_t seq = connection->outSeq;
    if (const char* failure = sendAndCache(reply, connection)) {
        serverWaitForReconnect(connection, "serverReturnPacket(): %s", failure);
        return nullptr;
    }
    // The re-run stream request must acknowledge the block just sent.
    if (streamsContinuously(connection) && connection->lastRequest != nullptr) {
        // If the block went out as 12, the parked request must hold ack 12 and moves to 13. That
        // equals the new outSeq, so the re-run request passes serverAcknowledgesAllReplies.
        if (connection->lastRequest->ack != seq) return String_BadLastPacketAck_Mess_EN_PRIVATE;
        ++connection->lastRequest->ack;
    }
    return nullptr;
}

const char* returnFailure(unsigned char replyClass, unsigned char replyType, const char* message, const char* text,
                          Process* connection) {
    dbp_packet* error = dbp_errorPacket(static_cast<char>(replyClass), static_cast<char>(replyType),
                                        message != nullptr ? message : text);
    // Without its answer the client would wait for ever: end the connection.
    if (error == nullptr) return message != nullptr ? message : String_ProtocolReplyError_Mess_EN_PRIVATE;
    // A failed send takes precedence over a fatal message: the result is null, the connection
    // waits for a reconnect, and the error reply stays cached for the resend.
    if (const char* failure = sendAndCache(error, connection)) {
        serverWaitForReconnect(connection, "serverReturnPacket error packet failed: %s", failure);
        return nullptr;
    }
    return message;
}

}  // namespace

void serverWaitForReconnect(Process* connection, const char* reasonFormat, const char* detail) {
    std::string reason;
    StringSprl(reason, reasonFormat, detail);
    connection->setReconnectState(reason.c_str(), getConnectionTimeout());
}

bool serverOutputPending(Process* connection) {
    // The resending flag counts by itself, since the kept output can be empty between two resent
    // replies and an unsolicited packet must not slip in there.
    return connection->resending || ipcPendingOutput(connection->stream) > 0;
}

bool receivesBroadcastMessages(const Process* connection) {
    if (!asksForBroadcasts(connection)) return true;
    std::string value;
    // A non-null result from the option lookup counts as no, as does any other spelling, such as
    // "true".
    return connection->getOptionValue(BroadcastOption, value) == nullptr && value == "True";
}

const char* db_server_sendPacket(dbp_packet* packet, Process* connection, bool advance) {
    if (packet == nullptr) return String_Protocol_Error_Mess_EN_PRIVATE;
    if (connection == nullptr) return String_NotConnected_Mess_EN_PRIVATE;
    // Leaving before the stamp keeps the numbering free of gaps: a skipped packet uses up no
    // sequence number.
    if (isMessageOrKeepAlive(packet) && !receivesBroadcastMessages(connection)) return nullptr;
    // A connection whose output has not drained gets nothing unasked: its
    // kept output stays bounded by what it asked for.
    if (packet->replyClass == '0' && serverOutputPending(connection)) {
        programLog().writeLn(UnsolicitedDroppedLevel, "Unsolicited packet %c/%c dropped, output pending: %s",
                             packet->packetClass, packet->packetType, connection->getLogDescription().c_str());
        return nullptr;
    }
    packet->seq = connection->outSeq;
    // With outSeq 7 a reply goes out as 7 and leaves 8. Without the advance, the next packet
    // carries 7 again.
    if (advance) ++connection->outSeq;
    packet->ack = connection->inSeq;
    packet->connId = connection->connId;
    // Tested after stamping on purpose: otherwise two replies cached while the stream is gone
    // would share one number, and an acknowledgement could not tell them apart.
    if (connection->stream == nullptr) return String_NotConnected_Mess_EN_PRIVATE;
    return dbp_sendPacket(packet, connection->stream);
}

const char* db_server_sendPacket(dbp_packet* packet, Process* connection) {
    return db_server_sendPacket(packet, connection, true);
}

const char* serverReturnPacket(dbp_packet* reply, unsigned char replyClass, unsigned char replyType,
                               const char* message, const char* text, unsigned failed, Process* connection) {
    if (!failed && reply != nullptr) return returnReply(reply, connection);
    // Reached without the failed flag only when the reply is null, so a handler that could not
    // build its reply ends the connection.
    if (!failed) message = String_ProtocolReplyError_Mess_EN_PRIVATE;
    dbp_destroyPacket(reply);
    return returnFailure(replyClass, replyType, message, text, connection);
}

const char* serverCheckSequence(dbp_packet* packet, Process* connection) {
    if (packet == nullptr) return String_Protocol_Error_Mess_EN_PRIVATE;
    if (packet->seq == connection->inSeq) {
        // An acknowledgement below 0 confirms nothing (a negative limit
        // would drop the whole cache).
        if (packet->ack < 0) packet->ack = 0;
        // The request's own number is consumed before the cache is trimmed, and trimming may
        // finish a file stream as a side effect.
        ++connection->inSeq;
        dbp_uncachePackets(packet->ack, &connection->replyCache, &connection->replyCacheTail);
        return nullptr;
    }
    programLog().writeLn(Debug::Logger::LogAlways, "ERROR: Out of sequence packet received.  Expected %d, got %d.  %s",
                         connection->inSeq, packet->seq, connection->getLogDescription().c_str());
    // The packet is gone after this, so the caller must not use or free it when the result is
    // non-null.
    dbp_destroyPacket(packet);
    return String_OutOfSequence_Mess_EN_PRIVATE;
}

bool serverAcknowledgesAllReplies(const dbp_packet* request, const Process* connection) {
    // outSeq is the number the next reply will take. With 7 sent last it is 8, so ack 8 confirms
    // everything and ack 7 leaves reply 7 open.
    return request->ack >= connection->outSeq;
}

void serverHandleReceiveFailure(Process* connection, const char* failure) {
    if (failure == nullptr) return;
    // The order of these tests matters: outside a file stream an out-of-sequence packet falls
    // through to the id and stream checks below.
    if (std::strcmp(failure, String_OutOfSequence_Mess_EN_PRIVATE) == 0 &&
        connection->pendingKind == PendingFileStream) {
        programLog().write(Debug::Logger::LogProcs, "Packet Discarded.\n");
        return;
    }
    // The rest of the packet is still to come.
    if (std::strcmp(failure, Error_IPCDataNotReady_Mess_EN_PRIVATE) == 0) return;
    // Without an id a client has nothing to name in a reconnect, so waiting would serve no
    // purpose.
    if (connection->connId == -1) {
        connection->state = PROC_HALTED;
        return;
    }
    // Both remaining paths enter the same wait; they differ in the reason given, and only a
    // failure on a stream still connected is logged here.
    if (connection->stream == nullptr || connection->stream->connectionLost) {
        connection->setReconnectState("Stream disconnected, connection exists", getConnectionTimeout());
        return;
    }
    programLog().writeLn(Debug::Logger::LogAlways, "invalid packet received - exiting process \"%s\": %s", failure,
                         connection->getLogDescription().c_str());
    connection->setReconnectState("Receive error - Stream still connected", getConnectionTimeout());
}

}  // namespace TolvadProtocol
