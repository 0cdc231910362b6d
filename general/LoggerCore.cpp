// The server's body of starting the program log and writing one entry: dated
// files continued after the line limit, and the forwarding to the product's
// log4cxx logger. The administration client links its own body of this unit
// (admin/LoggerCore.cpp) in place of this one: it defines Logger::start, the
// common Logger::write, Logger::writeEntry and Debug::getLogger; the dated
// files (nextDatedFileName, continueInNextFile) are the server's alone.
#include "general/AccessModes.h"
#include "general/Buffer.h"
#include "general/FileOperations.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/ProductLogger.h"
#include "general/ServerTime.h"
#include "general/StringFunctions.h"
#include "general/UserFileOperations.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <cstring>

namespace {

// Dotted package prefix and product word of the product's log4cxx logger.
const char* const ProductLoggerName = "org.tolva.tolva";

// The product's log4cxx logger when entries are to be forwarded to it: it
// has a level of its own, and that level is neither 0 nor OFF.
log4cxx::LoggerPtr forwardingLogger() {
    log4cxx::LoggerPtr logger = Debug::getLogger();
    if (!logger) return logger;
    const log4cxx::LevelPtr& own = logger->getLevel();
    if (!own || own->toInt() == 0 || own->toInt() == log4cxx::Level::OFF_INT) return {};
    return logger;
}

bool forwardedAtInfo(unsigned level) {
    return level == Debug::Logger::LogAlways || (level >= 1 && level <= 3);
}

void forward(const log4cxx::LoggerPtr& logger, bool header, unsigned level, const std::string& text) {
    std::string message;
    if (header) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "(PID %d): C/S : ", static_cast<int>(getpid()));
        message = prefix;
    }
    message += text;
    if (message.empty()) return;
    if (forwardedAtInfo(level)) {
        if (logger->isInfoEnabled()) logger->forcedLog(log4cxx::Level::getInfo(), message, LOG4CXX_LOCATION);
    } else if (logger->isDebugEnabled()) {
        logger->forcedLog(log4cxx::Level::getDebug(), message, LOG4CXX_LOCATION);
    }
}

}  // namespace

namespace Debug {

log4cxx::LoggerPtr getLogger() {
    if (!Logger::loggerXConfigured) return {};
    return log4cxx::Logger::getLogger(ProductLoggerName);
}

const char* Logger::start(const char* path, unsigned newLevelWord) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    setLevel(newLevelWord);
    file.reset();
    if (!path) return nullptr;

    std::string target;
    if (is_unix_directory(path)) {
        directory = path;
        lineCount = 0;
        target = nextDatedFileName();
        fileName = target;
    } else {
        // A log on a file the caller named is never continued, even after a
        // dated log in a directory.
        target = path;
        lineCount = -1;
    }
    FILE* opened = nullptr;
    const char* failure = sys_unix_open_file(target.c_str(), SAppend, &opened);
    // Child processes (the archive programs) must not inherit the log file.
    if (opened) fcntl(fileno(opened), F_SETFD, FD_CLOEXEC);
    file.reset(opened);
    return failure;
}

std::string Logger::nextDatedFileName() {
    const time_t now = ServerTime::timestamp();
    tm local{};
    localtime_r(&now, &local);
    std::string name;
    do {
        ++sequence;
        char base[64];
        std::snprintf(base, sizeof base, "%cTOLVA_%04d%02d%02d_%02d.log", '/', local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, sequence);
        // The directory is taken as it is: a "%" in it is no format.
        name = directory + base;
    } while (sys_unix_file_exists(name.c_str()) && sequence < INT32_MAX);
    return name;
}

void Logger::write(bool lineEnd, bool header, unsigned entryLevel, const char* format, va_list arguments) {
    if (!format) return;
    std::lock_guard<std::recursive_mutex> hold(lock);
    const bool toFile = entryLevel == LogAlways || entryLevel <= level;
    const log4cxx::LoggerPtr forwardTo = forwardingLogger();
    if (!toFile && !forwardTo) return;

    const HeapText formatted(StringSprlAux(format, arguments));
    const std::string text = formatted ? formatted.get() : "";
    if (toFile) writeEntry(lineEnd, header, format, text);
    if (forwardTo) forward(forwardTo, header, entryLevel, text);
}

void Logger::writeEntry(bool lineEnd, bool header, const char* format, const std::string& text) {
    std::string entry = header ? entryHeader() : std::string();
    entry += text;
    if (lineEnd) entry += '\n';
    FILE* target = file ? file.get() : stderr;
    std::fwrite(entry.data(), 1, entry.size(), target);
    std::fflush(target);

    // Only a dated file counts its lines, and only a whole line (an entry
    // with its line end) ends it, so that every entry stays in one file.
    if (!file || lineCount < 0) return;
    const int64_t weighted = int64_t{lineCount} + static_cast<int64_t>(std::strlen(format) / 64) + 1;
    lineCount = static_cast<int32_t>(std::min<int64_t>(weighted, INT32_MAX));
    if (lineEnd && lineCount > maxLinecount && !continuing) continueInNextFile();
}

void Logger::continueInNextFile() {
    continuing = true;
    const std::string previous = fileName;
    const std::string sameDirectory = directory;
    lineCount = 0;
    // The lock is recursive: start and its level lines (which still go to
    // the old file) run under the lock this entry holds.
    if (const char* failure = start(sameDirectory.c_str(), levelWord)) Str_Delete_Ex(nullptr, failure);
    writeLn(LogAlways, "Continued from %s", previous.c_str());
    continuing = false;
}

}  // namespace Debug
