// Opening, testing, copying, renaming and deleting database files.
#include "database/DatabaseFileOperations.h"

#include <cstring>
#include <string>

#include "database/CacheLevels.h"
#include "database/DatabaseMessages.h"
#include "database/IndexFiles.h"
#include "database/LockList.h"
#include "database/PathCheck.h"
#include "general/FileOperations.h"
#include "general/GeneralMessages.h"
#include "general/Logger.h"
#include "general/UserFileOperations.h"

// These are appended to the whole name, extension included: "/d/a.dt" has the copies "/d/a.dtc",
// "/d/a.dtn" and "/d/a.dtb".
const char* const DB_current_suffix = "c";
const char* const DB_new_suffix = "n";
const char* const DB_backup_suffix = "b";

namespace TolvadProtocol {

namespace {

// Null means that the system call is used; renameFileCall and copyFileCall choose at each call.
FileRenameCall renameCall = nullptr;
FileCopyCall copyCall = nullptr;

const char* invalidPath() { return String_Invalid_path_Mess_EN_PRIVATE; }

// The null test comes first, so validatePath is never handed a null path from here.
bool passes(const char* path) { return path && validatePath(path); }

// Compares pointers, not text: a mode string with the same letters held elsewhere is no write mode
// here. Callers must pass the shared constants.
bool isWriteMode(const char* mode) { return mode == SWrite || mode == SWriteBinary; }

bool isAccessMode(const char* mode) {
    return mode == SRead || mode == SReadBinary || isWriteMode(mode) || mode == SAppend || mode == SAppendBinary ||
           mode == SDelete;
}

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

// Deletes the file when it exists; a missing file is no failure.
const char* deleteIfPresent(const std::string& name) {
    // The test comes before the delete so that an absent copy gives null instead of the system's
    // "no such file" text.
    if (!sys_unix_file_exists(name.c_str())) return nullptr;
    return sys_unix_delete_file(name.c_str());
}

// The name the open touches on disk under the policy.
std::string nameOnDisk(const char* path, const char* mode, cachePolicy policy) {
    // For "/d/a.dt" under a cached policy, SWrite gives "/d/a.dtn", while SRead, SAppend and
    // SDelete give "/d/a.dtc". Appending therefore changes the current copy directly, without a
    // new copy beside it.
    if (policy == CachePolicyPlain) return path;
    return std::string(path) + (isWriteMode(mode) ? DB_new_suffix : DB_current_suffix);
}

}  // namespace

// ---- opening ----

const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** out, Process* proc, cachePolicy policy,
                           bool noPathCheck) {
    // All refusals come before the trace and the first touch of the disk, so a refused call leaves
    // no file and no cache entry behind.
    if (!path) return String_Null_Filename_Mess_EN_PRIVATE;
    if (!noPathCheck && !validatePath(path)) return invalidPath();
    if (!isAccessMode(mode)) return String_Database_Error_Mess_EN_PRIVATE;
    // A cached write enters the file in the connection's cache level.
    if (isWriteMode(mode) && policy != CachePolicyPlain && !proc) return String_Database_Error_Mess_EN_PRIVATE;
    // A delete makes no handle, so it alone may come with a null out.
    if (mode != SDelete && !out) return String_Null_Filehandle_Mess_EN_PRIVATE;

    const std::string name = nameOnDisk(path, mode, policy);
    programLog().logFileops(name.c_str(), mode);

    if (mode == SDelete) {
        // The backup goes only after the current copy has been deleted. Unlike db_fcdelete, a
        // missing current copy is not tested for first here, so the result is whatever
        // sys_unix_delete_file reports.
        const char* failure = sys_unix_delete_file(name.c_str());
        if (!failure && policy == CachePolicyCachedWithBackup) {
            failure = deleteIfPresent(std::string(path) + DB_backup_suffix);
        }
        return failure;
    }

    // Writing modes are left out because they replace the contents. The check gets the plain path,
    // not the suffixed name that is opened.
    if (!isWriteMode(mode)) programLog().checkFileContents(path, mode);
    FILE* stream = nullptr;
    if (const char* failure = sys_unix_open_file(name.c_str(), mode, &stream, 0)) return failure;
    // Registered only once the open has succeeded, so a failed open leaves no entry in the cache
    // level. The plain path is registered, without the suffix.
    if (isWriteMode(mode) && policy != CachePolicyPlain) db_cache_file(proc, path, policy);
    *out = new DBFILE(mode, stream, path);
    return nullptr;
}

const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** out, Process* proc, cachePolicy policy) {
    return db_fcopen_proc(path, mode, out, proc, policy, false);
}

const char* db_open_query(const char* path, DBFILE** out, Process* proc) {
    // CachePolicyQuery is not CachePolicyPlain, so nameOnDisk adds the "c" suffix. The last
    // argument switches the path check off.
    return db_fcopen_proc(path, SRead, out, proc, CachePolicyQuery, true);
}

const char* db_fopen(const char* path, const char* mode, DBFILE** out) {
    // The null connection is what makes writing modes fail in db_fcopen_proc; the other modes do
    // not need one.
    return db_fcopen_proc(path, mode, out, nullptr, CachePolicyCachedWithBackup);
}

const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** out, bool checkPath) {
    // The mode is not tested by identity here, and neither the trace nor the cache is involved. A
    // null path is not handed to validatePath but goes on to sys_unix_open_file.
    if (checkPath && path && !validatePath(path)) return invalidPath();
    if (!out) return String_Null_Filehandle_Mess_EN_PRIVATE;
    FILE* stream = nullptr;
    if (const char* failure = sys_unix_open_file(path, mode, &stream, 0)) return failure;
    *out = new DBFILE(mode, stream, path);
    return nullptr;
}

const char* db_sys_file_open(const char* path, const char* mode, DBFILE** out) {
    return db_sys_file_open_ex(path, mode, out, true);
}

// ---- tests ----

const char* db_fexists(const char* path, unsigned isDirectory, unsigned& exists) {
    // Set before any return, so a caller that ignores the failure text reads "does not exist".
    exists = 0;
    if (!path) return sys_unix_file_exists(path, 0, exists);
    if (!validatePath(path)) return invalidPath();
    if (!isDirectory) return sys_unix_file_exists(path, 0, exists);
    std::string entry = path;
    // A path that already ends in a slash gets only the dot: "/d/x/" is tested as "/d/x/.", and
    // "/d/x" gives the same name.
    const bool endsInSlash = !entry.empty() && entry.back() == '/';
    // "<dir>/." exists only when <dir> is a directory.
    const std::string tested = entry + (endsInSlash ? "." : "/.");
    const char* failure = sys_unix_file_exists(tested.c_str(), 0, exists);
    if (!failure) return nullptr;
    // The test fails on an entry that is not a directory ("not a
    // directory"): when the entry itself can be tested, the answer is no.
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    // For a plain file "/d/f/" the test of "/d/f/." fails. The slashes are then stripped, since
    // "/d/f/" would fail in the same way, and "/d/f" can be tested, so the answer is 0 without a
    // failure. If that test fails too, the first failure is returned.
    unsigned entryExists = 0;
    if (sys_unix_file_exists(entry.c_str(), 0, entryExists)) return failure;
    exists = 0;
    return nullptr;
}

bool db_fexists(const char* path, unsigned isDirectory) {
    unsigned exists = 0;
    // A failure and a missing entry both come out as false; callers that must tell them apart need
    // the three-argument form.
    return !db_fexists(path, isDirectory, exists) && exists;
}

bool db_check_files_are_identical(const char* first, const char* second) {
    constexpr int BlockSize = 1000;
    DBFILE* one = nullptr;
    DBFILE* other = nullptr;
    // Binary mode compares the stored bytes. In text mode 0x0D 0x0A and a lone 0x0A would both
    // decode to 0x0A and pass as equal. A failed open returns false without a log line.
    if (db_sys_file_open(first, SReadBinary, &one)) return false;
    if (db_sys_file_open(second, SReadBinary, &other)) {
        db_fclose(one);
        return false;
    }
    const char* failure = nullptr;
    bool identical = true;
    for (;;) {
        char blockOne[BlockSize];
        char blockOther[BlockSize];
        int gotOne = 0;
        int gotOther = 0;
        failure = db_fread(one, BlockSize, blockOne, &gotOne);
        if (!failure) failure = db_fread(other, BlockSize, blockOther, &gotOther);
        if (failure) break;
        // The counts are compared first, so memcmp sees only bytes that both reads stored.
        identical = gotOne == gotOther && std::memcmp(blockOne, blockOther, gotOne) == 0;
        // db_fread fills the block unless the end is met, so a short count means the end. Two
        // equal files of 2000 bytes take three rounds: 1000, 1000 and 0 bytes, the last comparing
        // nothing and ending the loop.
        if (!identical || gotOne < BlockSize) break;
    }
    db_fclose(one);
    db_fclose(other);
    if (failure) {
        programLog().writeLn(Debug::Logger::LogAlways, "ERROR: problem reading files '%s' and '%s' - %s", first,
                             second, failure);
        // Released only after the log line above has used the text.
        Str_Delete_Ex(nullptr, failure);
        return false;
    }
    if (!identical) {
        programLog().writeLn(Debug::Logger::LogAlways, "ERROR: files '%s' and '%s' exist but are not identical.",
                             first, second);
    }
    return identical;
}

// ---- changing files ----

const char* db_fcdelete(const char* path, cachePolicy policy) {
    if (!passes(path)) return invalidPath();
    programLog().logFileops(path, "del");
    const std::string name = policy == CachePolicyPlain ? std::string(path) : std::string(path) + DB_current_suffix;
    // Marked before the delete and under the plain path, so the mark stands even when the delete
    // then fails.
    db_index_set_dirty(path);
    // A failure here returns before the backup is touched, so the backup outlives a current copy
    // that could not be deleted.
    if (const char* failure = deleteIfPresent(name)) return failure;
    if (policy == CachePolicyCachedWithBackup) return deleteIfPresent(std::string(path) + DB_backup_suffix);
    return nullptr;
}

const char* db_frename(const char* from, const char* to) {
    if (!passes(from) || !passes(to)) return invalidPath();
    programLog().logFileops(from, "ren");
    programLog().logFileops(to, " to");
    // Checked before the rename, while the contents still stand under the old name.
    programLog().checkFileContents(from, "rename");
    return renameFileCall(from, to);
}

const char* db_fcopy(const char* from, const char* to) {
    if (!passes(from) || !passes(to)) return invalidPath();
    programLog().logFileops(from, "cpy");
    programLog().logFileops(to, "to ");
    programLog().checkFileContents(from, "copy");
    return copyFileCall(from, to);
}

const char* db_fmkdir(const char* path) {
    if (!passes(path)) return invalidPath();
    return sys_unix_create_directory(path);
}

// ---- locks ----

const char* db_flock_proc(const char* name, unsigned exclusive, Process* proc) {
    // Any non-zero value asks for the exclusive claim, and zero for the shared one.
    return serv_addLock(proc, name, exclusive ? ClaimExclusive : ClaimShared);
}

const char* db_funlock_proc(const char* name, unsigned exclusive, Process* proc) {
    return serv_removeLock(proc, name, exclusive ? ClaimExclusive : ClaimShared, 1);
}

// ---- the rename and copy calls ----

void setFileChangeCalls(FileRenameCall rename, FileCopyCall copy) {
    // Both pointers are replaced together, so a null for either one puts the system's call back
    // for that operation.
    renameCall = rename;
    copyCall = copy;
}

// Renames and copies change the names they write to (and a rename the one
// it takes away): cached indexes there are read again at their next use.
const char* renameFileCall(const char* from, const char* to) {
    // Both names are marked before the call and whatever its result. After a failed rename this
    // costs only another reading of the indexes.
    db_index_set_dirty(from);
    db_index_set_dirty(to);
    return renameCall ? renameCall(from, to) : sys_unix_rename_file(from, to);
}

const char* copyFileCall(const char* from, const char* to) {
    // The source keeps its contents, so only the destination's cached index is marked.
    db_index_set_dirty(to);
    return copyCall ? copyCall(from, to) : sys_unix_copy_file(from, to);
}

}  // namespace TolvadProtocol

// ---- the same in the global namespace ----

namespace {

// Runs an open that makes a server handle and hands it out as the plain
// handle the caller asked for.
template <typename Open>
const char* handOut(DBFILE** out, Open open) {
    // A pointer to a server handle pointer does not convert to a pointer to a base handle pointer,
    // so the open fills a local that is then assigned. A null out is passed on as null, which lets
    // the inner function decide whether that is an error.
    TolvadProtocol::DBFILE* handle = nullptr;
    const char* failure = open(out ? &handle : nullptr);
    // On a failure the caller's *out stays untouched. After a successful SDelete it becomes null,
    // because no handle was made.
    if (!failure && out) *out = handle;
    return failure;
}

}  // namespace

const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** out, TolvadProtocol::Process* proc,
                           cachePolicy policy) {
    return handOut(out, [&](TolvadProtocol::DBFILE** handle) {
        return TolvadProtocol::db_fcopen_proc(path, mode, handle, proc, policy);
    });
}

const char* db_fopen(const char* path, const char* mode, DBFILE** out) {
    return handOut(out, [&](TolvadProtocol::DBFILE** handle) { return TolvadProtocol::db_fopen(path, mode, handle); });
}

const char* db_open_query(const char* path, DBFILE** out, TolvadProtocol::Process* proc) {
    return handOut(out,
                   [&](TolvadProtocol::DBFILE** handle) { return TolvadProtocol::db_open_query(path, handle, proc); });
}

const char* db_sys_file_open(const char* path, const char* mode, DBFILE** out) {
    return db_sys_file_open_ex(path, mode, out, true);
}

const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** out, bool checkPath) {
    return handOut(out, [&](TolvadProtocol::DBFILE** handle) {
        return TolvadProtocol::db_sys_file_open_ex(path, mode, handle, checkPath);
    });
}

bool db_fexists(const char* path, unsigned isDirectory) { return TolvadProtocol::db_fexists(path, isDirectory); }

const char* db_fcopy(const char* from, const char* to) { return TolvadProtocol::db_fcopy(from, to); }

const char* db_fmkdir(const char* path) { return TolvadProtocol::db_fmkdir(path); }

namespace {

// The parent directories that the system interface makes pass the path check
// too. Registered when this unit is linked, which every user of the file
// layer does.
const bool parentDirectoryMakerRegistered = (setParentDirectoryMaker(&db_fmkdir), true);

}  // namespace
