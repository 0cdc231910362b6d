#pragma once
// Failed assertions of the program's own code. They are logged at the
// always-written level and never stop the program.

// Writes "ASSERTION FAILED, Line <line>, <sourceFile>: " followed by the
// message and a line end, or by "No information available." and a line end
// when the message is null, as one entry of the program log at LogAlways
// (standard error while the log has no file).
void zek_assert_fn(const char* message, const char* sourceFile, unsigned line);

// Diagnostic switches kept for the callers that set them; they do nothing.
inline void zek_diagnostic(const char*, bool) {}
inline void display_assert(bool) {}
