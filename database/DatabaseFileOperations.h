#pragma once
// Opening, testing and copying database files under their own names.
//
// These are the first operations of the database file layer; for now they
// use the system interface directly: no path check is made yet, and nothing
// is logged. The path check, the cache-aware opens and the other file
// operations join them here.
#include "database/DatabaseFile.h"

// The suffix of a database file's current copy: the file P is kept on disk
// as P followed by "c".
extern const char* const DB_current_suffix;  // "c"

namespace TolvadProtocol {

// Opens the file under its own name with the mode text; on success *out is a
// new handle over the stream (released by db_fclose), else the open's
// failure text is returned. `checkPath` asks for the path check.
const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** out, bool checkPath);
const char* db_sys_file_open(const char* path, const char* mode, DBFILE** out);

// exists = whether the path exists; with isDirectory set, only a directory
// counts. The test's failure text, or null.
const char* db_fexists(const char* path, unsigned isDirectory, unsigned& exists);
// True only when the path can be tested and exists.
bool db_fexists(const char* path, unsigned isDirectory);

// Copies the file `from` to `to`.
const char* db_fcopy(const char* from, const char* to);

}  // namespace TolvadProtocol

// The same for the token-stream and relational layers.
const char* db_sys_file_open(const char* path, const char* mode, DBFILE** out);
const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** out, bool checkPath);
bool db_fexists(const char* path, unsigned isDirectory);
const char* db_fcopy(const char* from, const char* to);
