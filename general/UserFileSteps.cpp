// The six file operations of general/UserFileOperations.h, as the process
// is.
#include "general/UserFileSteps.h"

#include "general/AccessModes.h"
#include "general/FileOperations.h"
#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/PathNames.h"
#include "general/RetryingCalls.h"
#include "general/SystemErrors.h"

#include <sys/stat.h>

#include <string>

namespace UserFileSteps {

namespace {

// The open failure `failure` composed once more with `path`.
const char* openFailureOn(const char* failure, const std::string& path) {
    // The new text is composed before the old one is released, because it is built from it. The
    // copy passes non-null arguments to the open, so the failure here is a composed text and not a
    // null-argument one.
    const char* composed = sys_full_error_mess(failure, path.c_str());
    Str_Delete_Ex(nullptr, failure);
    return composed;
}

// Device and inode together identify a file, so a hard link or another spelling of the path is
// recognised where comparing names would miss it. A destination that does not exist yet makes the
// stat fail, which counts as a different file and lets the copy go on.
bool sameFile(FILE* source, const std::string& destination) {
    struct stat opened, existing;
    return fstat(fileno(source), &opened) == 0 && sys_unix_stat(destination.c_str(), &existing) == 0 &&
           opened.st_dev == existing.st_dev && opened.st_ino == existing.st_ino;
}

}  // namespace

const char* openFile(const char* path, const char* mode, FILE** out, bool checkType) {
    if (!path) return String_Null_Filename_Mess_EN_PRIVATE;
    if (!out) return String_Null_Filehandle_Mess_EN_PRIVATE;
    std::string name = normalisedPath(path);
    *out = sys_unix_fopen64(name.c_str(), mode);
    if (!*out) return sys_error_with_path(errno, String_Open_File_Failed_Mess_EN_PRIVATE, name.c_str());
    // The mode is compared by address, not by content. The check is needed because opening a
    // directory for reading can succeed and fail only at the first read.
    if (checkType && mode == SRead) {
        struct stat info;
        // Asking the open stream instead of the path again means the answer is about the very file
        // that was opened.
        if (fstat(fileno(*out), &info) != 0 || !S_ISREG(info.st_mode)) {
            sys_unix_fclose(*out);
            *out = nullptr;
            return sys_full_error_mess(String_Illegal_File_Type_Mess_EN_PRIVATE, name.c_str());
        }
    }
    return nullptr;
}

const char* deleteFile(const char* path) {
    if (!path) return String_Null_Filename_Mess_EN_PRIVATE;
    std::string name = normalisedPath(path);
    if (sys_unix_unlink(name.c_str()) == 0) return nullptr;
    return sys_error_with_path(errno, String_Delete_File_Failed_Mess_EN_PRIVATE, name.c_str());
}

const char* renameFile(const char* from, const char* to) {
    if (!from || !to) return String_Null_Filename_Mess_EN_PRIVATE;
    std::string source = normalisedPath(from);
    std::string target = normalisedPath(to);
    if (sys_unix_rename(source.c_str(), target.c_str()) == 0) return nullptr;
    // errno is read straight after the failed call, before anything else can overwrite it.
    return sys_error_with_path(errno, String_Rename_File_Failed_Mess_EN_PRIVATE, source.c_str());
}

const char* createDirectory(const char* path, const char* modeText) {
    if (!path) return String_Null_Directory_Name_Mess_EN_PRIVATE;
    std::string name = normalisedPath(path);
    if (sys_unix_mkdir(name.c_str(), sys_unix_directory_mode(modeText)) == 0) return nullptr;
    return sys_error_with_path(errno, String_Create_Directory_Failed_Mess_EN_PRIVATE, name.c_str());
}

const char* fileExists(const char* path, unsigned& exists) {
    // Cleared first, so the null path and both failing outcomes below leave it at 0.
    exists = 0;
    if (!path) return nullptr;
    struct stat info;
    if (sys_unix_stat(normalisedPath(path).c_str(), &info) == 0) {
        exists = 1;
        return nullptr;
    }
    // Only ENOENT counts as an answer. A path that runs through a regular file, such as "file/x",
    // fails with ENOTDIR and so gives the failure text, not a plain "does not exist".
    return errno == ENOENT ? nullptr : String_File_Access_Failed_Mess_EN_PRIVATE;
}

// The order matters: open the source, compare it with the destination, and only then open the
// destination, which empties it. The FileStream owners close what is open on every early return.
const char* copyFile(const char* from, const char* to) {
    if (!from || !to) return String_Null_Filename_Mess_EN_PRIVATE;
    std::string sourceName = normalisedPath(from);
    std::string targetName = normalisedPath(to);

    FILE* opened = nullptr;
    if (const char* failure = openFile(sourceName.c_str(), SReadBinary, &opened, false))
        return openFailureOn(failure, sourceName);
    FileStream source(opened);
    // Emptying the destination would destroy the source itself.
    if (sameFile(source.get(), targetName))
        return sys_full_error_mess(String_Copy_Same_File_Mess_EN_PRIVATE, targetName.c_str());
    if (const char* failure = openFile(targetName.c_str(), SWriteBinary, &opened, false))
        return openFailureOn(failure, targetName);
    // The same variable can serve both opens because the source stream already belongs to its own
    // owner.
    FileStream target(opened);

    if (const char* failure =
            sys_unix_copy_stream(source.get(), sourceName.c_str(), target.get(), targetName.c_str()))
        return failure;
    // Buffered bytes reach the file only now: a full device shows here.
    if (sys_unix_fclose(target.release()) != 0)
        return sys_error_with_path(errno, String_Copy_File_Failed_Mess_EN_PRIVATE, targetName.c_str());
    return nullptr;
}

}  // namespace UserFileSteps
