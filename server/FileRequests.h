#pragma once
// The requests of packet class "F" (serverProcessFilePacket,
// server/PacketHandlers.h): one function per type, each with the handler's
// signature and contract, and the helpers they share.
//
// Client paths pass db_client_path (database/PathCheck.h) before anything
// else looks at them; lock names and open-file names are the normalised
// names it gives, the files on disk its full paths. Lock names of "L" and
// "U" and relational command texts are taken as they come.
#include <cstdint>
#include <list>
#include <string>

#include "database/CachePolicy.h"
#include "general/InternedStrings.h"
#include "server/ReplyCache.h"

namespace TolvadProtocol {

struct dbp_packet;
class Process;
class DBFILE;

// Data moves in blocks of this size; a shorter block is the last one.
constexpr int32_t FileBlockSize = StreamBlockSize;

// When an open is handed a descriptor within 10 of fileDescriptorsLimit
// (server/StartupValues.h), the open files of every connection are logged,
// once per server run; resetFileRequestState makes the warning due again
// (for tests).
void resetFileRequestState();

// Maps a mode text of a request ("r", "w", "rb", "wb", "a", "ab", compared
// as text) to the shared mode string (general/AccessModes.h); false for any
// other text. *lockKind (when given) becomes 2 (shared) for the reading
// modes and 1 (exclusive) for the others, *reads (when given) 1 for the
// reading modes, else 0.
bool do_access_modes(const char* modeText, int* lockKind, const char** mode, unsigned* reads);

// Prepares the connection's cache levels for an open: nothing for policy 0
// or `levels` -1 (or below); `levels` new levels when it is above 0; with 0,
// a current level when the connection has none.
void do_cache_policy(Process* connection, int levels, cachePolicy policy);

// What "O" and "S" share, for a request with well-formed arguments (path,
// mode, levels, policy 0 to 2): the mode, the client path, the monitor's
// open check (with `backupNames`, the monitor may then name a backup copy),
// the lock, the monitor's guard of a write, the cache levels, the open and
// the open-file entry. True with the file open, locked and listed (kept open
// at its end). False when the
// request ends or waits here: `result` is then the request's result.
struct FileOpening {
    InternedString name;  // the lock and open-file name
    const char* modeText = nullptr;
    unsigned reads = 0;
    cachePolicy policy = CachePolicyPlain;
    DBFILE* file = nullptr;
    int32_t handle = -1;
};
bool openRequestedFile(dbp_packet* request, Process* connection, bool backupNames, FileOpening& opening,
                       const char*& result);

// Open, read, stream, write and close.
const char* serverFileOpen(dbp_packet* request, Process* connection);    // "O"
const char* serverFileRead(dbp_packet* request, Process* connection);    // "R"
const char* serverFileStream(dbp_packet* request, Process* connection);  // "S"
const char* serverFileWrite(dbp_packet* request, Process* connection);   // "W"
const char* serverFileClose(dbp_packet* request, Process* connection);   // "C"

// Locks and single-file operations.
const char* serverFileLock(dbp_packet* request, Process* connection);      // "L"
const char* serverFileUnlock(dbp_packet* request, Process* connection);    // "U"
const char* serverFileExists(dbp_packet* request, Process* connection);    // "E"
const char* serverFileCopy(dbp_packet* request, Process* connection);      // "K"
const char* serverFileRename(dbp_packet* request, Process* connection);    // "N"
const char* serverFileDelete(dbp_packet* request, Process* connection);    // "D"
const char* serverFileNewIndex(dbp_packet* request, Process* connection);  // "I"
const char* serverFileLink(dbp_packet* request, Process* connection);      // "B"

// Directories, module ids and the name conversion (server/NameConversion.h
// holds "P"). "M" makes one folder (mode 0700). "X" and "G" delete and copy
// a tree in a child process and answer when it has ended, with the failure
// text of its exit status when the work failed; neither works on the data
// directory itself or on a link, and a copy never reads a file clients may
// not read. "H" lists a folder ("." and ".." included; with a minimum size,
// files below it are left out, links counting with their own size), "V"
// gives a folder's version as token-stream text, "Y" its module ids in
// replies of at most 6144 bytes of arguments. Listings past ListingBounds
// (server/ListingReply.h) are "Listing too large".
const char* serverDirCreate(dbp_packet* request, Process* connection);     // "M"
const char* serverDirDelete(dbp_packet* request, Process* connection);     // "X"
const char* serverDirCopy(dbp_packet* request, Process* connection);       // "G"
const char* serverDirList(dbp_packet* request, Process* connection);       // "H"
const char* serverDirVersion(dbp_packet* request, Process* connection);    // "V"
const char* serverDirModuleIds(dbp_packet* request, Process* connection);  // "Y"

// Appends to `names` the module file names ("m" id ".mod") of the folder
// with the client name `directory` and, with `nested`, of its two-digit
// hexadecimal subfolders 00, 10, ... f0 at any depth (never through a
// link); stops a little past ListingBounds.maxNames. Returns how many it
// appended.
int findDataDirectories(const std::string& directory, std::list<std::string>& names, int nested);

// A data block of a reply while it is being filled; freed unless released
// to the reply.
class DataBlock {
public:
    DataBlock() = default;
    ~DataBlock();
    DataBlock(const DataBlock&) = delete;
    DataBlock& operator=(const DataBlock&) = delete;

    // Reads the next at most FileBlockSize bytes of the file (a query or a
    // stream) into a new block; the read's failure, or null. An empty read
    // leaves no block.
    const char* fill(DBFILE* file);
    int32_t length() const { return length_; }
    bool full() const { return length_ == FileBlockSize; }
    // Adds the block as the reply's next argument, which owns it from then
    // on; false when the argument cannot be added (the block stays here).
    bool addTo(dbp_packet* reply);

private:
    char* data = nullptr;
    int32_t length_ = 0;
};

}  // namespace TolvadProtocol
