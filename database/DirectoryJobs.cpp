// Directory trees copied and deleted in child processes.
#include "database/DirectoryJobs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "database/DatabaseMessages.h"
#include "database/IndexFiles.h"
#include "database/PathCheck.h"
#include "general/Assertions.h"
#include "general/FileOperations.h"
#include "general/GeneralMessages.h"
#include "general/PathNames.h"
#include "general/RetryingCalls.h"
#include "general/SystemErrors.h"
#include "general/UserFileOperations.h"

namespace TolvadProtocol {

namespace {

// Must be set through setChildStarter before the first directory copy or delete; until then
// startChild asserts and returns a failure text.
ChildStarter childStarter = nullptr;

bool passes(const char* path) { return path && validatePath(path); }

bool missing(const char* name) { return !name || !*name; }

// The block is a local variable of the caller, so a starter must not use its address after it has
// returned.
const char* startChild(Process* process, ChildJob job, DirectoryJob& block) {
    if (!childStarter) {
        zek_assert_fn("no child process starter is registered", __FILE__, __LINE__);
        return String_Database_Error_Mess_EN_PRIVATE;
    }
    return childStarter(process, job, &block);
}

// Leaves the error number that becomes the child's exit status: 0 after a
// success, never 0 after a failure.
void leaveExitStatus(const char* failure, int errorNumber) {
    // The status comes from the failure text, not from errno alone: a success gives 0 even if
    // errno holds an old value, and a failure with errno 0 gives EIO.
    errno = failure ? (errorNumber ? errorNumber : EIO) : 0;
}

// The added slash keeps siblings apart: "/d/ab" is not inside "/d/a", because "/d/ab" differs from
// "/d/a/", while "/d/a/b" is.
bool isInside(const std::string& path, const std::string& directory) {
    return path == directory || path.compare(0, directory.size() + 1, directory + "/") == 0;
}

// Copies the entries of an open source directory into the destination.
const char* copyEntries(DIR* directory, const std::string& source, const std::string& destination) {
    while (struct dirent* entry = sys_unix_readdir(directory)) {
        // Following "." would copy the directory into itself again and again, and ".." would climb
        // out of the source.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const std::string from = source + "/" + entry->d_name;
        const std::string to = destination + "/" + entry->d_name;
        struct stat info;
        // lstat does not follow symbolic links, so a link is neither a directory nor a regular
        // file below. Links, sockets and devices are skipped without a failure.
        if (lstat(from.c_str(), &info) != 0) return sys_error_with_path(errno, String_Open_File_Failed_Mess_EN_PRIVATE, from.c_str());
        const char* failure = nullptr;
        if (S_ISDIR(info.st_mode)) {
            // Each subdirectory passes the path check and the inside test again on its way down.
            failure = db_fcopy_dir_contents(from.c_str(), to.c_str());
        } else if (S_ISREG(info.st_mode)) {
            failure = sys_unix_copy_file(from.c_str(), to.c_str());
        }
        if (failure) return failure;
    }
    return nullptr;
}

}  // namespace

void setChildStarter(ChildStarter starter) { childStarter = starter; }

const char* db_fcopy_dir(const char* from, const char* to, Process* proc) {
    if (missing(from) || missing(to)) return String_Null_Directory_Name_Mess_EN_PRIVATE;
    if (!validatePath(from) || !validatePath(to)) return String_Invalid_path_Mess_EN_PRIVATE;
    DirectoryJob block{from, to};
    if (const char* failure = startChild(proc, db_ffcopy_dir_contents, block)) return failure;
    // Reached only when the starter reports no failure; cached indexes under the destination are
    // then out of date.
    db_index_set_dirty(to);
    return nullptr;
}

const char* db_fdeletedir_proc(const char* path, Process* proc) {
    if (!passes(path)) return String_Invalid_path_Mess_EN_PRIVATE;
    DirectoryJob block{path, std::string()};
    return startChild(proc, db_ffdeletedir, block);
}

void db_ffdeletedir(void* block) {
    const DirectoryJob& job = *static_cast<const DirectoryJob*>(block);
    const char* failure = sys_unix_dir_delete(job.source.c_str());
    // errno is read straight after the delete, before another call can change it.
    leaveExitStatus(failure, errno);
}

void db_ffcopy_dir_contents(void* block) {
    const DirectoryJob& job = *static_cast<const DirectoryJob*>(block);
    const char* failure = db_fcopy_dir_contents(job.source.c_str(), job.destination.c_str());
    leaveExitStatus(failure, errno);
}

const char* db_fcopy_dir_contents(const char* from, const char* to) {
    if (!passes(from) || !passes(to)) {
        // Refusals made here set errno themselves, because db_ffcopy_dir_contents turns it into
        // the child's exit status.
        errno = EINVAL;
        return String_Invalid_path_Mess_EN_PRIVATE;
    }
    if (!is_unix_directory(from)) return sys_unix_copy_file(from, to);

    const std::string source = normalisedPath(from);
    const std::string destination = normalisedPath(to);
    // The test compares text, so it needs the normalised paths. A copy into its own source would
    // keep meeting the entries it has just made.
    if (isInside(destination, source)) {
        errno = EINVAL;
        return String_Copy_Into_Itself_Mess_EN_PRIVATE;
    }
    DIR* directory = sys_unix_opendir(source.c_str());
    if (!directory) return sys_error_with_path(errno, String_Open_File_Failed_Mess_EN_PRIVATE, source.c_str());
    const char* failure = nullptr;
    // An existing destination is merged into: entries that the source lacks stay there. A failure
    // part way leaves what was already copied.
    if (!sys_unix_file_exists(destination.c_str())) failure = sys_unix_create_directory(destination.c_str());
    if (!failure) failure = copyEntries(directory, source, destination);
    // Saved because closing the directory may change errno, which the caller reads as the reason
    // for the failure.
    const int error = errno;
    sys_unix_closedir(directory);
    errno = failure ? error : 0;
    return failure;
}

}  // namespace TolvadProtocol
