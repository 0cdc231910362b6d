/*
 * Opens a folder below the data directory one path component at a time and reads its entries. Both
 * constructors pass a descriptor to adopt, and next and status share the resulting stream; without
 * one, both return false.
 */
#include "server/DirectoryWalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "database/DataDirectory.h"
#include "general/RetryingCalls.h"

namespace TolvadProtocol {

namespace {

// O_NOFOLLOW checks just the last component of a path, so each openat gets a single name.
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int openFolderAt(int at, const char* name) {
    int fd;
    do {
        fd = ::openat(at, name, FolderFlags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

DirectoryReader::DirectoryReader(const std::string& clientName) {
    if (db_data_dir == nullptr) return;
    int fd = sys_unix_open(db_data_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Skips the leading slash: "/a/b" opens "a", then "b" inside it, while "/" leaves the data
    // directory itself open. An empty component, as in "/a//b", ends the walk with -1.
    std::string::size_type at = 1;
    while (fd >= 0 && at < clientName.size()) {
        std::string::size_type end = clientName.find('/', at);
        if (end == std::string::npos) end = clientName.size();
        const std::string component = clientName.substr(at, end - at);
        const int inner = component.empty() ? -1 : openFolderAt(fd, component.c_str());
        sys_unix_close(fd);
        fd = inner;
        at = end + 1;
    }
    adopt(fd);
}

DirectoryReader::DirectoryReader(const DirectoryReader& parent, const std::string& name) {
    if (!parent.isOpen() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return;
    adopt(openFolderAt(::dirfd(parent.directory), name.c_str()));
}

DirectoryReader::~DirectoryReader() {
    if (directory != nullptr) sys_unix_closedir(directory);
}

// Takes ownership of the descriptor: the stream closes it later, or it is closed here when
// fdopendir fails.
void DirectoryReader::adopt(int descriptor) {
    if (descriptor < 0) return;
    directory = ::fdopendir(descriptor);
    if (directory == nullptr) sys_unix_close(descriptor);
}

bool DirectoryReader::next(std::string& name) {
    if (directory == nullptr) return false;
    struct dirent* entry = sys_unix_readdir(directory);
    if (entry == nullptr) return false;
    name = entry->d_name;
    return true;
}

// A link is reported as itself, so S_ISDIR is false even for a link to a folder.
bool DirectoryReader::status(const std::string& name, struct stat& info) const {
    return directory != nullptr && ::fstatat(::dirfd(directory), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace TolvadProtocol
