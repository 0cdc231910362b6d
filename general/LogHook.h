#pragma once
// Where the units below the program log write their diagnostic lines. The
// program log registers its writer when it is set up; until then (and after
// setLogLineWriter(nullptr), the reset for tests) lines are dropped.
//
// The writer receives the whole formatted line without a line end and writes
// it as one entry at the given level, with the program log's own header and
// level filter.

// Level of a line that is written whatever the log level (LogAlways).
constexpr unsigned LogLineAlways = 0xffffffffu;
// Level of the system interface's interruption traces.
constexpr unsigned LogLineTrace = 20;

using LogLineWriter = void (*)(unsigned level, const char* line);

// Registers the writer; null drops lines again. Safe to call from any thread.
void setLogLineWriter(LogLineWriter writer);

// Formats the line and hands it to the registered writer, if any.
void logLine(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
