// Links, recursive deletion, tests, sizes, unique names and parent
// directories.
#include "general/FileOperations.h"

#include "general/GeneralMessages.h"
#include "general/PathNames.h"
#include "general/RetryingCalls.h"
#include "general/SystemErrors.h"
#include "general/UserFileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Bytes one read and one write of a stream copy move.
constexpr std::size_t CopyBlockSize = 64 * 1024;

// Takes the error number as a value, so that a caller can save errno before clean-up calls
// overwrite it.
const char* failureOn(int error, const char* fallback, const std::string& path) {
    return sys_error_with_path(error, fallback, path.c_str());
}

bool statPath(const char* path, struct stat& info) {
    return path && sys_unix_stat(normalisedPath(path).c_str(), &info) == 0;
}

// Shared by hard and symbolic links, which differ only in the system call and the fallback text. A
// symbolic link stores the normalised target text, and a relative one is resolved from the link's
// own directory.
const char* createLink(int (*makeLink)(const char*, const char*), const char* fallback, const char* target,
                       const char* link) {
    if (!target) return String_Null_Filename_Mess_EN_PRIVATE;
    if (!link) return String_Null_Linkname_Mess_EN_PRIVATE;
    std::string targetName = normalisedPath(target);
    std::string linkName = normalisedPath(link);
    if (retryInterrupted([&] { return makeLink(targetName.c_str(), linkName.c_str()); }) == 0) return nullptr;
    return failureOn(errno, fallback, targetName);
}

// Declared ahead because the two functions call each other: deleteContents descends through this
// one, which empties the directory it opened through deleteContents.
const char* deleteDirectoryAt(int parent, const char* name, const std::string& path);

// Deletes everything in the open directory `fd` (which it takes over), whose
// path is `path`. Entries are examined without following links, and the
// walk works relative to the open directory, so a link is only ever removed.
const char* deleteContents(int fd, const std::string& path) {
    DirectoryStream directory(fdopendir(fd));
    if (!directory) {
        // Closing can change errno, so it is saved first. When fdopendir fails the descriptor
        // still belongs to this function and must be closed here; on success the stream owns it.
        int error = errno;
        sys_unix_close(fd);
        return failureOn(error, String_Delete_Directory_Failed_Mess_EN_PRIVATE, path);
    }
    int at = dirfd(directory.get());
    while (struct dirent* entry = sys_unix_readdir(directory.get())) {
        const char* name = entry->d_name;
        // Following these two would make the walk re-enter the directory itself or climb to its
        // parent.
        if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
        std::string entryPath = path + separator + name;
        struct stat info;
        // Without AT_SYMLINK_NOFOLLOW a link to a directory would be reported as a directory; this
        // way it is reported as a link and goes to unlinkat below.
        if (retryInterrupted([&] { return fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW); }) != 0)
            return failureOn(errno, String_File_Access_Failed_Mess_EN_PRIVATE, entryPath);
        if (S_ISDIR(info.st_mode)) {
            // This directory stays open during the descent, so the walk holds one descriptor for
            // each level of nesting.
            if (const char* failure = deleteDirectoryAt(at, name, entryPath)) return failure;
        } else if (retryInterrupted([&] { return unlinkat(at, name, 0); }) != 0) {
            return failureOn(errno, String_Delete_File_Failed_Mess_EN_PRIVATE, entryPath);
        }
    }
    return nullptr;
}

const char* deleteDirectoryAt(int parent, const char* name, const std::string& path) {
    // The entry may have been replaced since it was examined. O_NOFOLLOW and O_DIRECTORY make the
    // open fail on a link or a plain file, so the walk cannot be led elsewhere.
    int fd = retryInterrupted([&] { return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return failureOn(errno, String_Delete_Directory_Failed_Mess_EN_PRIVATE, path);
    // The descriptor passes to deleteContents, so it is not closed here on either outcome.
    if (const char* failure = deleteContents(fd, path)) return failure;
    // rmdir semantics: the directory must be empty, so this comes after its contents were deleted.
    if (retryInterrupted([&] { return unlinkat(parent, name, AT_REMOVEDIR); }) != 0)
        return failureOn(errno, String_Delete_Directory_Failed_Mess_EN_PRIVATE, path);
    return nullptr;
}

const char* plainDirectoryMaker(const char* path) { return sys_unix_create_directory(path); }

// Atomic, so a maker can be registered while another thread is creating directories. Null selects
// plainDirectoryMaker.
std::atomic<DirectoryMaker> registeredMaker{nullptr};

}  // namespace

const char* sys_unix_create_hard_link(const char* target, const char* link, unsigned) {
    return createLink(::link, String_Create_HardLink_Failed_Mess_EN_PRIVATE, target, link);
}

const char* sys_unix_create_link(const char* target, const char* link) {
    return createLink(::symlink, String_Create_SymLink_Failed_Mess_EN_PRIVATE, target, link);
}

const char* sys_unix_dir_delete(const char* path) {
    if (!path) return String_Null_Filename_Mess_EN_PRIVATE;
    std::string name = normalisedPath(path);
    struct stat info;
    // lstat looks at the path itself. With stat, a link would pass for the directory it points to
    // and the unlink branch would not be reached.
    if (retryInterrupted([&] { return lstat(name.c_str(), &info); }) != 0)
        return failureOn(errno, String_Delete_Directory_Failed_Mess_EN_PRIVATE, name);
    if (S_ISLNK(info.st_mode)) {
        if (sys_unix_unlink(name.c_str()) == 0) return nullptr;
        return failureOn(errno, String_Delete_File_Failed_Mess_EN_PRIVATE, name);
    }
    // AT_FDCWD makes the name resolve like an ordinary path. A path to a plain file fails in the
    // open, because of O_DIRECTORY, and is not deleted.
    return deleteDirectoryAt(AT_FDCWD, name.c_str(), name);
}

bool sys_unix_file_exists(const char* path, unsigned asUser) {
    unsigned exists = 0;
    // A failed test also gives false, so false does not prove that the path is absent.
    return sys_unix_file_exists(path, asUser, exists) == nullptr && exists;
}

bool is_unix_directory(const char* path) {
    struct stat info;
    // stat follows links, so a link to a directory counts as a directory.
    return statPath(path, info) && S_ISDIR(info.st_mode);
}

bool normal_unix_file(const char* path) {
    struct stat info;
    return statPath(path, info) && S_ISREG(info.st_mode);
}

int64_t sys_unix_file_length(const char* path) {
    if (!path) return 0;
    struct stat info;
    return statPath(path, info) ? static_cast<int64_t>(info.st_size) : -1;
}

unsigned sys_unix_directory_mode(const char* modeText) {
    const unsigned fallback = 0700;
    if (!modeText) return fallback;
    while (*modeText == '0') ++modeText;
    // Nothing is left after the zeros, so "0" and "000" give 0700 and not a mode without
    // permissions.
    if (!*modeText) return fallback;
    unsigned mode = 0;
    for (; *modeText; ++modeText) {
        if (*modeText < '0' || *modeText > '7') return fallback;
        // "0755" loses its zero and then runs through 7, 61 and 493, which is octal 755.
        mode = mode * 8 + static_cast<unsigned>(*modeText - '0');
        // Checked at each digit, so a long text is refused before the value can overflow; "17777"
        // fails at its fifth digit.
        if (mode > 07777) return fallback;
    }
    return mode;
}

const char* sys_unix_copy_stream(FILE* source, const char* sourcePath, FILE* target, const char* targetPath) {
    // Bytes the target's buffer holds go first; from then on the copy writes
    // to the descriptor, going on after interruptions and short writes.
    if (fflush(target) != 0) return sys_error_with_path(errno, String_Copy_File_Failed_Mess_EN_PRIVATE, targetPath);
    std::vector<char> block(CopyBlockSize);
    for (;;) {
        // Cleared so that an EINTR left by an earlier call is not taken for the outcome of this
        // read.
        errno = 0;
        const std::size_t read = fread(block.data(), 1, block.size(), source);
        // What was read is written before the stream's state is examined, so bytes delivered ahead
        // of an error or the end are not lost.
        if (read > 0 && sys_unix_write(fileno(target), block.data(), read) < 0)
            return sys_error_with_path(errno, String_Copy_File_Failed_Mess_EN_PRIVATE, targetPath);
        // A full block says nothing about the end, so reading goes on. 150000 bytes arrive as
        // 65536, 65536 and 18928, and the short third block leads to the end test.
        if (read == block.size()) continue;
        if (feof(source)) break;
        if (ferror(source)) {
            // An interrupted read took nothing it did not give: read on.
            if (errno == EINTR) {
                // The error flag stays set until it is cleared and would make a later short read
                // look like a failure.
                clearerr(source);
                continue;
            }
            return sys_error_with_path(errno, String_Copy_File_Failed_Mess_EN_PRIVATE, sourcePath);
        }
    }
    return nullptr;
}

bool getUniqueFilename(const std::string& dir, std::string& name) {
    std::string directory = dir;
    slasher(directory);
    size_t dot = name.rfind('.');
    // "archive.tar.gz" splits into "archive.tar" and ".gz"; ".profile" is taken whole, so its
    // first alternative is ".profile_1".
    bool allBase = dot == std::string::npos || name[0] == '.';
    std::string base = allBase ? name : name.substr(0, dot);
    std::string extension = allBase ? std::string() : name.substr(dot);

    std::string candidate = name;
    int counter = 0;
    // With "report.txt" and "report_1.txt" present the result is "report_2.txt". The name is only
    // tested, not reserved, and a path that cannot be tested counts as free.
    while (sys_unix_file_exists((directory + separator + candidate).c_str()))
        candidate = base + "_" + std::to_string(++counter) + extension;
    if (counter == 0) return false;
    name = candidate;
    return true;
}

// Works on a normalised copy; the caller's path is left unchanged.
const char* createParentDirectory(std::string& path) {
    std::string name = path;
    slasher(name);
    size_t last = name.rfind('/');
    if (last == std::string::npos) return nullptr;
    // A file directly under the root, such as "/x", ends here with the failure text.
    if (last == 0) return String_Empty_parent_directory_name_Mess_EN_PRIVATE;
    std::string parent = name.substr(0, last);
    if (sys_unix_file_exists(parent.c_str())) return nullptr;

    // Loaded once, so the levels of one path are made by the same maker even if another is
    // registered meanwhile.
    DirectoryMaker maker = registeredMaker.load();
    if (!maker) maker = plainDirectoryMaker;
    // Each level from the outermost; a leading "/" starts no level of its own.
    for (size_t end = parent.find('/', 1);; end = parent.find('/', end + 1)) {
        std::string level = parent.substr(0, end);
        if (!sys_unix_file_exists(level.c_str())) {
            // Levels made before a failure are left in place.
            if (const char* failure = maker(level.c_str())) return failure;
        }
        if (end == std::string::npos) return nullptr;
    }
}

void setParentDirectoryMaker(DirectoryMaker maker) { registeredMaker.store(maker); }
