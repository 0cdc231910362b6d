// Replacing a file whole through a temporary file and a rename.
#include "general/FileReplacement.h"

#include "general/GeneralMessages.h"
#include "general/RetryingCalls.h"
#include "general/SystemErrors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

ReplacementFault injectedFault = nullptr;

// The process's file creation mask, read without changing it (a umask call
// pair would briefly change it for every thread).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "Umask:") == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    // Used when the status file cannot be read or has no such line; a new file then gets 0644.
    return 022;
}

// The mode the new file gets: the target's, else that of a file fopen makes.
mode_t modeFor(const std::string& target) {
    struct stat info {};
    // The mask keeps the permission, set-id and sticky bits and drops the file type, which fchmod
    // does not take.
    if (sys_unix_stat(target.c_str(), &info) == 0) return info.st_mode & 07777;
    return 0666 & ~currentUmask();
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/".
std::string directoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

const char* flushDirectory(const std::string& directory) {
    // A rename changes the directory, not the file, so the directory needs an fsync of its own to
    // make the new entry durable.
    int fd = sys_unix_open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return sys_error_with_path(errno, String_Open_File_Failed_Mess_EN_PRIVATE, directory.c_str());
    int result = retryInterrupted([&] { return fsync(fd); });
    int error = errno;
    sys_unix_close(fd);
    if (result != 0) return sys_error_with_path(error, String_Flush_File_Failed_Mess_EN_PRIVATE, directory.c_str());
    return nullptr;
}

}  // namespace

const char* flushFileToDisk(const std::string& path) {
    int fd = sys_unix_open(path.c_str(), O_RDONLY);
    if (fd < 0) return sys_error_with_path(errno, String_Open_File_Failed_Mess_EN_PRIVATE, path.c_str());
    int result = retryInterrupted([&] { return fsync(fd); });
    // Saved before the close, which may overwrite errno.
    int error = errno;
    sys_unix_close(fd);
    if (result != 0) return sys_error_with_path(error, String_Flush_File_Failed_Mess_EN_PRIVATE, path.c_str());
    return nullptr;
}

const char* flushDirectoryOf(const std::string& path) { return flushDirectory(directoryOf(path)); }

void setReplacementFault(ReplacementFault fault) { injectedFault = fault; }

FileReplacement::FileReplacement(std::string target) : target_(std::move(target)) {}

FileReplacement::~FileReplacement() {
    if (syncDescriptor_ >= 0) sys_unix_close(syncDescriptor_);
    // Covers failures in open and commit as well as a replacement that was abandoned. After the
    // rename the temporary name no longer exists, so nothing is removed.
    if (!committed_ && !temporary_.empty()) sys_unix_unlink(temporary_.c_str());
}

const char* FileReplacement::open(FILE** stream) {
    *stream = nullptr;
    // Placed beside the target to stay on the same file system, since rename does not work across
    // file systems.
    std::string pattern = target_ + ".tmpXXXXXX";
    // mkstemp writes the chosen characters over the X's, so it needs a writable, terminated array.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = retryInterrupted([&] { return mkstemp(name.data()); });
    if (fd < 0) return sys_error_with_path(errno, String_Open_File_Failed_Mess_EN_PRIVATE, target_.c_str());
    // Recorded before the next steps can fail, so that the destructor removes the file.
    temporary_ = name.data();

    int error = 0;
    // mkstemp creates the file with mode 0600, whatever the target has.
    if (fchmod(fd, modeFor(target_)) != 0) error = errno;
    if (!error) {
        // The caller's fclose writes out the stdio buffer and closes fd. The fsync has to come
        // after that, so a second descriptor is kept for it.
        syncDescriptor_ = dup(fd);
        if (syncDescriptor_ < 0) error = errno;
    }
    FILE* opened = error ? nullptr : fdopen(fd, "w");
    if (!opened) {
        if (!error) error = errno;
        // Without a stream, fd still belongs to this function.
        sys_unix_close(fd);
        return sys_error_with_path(error, String_Open_File_Failed_Mess_EN_PRIVATE, temporary_.c_str());
    }
    *stream = opened;
    return nullptr;
}

const char* FileReplacement::commit() {
    // There is no descriptor before open or after an earlier commit.
    if (syncDescriptor_ < 0) return sys_error_with_path(EBADF, String_Open_File_Failed_Mess_EN_PRIVATE, target_.c_str());
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    int result = retryInterrupted([&] { return fsync(syncDescriptor_); });
    int error = errno;
    sys_unix_close(syncDescriptor_);
    syncDescriptor_ = -1;
    if (result != 0) return sys_error_with_path(error, String_Flush_File_Failed_Mess_EN_PRIVATE, temporary_.c_str());

    if (injectedFault) {
        if (const char* failure = injectedFault(temporary_.c_str(), target_.c_str())) return failure;
    }
    if (sys_unix_rename(temporary_.c_str(), target_.c_str()) != 0)
        return sys_error_with_path(errno, String_Rename_File_Failed_Mess_EN_PRIVATE, temporary_.c_str());
    // Set before the directory flush: if that flush fails, commit reports a failure although the
    // target already has the new content.
    committed_ = true;
    return flushDirectoryOf(target_);
}
