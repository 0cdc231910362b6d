/*
 * Holds sent replies in a linked list until the client's acknowledgement passes their numbers, and
 * gives file-stream replies their data back for a resend. Replies enter at the tail once numbered
 * and leave from the head, and trimming depends on that ascending order. A stream reply gives up
 * its block on entry; restoreStreamedFileData and dropStreamedFileData then bracket each later
 * send of it. Trimming also drives the end of a stream, because acknowledging its short last block
 * closes the file.
 */
#include "server/ReplyCache.h"

#include <new>

#include "database/DatabaseFile.h"
#include "database/DatabaseMessages.h"
#include "database/Packet.h"
#include "general/Logger.h"
#include "server/FileClose.h"
#include "server/Process.h"
#include "server/ProcessTable.h"

namespace TolvadProtocol {

namespace {

// The data argument of a stream reply, or null.
dbp_arg* streamBlock(const dbp_packet* packet) {
    if (!dbp_isStreamReply(packet)) return nullptr;
    dbp_arg* first = dbp_getArg(packet, 0);
    return first != nullptr && first->kind == ArgData ? first : nullptr;
}

void dropBlock(dbp_arg* block) {
    // Bytes are freed only if the argument owns them; a borrowed block is just forgotten. With
    // both fields cleared, a second call does nothing.
    if (block->ownsData) dbp_disposeData(block->value.data);
    block->value.data = nullptr;
    block->ownsData = 0;
}

// The connection that owns the cache at `head` and sent `packet`; only that
// connection's stream may be finished by dropping the packet.
Process* cacheOwner(const dbp_packet* packet, dbp_packetList* const* head) {
    Process* connection = db_proc_from_procid(packet->connId);
    // Comparing the address of the list head ties the packet's connection id to this very cache,
    // so trimming another list cannot close that connection's file.
    return connection != nullptr && &connection->replyCache == head ? connection : nullptr;
}

// The client has the last block of a reading stream: the file is closed and
// the stream ends.
void finishStream(Process* connection) {
    const char* fatal = nullptr;
    const char* failure = nullptr;
    int written = 0;
    do_file_close(connection->lastRequest, connection, &fatal, &failure, connection->pendingData.streamHandle, 0,
                  nullptr, &written);
    if (fatal != nullptr) {
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogMinimal, "Closing the streamed file failed: %s; %s",
                                           fatal, connection->getLogDescription().c_str());
    }
    connection->clearPending();
    // The parked request is freed after the close because do_file_close receives it. Another kind
    // of request in lastRequest is left alone.
    dbp_packet* request = connection->lastRequest;
    if (request != nullptr && request->packetClass == 'F' && request->packetType == 'S') {
        dbp_destroyPacket(request);
        connection->lastRequest = nullptr;
    }
}

// Dropping an acknowledged reply that carried the last (short) block of the
// owner's stream finishes that stream.
void finishStreamAtLastBlock(const dbp_packet* packet, dbp_packetList* const* head) {
    const dbp_arg* block = streamBlock(packet);
    // A length of 6144 means more blocks follow; 6143 or 0 marks the last one.
    if (block == nullptr || block->length >= StreamBlockSize) return;
    Process* connection = cacheOwner(packet, head);
    if (connection == nullptr || connection->pendingKind != PendingFileStream ||
        connection->pendingData.streamFile == nullptr) {
        return;
    }
    finishStream(connection);
}

}  // namespace

bool dbp_isStreamReply(const dbp_packet* packet) {
    return packet != nullptr && packet->packetClass == 'A' && packet->packetType == 'S' && packet->replyClass == 'F' &&
           packet->replyType == 'S';
}

bool dbp_cachePacket(dbp_packet* packet, dbp_packetList** head, dbp_packetList** tail, long long offset) {
    if (packet == nullptr || head == nullptr || tail == nullptr) return false;
    // The node is allocated before the packet is touched, so a failure returns it to the caller
    // with its block intact.
    dbp_packetList* node = new (std::nothrow) dbp_packetList;
    if (node == nullptr) return false;
    if (dbp_arg* block = streamBlock(packet)) {
        dropBlock(block);
        block->streamOffset = offset;
    }
    packet->timestamp = 0;
    packet->transit = 0;
    node->packet = packet;
    if (*head == nullptr) {
        *head = node;
    } else {
        // The tail is a hint: when it is null or lags behind, the walk still finds the real end.
        dbp_packetList* last = *tail != nullptr ? *tail : *head;
        while (last->next != nullptr) last = last->next;
        last->next = node;
    }
    *tail = node;
    return true;
}

void dbp_uncachePackets(int limit, dbp_packetList** head, dbp_packetList** tail) {
    if (head == nullptr) return;
    while (*head != nullptr) {
        dbp_packetList* node = *head;
        // The limit is the next number the client expects. With 3, 4, 5 cached and limit 5, 3 and
        // 4 go and 5 stays. Stopping at the first higher number relies on ascending order.
        if (limit >= 0 && node->packet != nullptr && node->packet->seq >= limit) break;
        // Dropping everything is the end of the connection, whose release
        // closes its files itself.
        if (limit >= 0) finishStreamAtLastBlock(node->packet, head);
        *head = node->next;
        dbp_destroyPacket(node->packet);
        delete node;
    }
    // Without this the tail would still point at a deleted node.
    if (*head == nullptr && tail != nullptr) *tail = nullptr;
}

const char* restoreStreamedFileData(dbp_packet* reply, Process* connection) {
    dbp_arg* block = streamBlock(reply);
    if (block == nullptr || block->length == 0) return nullptr;
    DBFILE* file = connection != nullptr && connection->pendingKind == PendingFileStream
                       ? connection->pendingData.streamFile
                       : nullptr;
    // The recorded offset is just past the block. A last block of 1000 bytes after one full block
    // has offset 7144, so reading starts at 6144.
    if (const char* failure = db_fseek(file, block->streamOffset - block->length)) return failure;
    char* data = dbp_newData(block->length);
    if (data == nullptr) return Error_PacketBufferAllocationFailed_Mess_EN_PRIVATE;
    int got = 0;
    const char* failure = db_fread(file, block->length, data, &got);
    // A short read counts as a failure, since the reply already states its length and must carry
    // exactly that many bytes.
    if (failure == nullptr && got != block->length) failure = String_Database_Error_Mess_EN_PRIVATE;
    if (failure != nullptr) {
        dbp_disposeData(data);
        return failure;
    }
    // The argument is changed only after a complete read, so every failure above leaves the reply
    // in its cached form.
    dropBlock(block);
    block->value.data = data;
    block->ownsData = 1;
    return nullptr;
}

void dropStreamedFileData(dbp_packet* reply) {
    if (dbp_arg* block = streamBlock(reply)) dropBlock(block);
}

}  // namespace TolvadProtocol
