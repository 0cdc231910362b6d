// Opening, testing and copying database files through the system interface.
#include "database/DatabaseFileOperations.h"

#include "general/FileOperations.h"
#include "general/UserFileOperations.h"

#include <string>

const char* const DB_current_suffix = "c";

namespace TolvadProtocol {

const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** out, bool) {
    FILE* stream = nullptr;
    if (const char* failure = sys_unix_open_file(path, mode, &stream, 0)) return failure;
    *out = new DBFILE(mode, stream, path);
    return nullptr;
}

const char* db_sys_file_open(const char* path, const char* mode, DBFILE** out) {
    return db_sys_file_open_ex(path, mode, out, true);
}

const char* db_fexists(const char* path, unsigned isDirectory, unsigned& exists) {
    exists = 0;
    if (!path) return sys_unix_file_exists(path, 0, exists);
    std::string tested = path;
    // "<dir>/." exists only when <dir> is a directory.
    if (isDirectory) tested += (!tested.empty() && tested.back() == '/') ? "." : "/.";
    return sys_unix_file_exists(tested.c_str(), 0, exists);
}

bool db_fexists(const char* path, unsigned isDirectory) {
    unsigned exists = 0;
    return !db_fexists(path, isDirectory, exists) && exists;
}

const char* db_fcopy(const char* from, const char* to) { return sys_unix_copy_file(from, to); }

}  // namespace TolvadProtocol

const char* db_sys_file_open(const char* path, const char* mode, DBFILE** out) {
    return db_sys_file_open_ex(path, mode, out, true);
}

const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** out, bool checkPath) {
    TolvadProtocol::DBFILE* handle = nullptr;
    const char* failure = TolvadProtocol::db_sys_file_open_ex(path, mode, &handle, checkPath);
    if (!failure) *out = handle;
    return failure;
}

bool db_fexists(const char* path, unsigned isDirectory) { return TolvadProtocol::db_fexists(path, isDirectory); }

const char* db_fcopy(const char* from, const char* to) { return TolvadProtocol::db_fcopy(from, to); }
