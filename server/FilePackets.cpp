// The handler of packet class "F": the dispatch by type, and what the types
// share (mode texts, cache levels of an open, block reads).
#include <cstring>

#include "database/CacheLevels.h"
#include "database/DatabaseFile.h"
#include "database/DatabaseMessages.h"
#include "database/Packet.h"
#include "database/RelationalQueries.h"
#include "general/AccessModes.h"
#include "server/FileRequests.h"
#include "server/NameConversion.h"
#include "server/DeferredOperations.h"
#include "server/PacketHandlers.h"
#include "server/Process.h"
#include "server/RequestReplies.h"

namespace TolvadProtocol {

namespace {

// The entry holds the address of the shared mode pointer, not its value, so the table can be built
// before those pointers are set up; do_access_modes reads the string at lookup time.
struct ModeEntry {
    const char* text;
    const char* const* mode;
    bool reads;
};

const ModeEntry modes[] = {
    {"r", &SRead, true},   {"w", &SWrite, false},       {"rb", &SReadBinary, true},
    {"wb", &SWriteBinary, false}, {"a", &SAppend, false}, {"ab", &SAppendBinary, false},
};

}  // namespace

// Walks the table until a text matches exactly, then fills only the outputs the caller passed.
// "rb" gives lock kind 2 and reads 1, "ab" gives 1 and 0. On false no output is touched, so
// callers must not use them then.
bool do_access_modes(const char* modeText, int* lockKind, const char** mode, unsigned* reads) {
    if (modeText == nullptr) return false;
    for (const ModeEntry& entry : modes) {
        if (std::strcmp(entry.text, modeText) != 0) continue;
        if (lockKind != nullptr) *lockKind = entry.reads ? 2 : 1;
        if (mode != nullptr) *mode = *entry.mode;
        if (reads != nullptr) *reads = entry.reads ? 1 : 0;
        return true;
    }
    return false;
}

void do_cache_policy(Process* connection, int levels, cachePolicy policy) {
    // The plain policy wins over the count: with it, even 3 levels prepare nothing.
    if (policy == CachePolicyPlain || levels < 0) return;
    if (levels == 0) {
        db_init_cache_(connection, 0);
        return;
    }
    // One call makes one level, so levels = 3 stacks three; the argument 1 asks for a new level,
    // where the 0 above asks only for a current one.
    for (int level = 0; level < levels; ++level) db_init_cache_(connection, 1);
}

// After a successful addTo the pointer is null, so a block the reply owns is not freed a second
// time here.
DataBlock::~DataBlock() { dbp_disposeData(data); }

// Can be called again on the same object: the previous block goes first and the length is reset,
// so an early return leaves neither an old block nor an old length behind.
const char* DataBlock::fill(DBFILE* file) {
    dbp_disposeData(data);
    length_ = 0;
    data = dbp_newData(FileBlockSize);
    if (data == nullptr) return Error_PacketBufferAllocationFailed_Mess_EN_PRIVATE;
    int got = 0;
    const char* failure = nullptr;
    if (db_fisquery(file)) {
        // The query hands back its failure text as a plain char pointer, with null for success, so
        // both branches end in the same kind of result.
        char* text = static_cast<char*>(file->getQuery()->fillBuffer(FileBlockSize, data, &got));
        failure = text;
    } else {
        failure = db_fread(file, FileBlockSize, data, &got);
    }
    // A byte count that comes with a failure is ignored: 100 bytes and an error give length 0, and
    // the block is dropped below. Outside this method a block is therefore held only with a length
    // above 0.
    length_ = failure == nullptr ? got : 0;
    if (length_ == 0) {
        dbp_disposeData(data);
        data = nullptr;
    }
    return failure;
}

bool DataBlock::addTo(dbp_packet* reply) {
    if (!dbp_addDataArg(reply, length_, data, 1)) return false;
    // Cleared only once the argument is in the reply; on failure the destructor still frees the
    // block. The length stays, so length() and full() keep describing what was handed over.
    data = nullptr;
    return true;
}

const char* serverProcessFilePacket(dbp_packet* request, Process* connection) {
    // A write whose reply could not be sent (the connection went into the
    // reconnect wait) was not run after it: it goes first, before this
    // request can close its file.
    if (connection->pendingKind == PendingFileWrite) serverRunDeferredOperation(connection);
    // Only the type letter is looked at here, and the chosen handler's result is passed on
    // unchanged. A kept stream request comes through 'S' again for each of its blocks.
    switch (request->packetType) {
    case 'O': return serverFileOpen(request, connection);
    case 'R': return serverFileRead(request, connection);
    case 'S': return serverFileStream(request, connection);
    case 'W': return serverFileWrite(request, connection);
    case 'C': return serverFileClose(request, connection);
    case 'L': return serverFileLock(request, connection);
    case 'U': return serverFileUnlock(request, connection);
    case 'E': return serverFileExists(request, connection);
    case 'K': return serverFileCopy(request, connection);
    case 'N': return serverFileRename(request, connection);
    case 'D': return serverFileDelete(request, connection);
    case 'I': return serverFileNewIndex(request, connection);
    case 'B': return serverFileLink(request, connection);
    case 'M': return serverDirCreate(request, connection);
    case 'X': return serverDirDelete(request, connection);
    case 'G': return serverDirCopy(request, connection);
    case 'H': return serverDirList(request, connection);
    case 'V': return serverDirVersion(request, connection);
    case 'Y': return serverDirModuleIds(request, connection);
    case 'P': return serverFileNameConversion(request, connection);
    default: return replyFatal(request, String_Protocol_Error_Mess_EN_PRIVATE, connection);
    }
}

}  // namespace TolvadProtocol
