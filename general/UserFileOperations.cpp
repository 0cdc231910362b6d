// The server's body of the file operations that can act as the real user.
// The server never changes its effective user, so each runs its step as the
// process is; the flag only asks a read open for its regular-file check. The
// administration client links its own body of these six functions
// (admin/UserFileOperations.cpp) in place of this one.
#include "general/UserFileOperations.h"

#include "general/UserFileSteps.h"

const char* sys_unix_open_file(const char* path, const char* mode, FILE** out, unsigned asUser) {
    return UserFileSteps::openFile(path, mode, out, asUser != 0);
}

const char* sys_unix_delete_file(const char* path, unsigned) { return UserFileSteps::deleteFile(path); }

const char* sys_unix_rename_file(const char* from, const char* to, unsigned) {
    return UserFileSteps::renameFile(from, to);
}

const char* sys_unix_create_directory(const char* path, const char* modeText, unsigned) {
    return UserFileSteps::createDirectory(path, modeText);
}

const char* sys_unix_file_exists(const char* path, unsigned, unsigned& exists) {
    return UserFileSteps::fileExists(path, exists);
}

const char* sys_unix_copy_file(const char* from, const char* to, unsigned, unsigned) {
    return UserFileSteps::copyFile(from, to);
}
