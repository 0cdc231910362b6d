// The registered writer of diagnostic lines.
#include "general/LogHook.h"

#include "general/Buffer.h"
#include "general/StringFunctions.h"

#include <atomic>
#include <cstdarg>

namespace {
// Keeps one process-wide writer pointer, swapped atomically, to which logLine passes the text it
// has formatted.
std::atomic<LogLineWriter> registeredWriter{nullptr};
}

void setLogLineWriter(LogLineWriter writer) { registeredWriter.store(writer); }

void logLine(unsigned level, const char* format, ...) {
    // Loaded once, so the pointer tested is the one called even if another thread resets the
    // writer meanwhile.
    LogLineWriter writer = registeredWriter.load();
    if (!writer) return;
    va_list arguments;
    va_start(arguments, format);
    HeapText line(StringSprlAux(format, arguments));
    va_end(arguments);
    if (line) writer(level, line.get());
}
