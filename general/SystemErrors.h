#pragma once
// Failure texts of the system interface. A failure that concerns a path is
// the message, a new line and the path; the message is the system's error
// string whenever the system gives one (a catalogue text otherwise).
//
// Composed texts are interned strings: the caller releases them with
// Str_Delete_Ex (which leaves catalogue texts alone).

// The interned text "%s\n%s" of message and path. A null path gives the
// message itself; a null message gives an interned copy of the path.
const char* sys_full_error_mess(const char* message, const char* path);

// The interned text "%s %s to %s" of the buffer text and the two names (each
// null taken as empty), with one trailing new line removed.
const char* sys_full_error_mess(const char* buffer, const char* first, const char* second);

// Interned copy of the system's error string for the current errno.
const char* sys_unix_err_mess();

// The failure text for the error number `error` on `path`: the system's error
// string, or `fallback` when error is 0, composed with the path as by
// sys_full_error_mess. With a null path: an interned copy of the system's
// string, or the fallback itself.
const char* sys_error_with_path(int error, const char* fallback, const char* path);
