// The handler of packet class "C": the end of the connection's current cache
// level. "A" abandons it at once; "C" answers at once and leaves the commit
// for after the reply (server/DeferredOperations.h).
#include <string>

#include "database/CacheLevels.h"
#include "database/DatabaseFile.h"
#include "database/DatabaseMessages.h"
#include "database/FileList.h"
#include "database/Packet.h"
#include "general/Buffer.h"
#include "general/InternedStrings.h"
#include "server/DeferredOperations.h"
#include "server/PacketHandlers.h"
#include "server/Process.h"
#include "server/RequestReplies.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

bool inTopLevel(const Process* connection, const std::string& fullName) {
    const cache_list* top = connection->cacheLevels;
    for (const cache_entry* entry = top != nullptr ? top->head : nullptr; entry != nullptr; entry = entry->next) {
        if (!(entry->flags & CacheEntryDirectory) && fullName == entry->name) return true;
    }
    return false;
}

// A file of the top level that the connection still has open for writing
// would be committed half written: the failure of its last deferred write,
// or the refusal naming it; null when there is none.
const char* unfinishedWrite(Process* connection, std::string& text) {
    for (int32_t handle : connection->openFiles) {
        FileNode* node = nullptr;
        if (serv_lookupFile(handle, &node, connection) != nullptr || db_fisread(node->file) ||
            !inTopLevel(connection, node->file->getFullFilename())) {
            continue;
        }
        if (node->writeError != nullptr) return node->writeError;
        StringSprl(text, String_CacheFileOpenForWriting__s_Mess_EN_PRIVATE, node->name);
        return text.c_str();
    }
    return nullptr;
}

// The commit is recorded in the connection's pending operation, which a
// writing stream occupies until its close: the stream's file, or null when
// the connection does not stream.
const char* streamedFile(Process* connection, std::string& text) {
    if (connection->pendingKind != PendingFileStream) return nullptr;
    FileNode* node = nullptr;
    const char* failure = serv_lookupFile(connection->pendingData.streamHandle, &node, connection);
    StringSprl(text, String_CacheCloseWhileStreaming__s_Mess_EN_PRIVATE, failure == nullptr ? node->name : "");
    return text.c_str();
}

}  // namespace

const char* serverProcessCachePacket(dbp_packet* request, Process* connection) {
    // A write whose reply could not be sent was not run after it: it goes
    // before the level is ended.
    if (connection->pendingKind == PendingFileWrite) serverRunDeferredOperation(connection);
    if (request->packetType != 'A' && request->packetType != 'C') {
        return replyFatal(request, String_Protocol_Error_Mess_EN_PRIVATE, connection);
    }
    int flag = 0;
    if (!(hasArguments(request, {ArgInteger}) || hasArguments(request, {ArgInteger, ArgString})) ||
        !dbp_getIntegerArg(request, 0, &flag)) {
        return replyFatal(request, String_ProtocolArgumentError_Mess_EN_PRIVATE, connection);
    }
    if (request->packetType == 'A') {
        db_abandon_cache_(connection, flag != 0);
    } else {
        std::string text;
        const char* unfinished = streamedFile(connection, text);
        if (unfinished == nullptr) unfinished = unfinishedWrite(connection, text);
        if (unfinished != nullptr) {
            return replyFailure(request, unfinished, connection);
        }
        char* notification = nullptr;
        if (request->argCount == 2) dbp_getStringArg(request, 1, &notification);
        InternedString held(notification);
        SetDeferredCloseCache(connection, flag != 0, held.get());
    }
    return replyDone(request, connection);
}

}  // namespace TolvadProtocol
