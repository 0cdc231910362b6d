#pragma once
// The operations through which the server opens, tests, copies, renames and
// deletes database files and directories. They add to the system interface
// the path check (validatePath) on every path, the cache policy that decides
// which copy of a file an open touches, and the registration of written files
// in the connection's current cache level, which the commit later puts in
// place (database/CacheLevels.h, which also enters directories made inside a
// level: db_cache_dir).
//
// A database file P is kept on disk as P + "c" (the current copy), P + "n"
// (the new copy written inside a cache level) and P + "b" (the backup that
// cache policy 2 keeps). Policy 0 uses P itself.
//
// Paths are full paths (the data directory and the name a client path gives,
// database/PathCheck.h). Results are null on success, else a failure text:
// a catalogue text, or an interned text of the system interface (release it
// with Str_Delete_Ex, which leaves catalogue texts alone).
#include "database/CachePolicy.h"
#include "database/DatabaseFile.h"

// Suffixes of a database file's copies.
extern const char* const DB_current_suffix;  // "c"
extern const char* const DB_new_suffix;      // "n"
extern const char* const DB_backup_suffix;   // "b"

namespace TolvadProtocol {

class Process;

// ---- opening ----

// Opens a database file through the cache: the path check; the mode must be
// one of the shared access-mode texts by identity ("database error"
// otherwise). With policy 0 the path itself is used; otherwise writes ("w",
// "wb") open P + "n" and register P in the connection's current cache level,
// every other mode uses P + "c". SDelete deletes (with policy 2 also the
// backup copy when it exists) and makes no handle. A cached write needs a
// connection ("database error" without one). On success *out is a new handle
// whose full name is P (released by db_fclose).
const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** out, Process* proc, cachePolicy policy);
// The same; `noPathCheck` set leaves the path check out (query opens only).
const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** out, Process* proc, cachePolicy policy,
                           bool noPathCheck);
// Opens the current copy path + "c" for reading, without the path check
// (policy 99).
const char* db_open_query(const char* path, DBFILE** out, Process* proc);
// db_fcopen_proc with policy 2 and no connection: for reading, appending and
// deleting; a writing mode gives "database error".
const char* db_fopen(const char* path, const char* mode, DBFILE** out);

// Opens the file under its own name, outside any cache: the path check when
// `checkPath` is set, then the open with the mode text; *out is a new handle
// over the stream.
const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** out, bool checkPath);
const char* db_sys_file_open(const char* path, const char* mode, DBFILE** out);

// ---- tests ----

// The path check, then exists = whether the path exists; with isDirectory
// set, only a directory counts (another entry of that name answers 0).
const char* db_fexists(const char* path, unsigned isDirectory, unsigned& exists);
// True only when the path passes the check, can be tested and exists.
bool db_fexists(const char* path, unsigned isDirectory);
// True when both files can be read and hold the same bytes. A read failure or
// a difference is logged at LogAlways.
bool db_check_files_are_identical(const char* first, const char* second);

// ---- changing files ----

// Deletes a file under its policy: P itself with policy 0, else P + "c"; with
// policy 2 then also P + "b". A copy that does not exist is no error.
const char* db_fcdelete(const char* path, cachePolicy policy);
// The path check of both names, the file-operation trace, then the rename or
// copy. Names are used as given (no suffix is added).
const char* db_frename(const char* from, const char* to);
const char* db_fcopy(const char* from, const char* to);
// The path check, then one directory with mode 0700.
const char* db_fmkdir(const char* path);

// ---- locks ----

// Takes (exclusive: 1, else shared: 2) or gives back the connection's lock on
// `name` in the lock list.
const char* db_flock_proc(const char* name, unsigned exclusive, Process* proc);
const char* db_funlock_proc(const char* name, unsigned exclusive, Process* proc);

// ---- the rename and copy calls ----

// The system calls behind db_frename, db_fcopy and the cache commit's renames
// and copies. Tests put failing calls in (the tests run as root, for whom
// permission bits make nothing fail); null puts the system's call back.
using FileRenameCall = const char* (*)(const char* from, const char* to);
using FileCopyCall = const char* (*)(const char* from, const char* to);
void setFileChangeCalls(FileRenameCall rename, FileCopyCall copy);
// The calls now in use.
const char* renameFileCall(const char* from, const char* to);
const char* copyFileCall(const char* from, const char* to);

}  // namespace TolvadProtocol

// The same for the token-stream and relational layers.
const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** out, TolvadProtocol::Process* proc,
                           cachePolicy policy);
const char* db_fopen(const char* path, const char* mode, DBFILE** out);
const char* db_open_query(const char* path, DBFILE** out, TolvadProtocol::Process* proc);
const char* db_sys_file_open(const char* path, const char* mode, DBFILE** out);
const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** out, bool checkPath);
bool db_fexists(const char* path, unsigned isDirectory);
const char* db_fcopy(const char* from, const char* to);
const char* db_fmkdir(const char* path);
