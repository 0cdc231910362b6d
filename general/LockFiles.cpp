// Lock files: lockf on a whole file, with a bounded number of attempts.
#include "general/LockFiles.h"

#include "general/GeneralMessages.h"
#include "general/PathNames.h"
#include "general/RetryingCalls.h"
#include "general/SystemErrors.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

namespace {

// Five failed attempts cost four pauses, about four seconds with the default pause; time spent
// blocked behind another holder is not counted.
constexpr int LockAttempts = 5;
constexpr unsigned LockPauseSeconds = 1;

std::atomic<LockPause> registeredPause{nullptr};

void pauseBetweenAttempts() {
    LockPause pause = registeredPause.load();
    (pause ? pause : sys_unix_pause)(LockPauseSeconds);
}

}  // namespace

const char* sys_unix_lock_file(const char* path, int* fd) {
    if (!fd) return String_Null_Filehandle_Mess_EN_PRIVATE;
    *fd = -1;
    if (!path) return String_Null_Filename_Mess_EN_PRIVATE;
    std::string name = normalisedPath(path);

    // Without O_TRUNC an existing file keeps its contents.
    int opened = sys_unix_open_mode(name.c_str(), O_RDWR | O_CREAT, 0777);
    if (opened < 0) return sys_error_with_path(errno, String_Lock_File_Failed_Mess_EN_PRIVATE, name.c_str());
    int error = 0;
    // Length 0 from the fresh descriptor's offset 0 covers the file to any later end, so even an
    // empty file can be locked.
    for (int attempt = 1; attempt <= LockAttempts; ++attempt) {
        // Waiting for another holder is no failure: an interrupted wait
        // simply waits again.
        if (retryInterrupted([&] { return lockf(opened, F_LOCK, 0); }) == 0) {
            *fd = opened;
            return nullptr;
        }
        // Kept at once, because the pause and the close can overwrite errno before the text is
        // built.
        error = errno;
        if (attempt < LockAttempts) pauseBetweenAttempts();
    }
    sys_unix_close(opened);
    return sys_error_with_path(error, String_Lock_File_Failed_Mess_EN_PRIVATE, name.c_str());
}

const char* sys_unix_unlock_file(int fd) {
    // The lock belongs to the process, so closing any other descriptor of the same file here would
    // drop it too.
    if (sys_unix_close(fd) == 0) return nullptr;
    return sys_error_with_path(errno, String_Unlock_File_Failed_Mess_EN_PRIVATE, nullptr);
}

void sys_unix_pause(unsigned seconds) {
    struct timespec remaining = {static_cast<time_t>(seconds), 0};
    // nanosleep writes the unslept time back: one second interrupted after 0.3 continues with 0.7.
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

void setLockPause(LockPause pause) { registeredPause.store(pause); }
