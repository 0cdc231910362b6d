#pragma once
// The open-file list: the process-wide register of the files that client
// requests have open, keyed by file handle (DBFILE::getHandle: the stream's
// descriptor, or the negative number of a query result). Each file belongs to
// the connection that opened it: a handle is known only to its owner, so no
// connection can read, write or close another's file by guessing a number.
// Each connection also lists its own handles (ConnectionHooks::openHandles),
// newest first.
//
// Failure texts are catalogue texts; null means success. Single-threaded.
#include <cstdint>

#include "database/GenericList.h"

namespace TolvadProtocol {

class DBFILE;
class Process;

// One open file.
struct FileNode {
    char* name = nullptr;              // interned database path of the file
    DBFILE* file = nullptr;            // the open file; not owned by the node
    const char* writeError = nullptr;  // failure of the last deferred write, or null
    Process* owner = nullptr;          // the connection that opened it
};

// The register: handles (as integers) to FileNode pointers (owned).
extern filellist FileList;

// Creates the register at start-up. Disposing of it frees every node (its
// name reference and the node; the files are not closed). Both return null.
// Init after dispose gives an empty register again (the reset for tests).
const char* serv_initFileList();
const char* serv_disposeFileList();

// Files a new node (name interned, no write error, owned by the connection)
// under the file's handle and puts the handle at the head of the
// connection's handle list. A node left under the same handle (a file closed
// without being removed) is replaced. A null name, file or connection gives
// "Invalid parameter".
const char* serv_addFile(char* name, DBFILE* file, Process* process);

// *out = the connection's node of the handle; null and "protocol argument
// error" when the handle is not open or belongs to another connection.
const char* serv_lookupFile(int handle, FileNode** out, Process* process);

// When the handle is the connection's, removes its node (releasing the name
// and the node; the file is not closed) and takes the first entry with that
// handle out of the connection's handle list. Null in every case.
const char* serv_removeFile(int handle, Process* process);

}  // namespace TolvadProtocol
