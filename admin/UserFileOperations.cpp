// The administration client's body of the file operations that can act as
// the real user: with the flag set, each runs its step (general/UserFileSteps.h)
// with the effective user switched to the real user, and refuses to run when
// the switch is refused.
#include "general/UserFileOperations.h"

#include <cerrno>
#include <string>

#include "admin/RealUser.h"
#include "general/GeneralMessages.h"
#include "general/PathNames.h"
#include "general/SystemErrors.h"
#include "general/UserFileSteps.h"

namespace {

// The refused switch, with the operation's own fallback text and the path.
const char* switchRefused(const char* fallback, const char* path) {
    return sys_error_with_path(errno, fallback, normalisedPath(path).c_str());
}

}  // namespace

const char* sys_unix_open_file(const char* path, const char* mode, FILE** out, unsigned asUser) {
    if (!path) return String_Null_Filename_Mess_EN_PRIVATE;
    if (!out) return String_Null_Filehandle_Mess_EN_PRIVATE;
    RealUserScope user(asUser);
    if (user.failed()) {
        *out = nullptr;
        return switchRefused(String_Open_File_Failed_Mess_EN_PRIVATE, path);
    }
    return UserFileSteps::openFile(path, mode, out, asUser != 0);
}

const char* sys_unix_delete_file(const char* path, unsigned asUser) {
    if (!path) return String_Null_Filename_Mess_EN_PRIVATE;
    RealUserScope user(asUser);
    if (user.failed()) return switchRefused(String_Delete_File_Failed_Mess_EN_PRIVATE, path);
    return UserFileSteps::deleteFile(path);
}

const char* sys_unix_rename_file(const char* from, const char* to, unsigned asUser) {
    if (!from || !to) return String_Null_Filename_Mess_EN_PRIVATE;
    RealUserScope user(asUser);
    if (user.failed()) return switchRefused(String_Rename_File_Failed_Mess_EN_PRIVATE, from);
    return UserFileSteps::renameFile(from, to);
}

const char* sys_unix_create_directory(const char* path, const char* modeText, unsigned asUser) {
    if (!path) return String_Null_Directory_Name_Mess_EN_PRIVATE;
    RealUserScope user(asUser);
    if (user.failed()) return switchRefused(String_Create_Directory_Failed_Mess_EN_PRIVATE, path);
    return UserFileSteps::createDirectory(path, modeText);
}

const char* sys_unix_file_exists(const char* path, unsigned asUser, unsigned& exists) {
    exists = 0;
    if (!path) return nullptr;
    RealUserScope user(asUser);
    if (user.failed()) return String_File_Access_Failed_Mess_EN_PRIVATE;
    return UserFileSteps::fileExists(path, exists);
}

const char* sys_unix_copy_file(const char* from, const char* to, unsigned, unsigned asUser) {
    if (!from || !to) return String_Null_Filename_Mess_EN_PRIVATE;
    RealUserScope user(asUser);
    if (user.failed()) return switchRefused(String_Copy_File_Failed_Mess_EN_PRIVATE, to);
    return UserFileSteps::copyFile(from, to);
}
