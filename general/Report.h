#pragma once
// Report lines, exit statuses, fatal signals and the exit-time destructor list.
// A report line is "-%c- %s: " (severity letter, program name), the text and a
// new line, written to the error log file when one is set, else to standard
// error. Severities 4, 5 and 9 end the process.
#include "general/DestructorList.h"

#include <cstdarg>

enum SEVERITY : int {
    SEV_SUCCESS = 0,   // S
    SEV_INFO = 1,      // I
    SEV_WARNING = 2,   // W
    SEV_ERROR = 3,     // E
    SEV_FATAL = 4,     // F: exit status 2
    SEV_INTERNAL = 5,  // F: text replaced, exit status 3
    SEV_ALERT = 6,     // A
    SEV_QUERY = 7,     // Q
    SEV_SIGNAL = 9,    // a caught fatal signal: abort
};

using ReturnCode = int;

// Program name printed in every report line; empty until Mess_Init.
extern const char* MessProgram;
// The eight severity letters, one per severity 0 to 7.
extern const char MessSevChars[8];
// Name of the error log file; null by default.
extern const char* errorLogFile;
// Core-generation flag, initially set.
extern bool GenCore;

// Stores the program name and installs the signal handling.
void Mess_Init(const char* programName);

// Writes one report line with the printf arguments that follow; `context` is
// not used. Returns only for severities that return.
void Mess_ReportNLS(void* context, int severity, const char* format, const char* sourceFile, int line,
                    ...) __attribute__((format(printf, 3, 6)));

// The same with a prepared argument list and an optional prefix, printed after
// the line's head and before the message.
void Mess_vReport(void* context, int severity, const char* format, const char* sourceFile, int line,
                  const char* prefix, va_list arguments);

// Tells whether reports go to the error log file, opening it on first use; a
// non-empty text is also written to the file and flushed.
bool errorCheckLog(const char* text);

// End the process: the connection shutdown hook, then abort() when `core`,
// else exit(status).
[[noreturn]] void Fail(ReturnCode status, bool core);
[[noreturn]] void Die(ReturnCode status, bool core);

// Connection shutdown hook called by Die; does nothing unless a program sets it.
extern void (*connection_shutdown)();

// The handler Mess_Init installs. It is async-signal-safe: it writes one
// whole line with write(2), to the error log file's descriptor when that file
// is already open, else to standard error, and never opens a file.
void SigHandle(int signal);

// Puts the report state back as it is at load: empty program name, no error
// log file (an open one is closed), no remembered open failure. For tests.
void Mess_Reset();
