#pragma once
// The file operations that can act as the invoking (real) user. Their last
// flag asks for that; the server never changes its effective user, so here
// the flag only asks sys_unix_open_file for its regular-file check. The
// administration client links its own body of these six functions (the
// source of this unit holds nothing else), in which the flag switches the
// effective user to the real one around the system call.
//
// Each copies its path arguments and normalises the copies (slasher). Results
// are null on success, else a failure text: a catalogue text for a null
// argument, otherwise the system's error string (the named catalogue text
// when there is none), a new line and the path concerned (interned; release
// with Str_Delete_Ex).
#include <cstdio>

// fopen with the mode text; *out is the stream, or null after a failure.
// With asUser set and the mode being the shared SRead itself (not merely the
// text "r"), a path that is not a regular file is closed again and refused
// with "illegal file type" and the path. Null path: "null file name"; null
// out: "null file handle"; else fallback "open file failed".
const char* sys_unix_open_file(const char* path, const char* mode, FILE** out, unsigned asUser = 0);

// unlink. Null: "null file name"; fallback "delete file failed".
const char* sys_unix_delete_file(const char* path, unsigned asUser = 0);

// rename; a failure names the source path only. Either null: "null file name";
// fallback "Rename file failed to rename".
const char* sys_unix_rename_file(const char* from, const char* to, unsigned asUser = 0);

// mkdir with the mode of modeText (sys_unix_directory_mode: octal, default
// 0700); the umask applies. Null path: "null directory name"; fallback
// "create directory failed".
const char* sys_unix_create_directory(const char* path, const char* modeText = nullptr, unsigned asUser = 0);

// exists = 1 when stat succeeds, else 0. Null when the path exists or is
// simply missing (ENOENT); "file access failed" (without the path) for any
// other stat failure. A null path gives exists 0 and null.
const char* sys_unix_file_exists(const char* path, unsigned asUser, unsigned& exists);

// Copies the file byte by byte. The source is opened first, so a source that
// cannot be opened leaves the destination untouched; then the destination is
// created or emptied. An open failure is the open's text composed once more
// with the path that failed; a read, write or close failure is the system's
// error string with the path concerned; a destination that is the source
// itself is refused before it is emptied. A failed copy may leave a partial
// destination. Either null: "null file name". `unused` is not used.
const char* sys_unix_copy_file(const char* from, const char* to, unsigned unused = 0, unsigned asUser = 0);
