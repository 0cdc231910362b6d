// System calls repeated after interruptions.
#include "general/RetryingCalls.h"

#include "general/GeneralMessages.h"
#include "general/LogHook.h"
#include "general/SystemErrors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

// Wraps POSIX and stdio calls so that a signal arriving in the middle does not surface as a
// failure where a repeat is harmless. The three helpers below differ in how they recognise an
// interruption: by -1, by a null pointer, or by EOF with the stream's error flag set. The wrappers
// pass the system call to a helper as a lambda, while closing and stdio writing go straight to the
// system once. sys_unix_write has its own loop because it must also continue after short writes.
static_assert(sizeof(off_t) == 8, "file offsets and sizes must be 64 bits");

namespace {

// retryInterrupted, writing `trace` once per retry.
template <class Call>
auto retryTraced(const char* trace, Call call) {
    // The trace is written before the repeat, so a final failure leaves the errno of the last
    // call, not one changed by logging. Two interruptions followed by success make three calls and
    // two trace lines.
    auto result = call();
    while (result == -1 && errno == EINTR) {
        logLine(LogLineTrace, "%s", trace);
        result = call();
    }
    return result;
}

// Calls a pointer-returning function again while it gives null with EINTR.
template <class Call>
auto retryNull(const char* trace, Call call) {
    // A null result need not set errno: readdir leaves it alone at the end of a directory. Without
    // this reset an old EINTR would make that end look like an interruption.
    errno = 0;
    auto result = call();
    while (!result && errno == EINTR) {
        if (trace) logLine(LogLineTrace, "%s", trace);
        // Reset after the trace, since logging may change errno too.
        errno = 0;
        result = call();
    }
    return result;
}

// Calls a stdio function again while it fails with EINTR, clearing the
// stream's error flag before each retry. `onRetry` receives the retry count.
template <class Call, class OnRetry>
int retryStream(FILE* file, Call call, OnRetry onRetry) {
    // Both tests are needed: ferror separates a failure from the plain end of the stream, and the
    // cleared errno keeps an EINTR left by earlier work from counting.
    errno = 0;
    int result = call();
    for (int retries = 1; result == EOF && ferror(file) && errno == EINTR; ++retries) {
        onRetry(retries);
        clearerr(file);
        errno = 0;
        result = call();
    }
    return result;
}

// The path of an open stream, read through its descriptor's link.
void streamPath(FILE* file, char (&path)[1024]) {
    // readlink adds no terminator, so the zero fill and the byte held back supply it; a path
    // longer than 1023 bytes is cut.
    std::memset(path, 0, sizeof path);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(file));
    if (readlink(link, path, sizeof path - 1) < 0) path[0] = '\0';
}

}  // namespace

int sys_unix_rmdir(const char* path) {
    return retryInterrupted([&] { return rmdir(path); });
}

int sys_unix_mkdir(const char* path, mode_t mode) {
    return retryInterrupted([&] { return mkdir(path, mode); });
}

int sys_unix_unlink(const char* path) {
    return retryTraced("sys_unix_unlink: Interrupted", [&] { return unlink(path); });
}

int sys_unix_rename(const char* from, const char* to) {
    return retryTraced("sys_unix_rename: Interrupted", [&] { return rename(from, to); });
}

int sys_unix_stat(const char* path, struct stat* info) {
    return retryTraced("sys_unix_stat: Interrupted", [&] { return stat(path, info); });
}

DIR* sys_unix_opendir(const char* path) {
    return retryNull(nullptr, [&] { return opendir(path); });
}

struct dirent* sys_unix_readdir(DIR* directory) {
    return retryNull(nullptr, [&] { return readdir(directory); });
}

// The flags must not contain O_CREAT, because open would then read a mode that is not passed here;
// use sys_unix_open_mode for that.
int sys_unix_open(const char* path, int flags) {
    return retryInterrupted([&] { return open(path, flags); });
}

int sys_unix_open_mode(const char* path, int flags, mode_t mode) {
    return retryTraced("sys_unix_open_mode: Interrupted", [&] { return open(path, flags, mode); });
}

FILE* sys_unix_fopen64(const char* path, const char* mode) {
    return retryNull("sys_unix_fopen64: Interrupted", [&] { return fopen(path, mode); });
}

int sys_unix_close(int fd) {
    int result = close(fd);
    return result == -1 && errno == EINTR ? 0 : result;
}

int sys_unix_fclose(FILE* file) { return fclose(file); }

int sys_unix_closedir(DIR* directory) { return closedir(directory); }

int sys_unix_fgetc(FILE* file) {
    return retryStream(file, [&] { return fgetc(file); }, [&](int retries) {
        if (retries % 10 != 0) return;
        char path[1024];
        streamPath(file, path);
        logLine(LogLineAlways, "dbg sys_unix_fgetc: {%s} Interrupted %d - setting errno to 0.", path, retries);
    });
}

int sys_unix_fputc(int ch, FILE* file) { return fputc(ch & 0xff, file); }

int sys_unix_fputs(const char* text, FILE* file) {
    if (fputs(text, file) == EOF) return -1;
    return static_cast<int>(std::strlen(text));
}

size_t sys_unix_fwrite(const void* buffer, size_t size, size_t count, FILE* file) {
    return fwrite(buffer, size, count, file);
}

ssize_t sys_unix_write(int fd, const void* buffer, size_t len) {
    // With len 10 and a first write of 4, the next call starts at byte 4 and asks for 6. A len of
    // 0 returns 0 without calling write.
    const char* bytes = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < len) {
        ssize_t written = write(fd, bytes + done, len - done);
        if (written < 0 && errno == EINTR) {
            logLine(LogLineTrace, "%s", "sys_unix_write: Interrupted");
            continue;
        }
        // A write of 0 bytes counts as a failure, as repeating it could loop forever.
        if (written <= 0) return written < 0 ? written : -1;
        done += static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(len);
}

// The cast keeps the full offset because off_t is checked to be 64 bits at the top.
int sys_fseek(FILE* file, int64_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET); }

const char* sys_unix_close_file(FILE* file) {
    if (!file) return String_Null_Filehandle_Mess_EN_PRIVATE;
    if (sys_unix_fclose(file) == 0) return nullptr;
    return sys_error_with_path(errno, String_Close_File_Failed_Mess_EN_PRIVATE, nullptr);
}
