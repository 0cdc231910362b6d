// Writing to an open file ("W") and closing it ("C").
#include "database/DatabaseFile.h"
#include "database/DatabaseMessages.h"
#include "database/FileList.h"
#include "database/Packet.h"
#include "general/InternedStrings.h"
#include "security/ServerSecurityManager.h"
#include "server/FileAccessChecks.h"
#include "server/FileClose.h"
#include "server/FileRequests.h"
#include "server/Process.h"
#include "server/RequestReplies.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

// A writing stream's block: written at once, without a reply. A failure is
// kept in the node for the close.
const char* writeToStream(Process* connection, char* data, int length) {
    // The handle comes from the stream state, not from the request. Once the node holds an error,
    // later blocks are dropped unwritten, so the first error is the one that survives.
    FileNode* node = nullptr;
    const char* failure = serv_lookupFile(connection->pendingData.streamHandle, &node, connection);
    if (failure == nullptr && node->writeError == nullptr) {
        int put = 0;
        node->writeError = db_fwrite(node->file, length, data, &put);
        // Counts what was put, not what was asked for: at offset 1000, a 500-byte block of which
        // 200 are put moves it to 1200. The close reply reports this offset.
        connection->pendingData.streamOffset += put;
    }
    // The block is freed on each path, including a failed lookup or a block skipped after an
    // earlier error.
    dbp_disposeData(data);
    return failure;
}

// What the close reply needs, from this run or from the run that closed the
// file before its security check became pending.
struct CloseOutcome {
    // Says whether the reply carries the stream offset as a second argument and whether the
    // pending state is cleared after it.
    bool stream = false;
    int handle = 0;
    int written = 0;
};

// Answers with the bytes written by the close and, for a stream, its final offset. If an argument
// cannot be added, the half-built packet is destroyed and replySuccess gets null in its place.
const char* replyClosed(dbp_packet* request, Process* connection, const CloseOutcome& closed) {
    dbp_packet* reply = dbp_successPacket(request, closed.stream ? 2 : 1);
    if (reply != nullptr && !(dbp_addIntegerArg(reply, closed.written) &&
                              (!closed.stream || dbp_addInteger64Arg(reply, connection->pendingData.streamOffset)))) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    // Must follow the building of the reply, which still reads the stream offset from the pending
    // data. A plain close that finished in one run leaves the connection's pending state alone.
    if (closed.stream || connection->pendingData.closeDone) connection->clearPending();
    return replySuccess(reply, request, connection);
}

// The monitor's check after the close is pending: the connection keeps what
// the reply needs until the request runs again.
void keepForCheck(Process* connection, const CloseOutcome& closed) {
    // Setting closeDone makes the next run of serverFileClose skip do_file_close, so the file is
    // not closed twice. The offset is not copied, because it stays in the pending data for
    // replyClosed.
    PendingData& pending = connection->pendingData;
    pending.closeDone = true;
    pending.closedStream = closed.stream;
    pending.closedHandle = closed.handle;
    pending.closeWritten = closed.written;
    pending.streamFile = nullptr;  // closed
}

}  // namespace

// Takes one of two routes. On a connection with a stream, the block is written at once, the
// request's handle is ignored and success sends no reply. Otherwise the block is queued as a
// deferred write and the reply goes out first.
const char* serverFileWrite(dbp_packet* request, Process* connection) {
    int handle = 0;
    int length = 0;
    char* data = nullptr;
    if (!hasArguments(request, {ArgInteger, ArgData}) || !dbp_getIntegerArg(request, 0, &handle) ||
        !dbp_getDataArgLength(request, 1, &length) || !dbp_getDataArgPtr(request, 1, &data, 0)) {
        return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
    }
    // The block is the handler's from here on.
    if (connection->pendingKind == PendingFileStream) {
        if (const char* failure = writeToStream(connection, data, length)) {
            return replyFatal(request, failure, connection);
        }
        return nullptr;
    }
    FileNode* node = nullptr;
    if (const char* failure = serv_lookupFile(handle, &node, connection)) {
        dbp_disposeData(data);
        return replyFatal(request, failure, connection);
    }
    // An error left by an earlier write is reported in answer to this one, whose block is then not
    // written. It is taken out of the node first, so it is reported once and freed here after the
    // reply is made.
    if (node->writeError != nullptr) {
        const char* earlier = node->writeError;
        node->writeError = nullptr;
        dbp_disposeData(data);
        const char* result = replyFailure(request, earlier, connection);
        Str_Delete_Ex(nullptr, earlier);
        return result;
    }
    SetDeferredFileWrite(connection, node, length, data);
    // The number returned is the requested length, not a result of the write, which has not run
    // yet: a 300-byte block is answered with 300. A later failure cannot change this reply.
    return replyInteger(request, length, connection);
}

// Runs once, or twice when the check after the close has to wait. The first run closes the file
// and may return null with the outcome kept; the second picks up that outcome and goes straight to
// the check.
const char* serverFileClose(dbp_packet* request, Process* connection) {
    int requestHandle = 0;
    if (request->argCount != 2 || !dbp_getIntegerArg(request, 0, &requestHandle)) {
        return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
    }
    int length = 0;
    char* data = nullptr;
    // A zero length is valid and means there is no final block: data stays null and the pointer is
    // not fetched.
    if (!dbp_getDataArgLength(request, 1, &length) || (length != 0 && !dbp_getDataArgPtr(request, 1, &data, 1))) {
        return replyFatal(request, String_Protocol_Error_Mess_EN_PRIVATE, connection);
    }
    PendingData& pending = connection->pendingData;
    CloseOutcome closed;
    if (pending.closeDone) {
        closed = {pending.closedStream, pending.closedHandle, pending.closeWritten};
    } else {
        closed.stream = connection->pendingKind == PendingFileStream;
        // A stream is closed by the handle it was opened with, whatever handle the request names.
        closed.handle = closed.stream ? pending.streamHandle : requestHandle;
        const char* fatal = nullptr;
        const char* writeFailure = nullptr;
        do_file_close(request, connection, &fatal, &writeFailure, closed.handle, length, data, &closed.written);
        if (fatal != nullptr || writeFailure != nullptr) {
            // A guarded write whose close failed is not decided: undone.
            ServerSecurity::ServerSecurityManager::getInstance().undoGuardedWrite(connection, closed.handle);
            if (closed.stream) connection->clearPending();
            // The fatal text takes precedence when both are set; the write failure is then freed
            // unreported.
            if (fatal != nullptr) {
                Str_Delete_Ex(nullptr, writeFailure);
                return replyFatal(request, fatal, connection);
            }
            const char* result = replyFailure(request, writeFailure, connection);
            Str_Delete_Ex(nullptr, writeFailure);
            return result;
        }
    }
    const char* denial = nullptr;
    // False has two meanings, told apart by the denial text: with a text the close is refused and
    // the pending state dropped; without one the decision is still open, and the outcome is kept
    // for the next run.
    if (!fileAccessChecks().checkModifyFinalize(connection, closed.handle, denial)) {
        if (denial != nullptr) {
            connection->clearPending();
            return replyFatal(request, denial, connection);
        }
        keepForCheck(connection, closed);
        return nullptr;
    }
    return replyClosed(request, connection, closed);
}

}  // namespace TolvadProtocol
