// Continuous streams ("S"). The first run opens the file; a reading stream
// then sends one block per run of its kept request until the last (short)
// block, and a writing stream takes "W" requests without replies until its
// close.
#include <string>

#include "database/DatabaseFile.h"
#include "database/Packet.h"
#include "server/FileClose.h"
#include "server/FileRequests.h"
#include "server/Process.h"
#include "server/RequestReplies.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

const char* argumentError(dbp_packet* request, Process* connection) {
    return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
}

// The stream could not go on: its file is closed and the stream cleared.
void endStream(dbp_packet* request, Process* connection) {
    const char* fatal = nullptr;
    const char* failure = nullptr;
    int written = 0;
    do_file_close(request, connection, &fatal, &failure, connection->pendingData.streamHandle, 0, nullptr,
                  &written);
    connection->clearPending();
}

// One run of a reading stream's kept request: the block at the stream
// offset. The last (short) block leaves the connection waiting for input:
// the file stays open until the client acknowledges that block
// (server/ReplyCache.h).
const char* sendNextBlock(dbp_packet* request, Process* connection) {
    PendingData& stream = connection->pendingData;
    DataBlock block;
    const char* failure = db_fseek(stream.streamFile, stream.streamOffset);
    if (failure == nullptr) failure = block.fill(stream.streamFile);
    if (failure != nullptr) {
        endStream(request, connection);
        const char* result = replyFailure(request, failure, connection);
        Str_Delete_Ex(nullptr, failure);
        return result;
    }
    stream.streamOffset += block.length();
    if (!block.full()) {
        connection->state = PROC_WAIT_INPUT;
        stream.streamFinished = true;
        request->timestamp = 0;  // the last block goes without a time stamp
    }
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (reply != nullptr && !block.addTo(reply)) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return replySuccess(reply, request, connection);
}

// The first run: opens the file and makes it the connection's stream.
const char* openStream(dbp_packet* request, Process* connection) {
    int policy = 0;
    if (!hasArguments(request, {ArgString, ArgString, ArgInteger, ArgInteger}) ||
        !dbp_getIntegerArg(request, 3, &policy) || policy < 0 || policy > 2) {
        return argumentError(request, connection);
    }
    // A stream opens the file as "O" does, so it passes the same check.
    FileOpening opening;
    const char* result = nullptr;
    if (!openRequestedFile(request, connection, false, opening, result)) return result;
    connection->clearPending();
    connection->pendingKind = PendingFileStream;
    connection->pendingData.streamFile = opening.file;
    connection->pendingData.streamHandle = opening.handle;
    connection->pendingData.streamOffset = 0;
    connection->streamContinuous = opening.reads ? 1 : 0;
    // No reply now: the loop keeps a reading stream's request and runs it
    // for each block; a writing stream waits for its writes.
    return nullptr;
}

}  // namespace

const char* serverFileStream(dbp_packet* request, Process* connection) {
    if (connection->pendingKind != PendingFileStream) return openStream(request, connection);
    if (!connection->streamContinuous) return argumentError(request, connection);
    return sendNextBlock(request, connection);
}

}  // namespace TolvadProtocol
