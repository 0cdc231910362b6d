#pragma once
// Failed assertions of the program's own code. They are logged at the
// always-written level and never stop the program.

// Writes "ASSERTION FAILED, Line <line>, <sourceFile>: " followed by the
// message and a line end, or by "No information available." and a line end
// when the message is null. Until the program log is in place the entry goes
// to standard error, where the log writes before it is started.
void zek_assert_fn(const char* message, const char* sourceFile, unsigned line);
