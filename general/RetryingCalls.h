#pragma once
// System calls repeated while a signal interrupts them (EINTR). The server
// is single-threaded and receives SIGCHLD from its children, so every
// blocking call goes through these. Where noted, each retry writes a trace
// line at level LogLineTrace (general/LogHook.h).
//
// Paths are passed to the system as given (no normalisation here).
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// Calls `call` again for as long as it returns -1 with errno EINTR; for the
// other system calls of this interface that block.
template <class Call>
auto retryInterrupted(Call call) {
    auto result = call();
    while (result == -1 && errno == EINTR) result = call();
    return result;
}

// Results as the system call gives them: 0 or -1, a descriptor or -1, a
// stream or null; errno tells the failure.
int sys_unix_rmdir(const char* path);
int sys_unix_mkdir(const char* path, mode_t mode);
int sys_unix_unlink(const char* path);                  // traces "sys_unix_unlink: Interrupted"
int sys_unix_rename(const char* from, const char* to);  // traces "sys_unix_rename: Interrupted"
int sys_unix_stat(const char* path, struct stat* info);  // traces "sys_unix_stat: Interrupted"
DIR* sys_unix_opendir(const char* path);
struct dirent* sys_unix_readdir(DIR* directory);  // null at the end or on failure
int sys_unix_open(const char* path, int flags);
int sys_unix_open_mode(const char* path, int flags, mode_t mode);  // traces "sys_unix_open_mode: Interrupted"
FILE* sys_unix_fopen64(const char* path, const char* mode);       // traces "sys_unix_fopen64: Interrupted"

// Closing is never repeated: the descriptor, stream or directory stream is
// released even when the call reports EINTR, and a second call could close
// something else. close treats EINTR as done.
int sys_unix_close(int fd);
int sys_unix_fclose(FILE* file);
int sys_unix_closedir(DIR* directory);

// One byte, or EOF at the end of the stream or on a failure other than an
// interruption (ferror tells which). An interrupted read is repeated for as
// long as interruptions occur, the stream's error flag cleared first; every
// tenth retry in a row writes
// "dbg sys_unix_fgetc: {<path of the stream>} Interrupted <n> - setting errno to 0."
// at LogLineAlways.
int sys_unix_fgetc(FILE* file);
// Writes the low byte of ch; the byte, or -1. Never repeated, not even
// after an interruption: a stdio write that failed may have dropped or kept
// bytes of its buffer, so a repeat could lose or double them and report
// success. Writes that must survive interruptions use sys_unix_write.
int sys_unix_fputc(int ch, FILE* file);
// Writes the whole text with one stdio call, never repeated (as above); its
// length, or -1.
int sys_unix_fputs(const char* text, FILE* file);
// fwrite, not repeated: the items written.
size_t sys_unix_fwrite(const void* buffer, size_t size, size_t count, FILE* file);
// Writes all len bytes, repeating after interruptions and short writes
// (traces "sys_unix_write: Interrupted"); len, or the negative result of the
// first failure that is not an interruption.
ssize_t sys_unix_write(int fd, const void* buffer, size_t len);
// Moves to `offset` from the start of the stream; 0 or -1. Not repeated.
int sys_fseek(FILE* file, int64_t offset);

// Scope owners that close through the wrappers above.
struct StreamCloser {
    void operator()(FILE* file) const { sys_unix_fclose(file); }
};
using FileStream = std::unique_ptr<FILE, StreamCloser>;
struct DirectoryCloser {
    void operator()(DIR* directory) const { sys_unix_closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

// Null stream: "null file handle"; a failing close: the system's error
// string, or "close file failed" when there is none; else null.
const char* sys_unix_close_file(FILE* file);
