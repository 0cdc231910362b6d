// The administration client's body of starting the program log and writing
// one entry: the log is a file named by the caller, opened for appending as
// the real user, or standard error; it is never counted, continued in a new
// file, or forwarded to log4cxx.
#include "general/AccessModes.h"
#include "general/Buffer.h"
#include "general/Logger.h"
#include "general/ProductLogger.h"
#include "general/StringFunctions.h"
#include "general/UserFileOperations.h"

#include <fcntl.h>

#include <string>

namespace {

// Dotted package prefix and the client's word of its log4cxx logger.
const char* const ClientLoggerName = "org.tolva.tolvaClient";

}  // namespace

namespace Debug {

log4cxx::LoggerPtr getLogger() {
    if (!Logger::loggerXConfigured) return {};
    return log4cxx::Logger::getLogger(ClientLoggerName);
}

const char* Logger::start(const char* path, unsigned newLevelWord) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    setLevel(newLevelWord);
    file.reset();
    if (!path) return nullptr;
    FILE* opened = nullptr;
    const char* failure = sys_unix_open_file(path, SAppend, &opened, 1);
    if (opened) fcntl(fileno(opened), F_SETFD, FD_CLOEXEC);
    file.reset(opened);
    return failure;
}

void Logger::write(bool lineEnd, bool header, unsigned entryLevel, const char* format, va_list arguments) {
    if (!format) return;
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (entryLevel != LogAlways && entryLevel > level) return;
    const HeapText formatted(StringSprlAux(format, arguments));
    writeEntry(lineEnd, header, format, formatted ? formatted.get() : "");
}

void Logger::writeEntry(bool lineEnd, bool header, const char*, const std::string& text) {
    std::string entry = header ? entryHeader() : std::string();
    entry += text;
    if (lineEnd) entry += '\n';
    FILE* target = file ? file.get() : stderr;
    std::fwrite(entry.data(), 1, entry.size(), target);
    std::fflush(target);
}

}  // namespace Debug
