#pragma once
// Operating-system locks on lock files: the only coordination between a
// server and other servers or tools on the same data directory.

// Opens the file (read-write, created with 0777 before the umask) and locks
// it whole with lockf, waiting while another process holds it. A lock call
// interrupted by a signal is repeated; any other failure is followed by a
// pause of one second, at most 5 attempts in all. On success *fd holds the
// open descriptor and the result is null; the lock lasts until
// sys_unix_unlock_file(*fd). Otherwise *fd is -1 and the result is the
// system's error string (or "lock file failed") with the path. Null path:
// "null file name"; null fd: "null file handle".
const char* sys_unix_lock_file(const char* path, int* fd);
// Releases the lock by closing the descriptor; null, or the system's error
// string (or "unlock file failed").
const char* sys_unix_unlock_file(int fd);

// Sleeps the whole number of seconds; a pause cut short by a signal sleeps
// the rest.
void sys_unix_pause(unsigned seconds);

// The pause between lock attempts. Null (the reset for tests) restores
// sys_unix_pause.
using LockPause = void (*)(unsigned seconds);
void setLockPause(LockPause pause);
