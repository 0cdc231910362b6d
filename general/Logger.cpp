// The program log apart from starting and the common writer (those are in
// general/LoggerCore.cpp): the process's logger, levels and flags, the
// public writers, stopping, and the file tracing and data-file checks.
#include "general/Logger.h"

#include "general/AccessModes.h"
#include "general/FileOperations.h"
#include "general/InternedStrings.h"
#include "general/LogHook.h"
#include "general/ProductLogger.h"
#include "general/RetryingCalls.h"
#include "general/ServerTime.h"
#include "general/UserFileOperations.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Debug {

// Keeps the process-wide log's state and the entry points that write to it. The variadic writers
// hand their arguments to the common write, which applies the level. The open file, flags and
// counters share one recursive lock, so a method holding it can still write entries of its own. A
// static object registers the hook that brings in lines from lower units. File tracing and the
// data-file check depend on the flags set through setLevel and report what they find as ordinary
// entries.
std::atomic<bool> Logger::loggerXConfigured{false};

ILogger::~ILogger() = default;

Logger& Logger::getLogger() {
    // Initialised once, on the first call, even if several threads arrive together; code running
    // during static initialisation can therefore use the log too.
    static Logger* const logger = new Logger;
    return *logger;
}

namespace {

static_assert(LogLineAlways == Logger::LogAlways, "the diagnostic lines' always level is the log's");

// Passes the line as an argument to "%s", because it is already formatted and a percent sign in it
// must not be read as a conversion.
void writeDiagnosticLine(unsigned level, const char* line) { Logger::getLogger().writeLn(level, "%s", line); }

// The units below the log (the system interface, the cryptographic service)
// hand their lines to this hook; they reach the log from the program's start
// on, wherever the log is linked in.
struct LogHookRegistration {
    // Storing the function does not create the logger; that waits for the first line that arrives
    // through the hook.
    LogHookRegistration() { setLogLineWriter(writeDiagnosticLine); }
} logHookRegistration;

}  // namespace

Logger::Logger() = default;

std::string Logger::entryHeader() {
    char now[TimestampTextRoom];
    timestamp_str(now, ServerTime::timestamp());
    // The 32 extra bytes cover the fixed text and the process id: 9 characters around a number of
    // at most 11, plus the terminator.
    char header[TimestampTextRoom + 32];
    std::snprintf(header, sizeof header, "%s (PID %d): ", now, static_cast<int>(getpid()));
    return header;
}

Logger::~Logger() = default;

void Logger::FileCloser::operator()(FILE* stream) const { sys_unix_fclose(stream); }

void Logger::write(unsigned entryLevel, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The two flags are line end, then header. The list is only borrowed by the common writer, so
    // va_end stays here.
    write(false, true, entryLevel, format, arguments);
    va_end(arguments);
}

void Logger::writeContinued(unsigned entryLevel, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write(false, false, entryLevel, format, arguments);
    va_end(arguments);
}

void Logger::writeLn(unsigned entryLevel, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write(true, true, entryLevel, format, arguments);
    va_end(arguments);
}

void Logger::stop() {
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (!file) return;
    // Written before the file is closed, so that the entry lands in it. The line feed is part of
    // the text and the line-end flag stays false, so this entry cannot set off a continuation into
    // a new file.
    write(LogAlways, "Logging stopped\n");
    file.reset();
}

void Logger::setLevel(unsigned newLevelWord) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    // The whole word is kept because a continuation passes it to start again, which applies it
    // anew.
    levelWord = newLevelWord;
    // Split like other words, LogAlways would give level 255 and switch on every flag.
    if (newLevelWord == LogAlways) {
        level = 1;
    } else {
        // For example, 0x302 gives level 2 and flags 0x300, so both tracing lines below are
        // written.
        level = newLevelWord & LogMask;
        flags = newLevelWord & ~LogMask;
    }
    // Judged by the level just set: at level 0 this entry does not reach the log's own output.
    writeLn(1, "Logging level set to %d", static_cast<int>(level.load()));
    if (flags & LogHistory) writeLn(1, "History file transaction logging enabled");
    if (flags & LogAllOps) writeLn(1, "File transaction logging enabled");
}

// Needs no lock because the level is atomic; the flags and the file name are plain members and are
// read under it.
unsigned Logger::getLevel() const { return level; }

unsigned Logger::getFlags() const {
    std::lock_guard<std::recursive_mutex> hold(lock);
    return flags;
}

std::string Logger::getFileName() const {
    std::lock_guard<std::recursive_mutex> hold(lock);
    return fileName;
}

void Logger::setMaxLinecount(int32_t lines) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    maxLinecount = lines;
}

void Logger::reset() {
    std::lock_guard<std::recursive_mutex> hold(lock);
    file.reset();
    level = 0;
    directory.clear();
    // -1 turns line counting off, as after construction; start sets it to 0 when it opens a dated
    // file.
    lineCount = -1;
    levelWord = 0;
    flags = 0;
    fileName.clear();
    sequence = 0;
    maxLinecount = MaxLinecount;
    continuing = false;
}

void Logger::writeValues(unsigned entryLevel, const std::string& title,
                         const std::map<std::string, std::string>& values) {
    // Held over the title and all values, so that entries from other threads cannot fall between
    // them; each writeLn takes the lock again.
    std::lock_guard<std::recursive_mutex> hold(lock);
    writeLn(entryLevel, "%s", title.c_str());
    for (const auto& [name, value] : values) writeLn(entryLevel, "    %s: %s", name.c_str(), value.c_str());
}

namespace {

// The text after the last '/' or '\\'.
const char* baseName(const char* path) {
    const char* base = path;
    // A path ending in a separator gives an empty name, and one without separators is returned
    // whole.
    for (const char* at = path; *at; ++at)
        if (*at == '/' || *at == '\\') base = at + 1;
    return base;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool endsWith(const std::string& text, const char* suffix) {
    const size_t length = std::strlen(suffix);
    // The size is compared first, since the unsigned subtraction would wrap round for a text
    // shorter than the suffix.
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

bool isHistoryFile(const char* path) {
    const char* base = baseName(path);
    return startsWith(base, "hi") || startsWith(base, "h1");
}

// Files that hold no token-stream data: descriptions, pictures, texts,
// archives, and configuration outside a "/v6data/" tree.
bool notCheckedForData(const std::string& path) {
    const char* base = baseName(path.c_str());
    if (startsWith(base, "dd") || startsWith(base, "pic")) return true;
    if (endsWith(path, ".txt") || endsWith(path, ".zip")) return true;
    const size_t conf = path.find("/conf/");
    if (conf == std::string::npos) return false;
    const size_t data = path.find("/v6data/");
    // Only a "/v6data/" before the first "/conf/" keeps the file in the check:
    // "/srv/v6data/a/conf/b" is checked, "/srv/conf/b" is not.
    return data == std::string::npos || data > conf;
}

// Line ends, printable ASCII, DEL and 255: what a data file may hold.
bool dataByte(unsigned char byte) { return byte == '\n' || byte == '\r' || (byte >= 32 && byte <= 127) || byte == 255; }

}  // namespace

void Logger::logFileops(const char* path, const char* operation) {
    if (!path) return;
    if (!operation) operation = "";
    const unsigned traced = getFlags();
    // LogHistory takes precedence: with both flags set, operations on other files are not traced.
    if (traced & LogHistory) {
        if (isHistoryFile(path)) writeLn(LogAlways, "%3s history file '%s' ", operation, path);
    } else if (traced & LogAllOps) {
        writeLn(LogAlways, "%3s general file '%s' ", operation, path);
    }
}

void Logger::checkFileContents(const char* path, const char* operation) {
    const unsigned checks = getFlags();
    if (!(checks & LogCheckCorruption) || !path || is_unix_directory(path)) return;
    if (notCheckedForData(path)) return;
    if (!operation) operation = "unknown";

    // The file itself, else its new copy in a cache level, else its current copy.
    std::string name;
    // For "x" this tries "x", "xn" and "xc" in that order and takes the first that exists; later
    // messages show the name found.
    for (const char* suffix : {"", "n", "c"}) {
        std::string candidate = std::string(path) + suffix;
        if (sys_unix_file_exists(candidate.c_str())) {
            name = std::move(candidate);
            break;
        }
    }
    if (name.empty()) {
        writeLn(25, "File '%s' does not exist (%s)", path, operation);
        return;
    }
    if (sys_unix_file_length(name.c_str()) == 0) {
        if (checks & LogCheckEmptyFiles) writeLn(LogAlways, "File '%s' is empty when %s", name.c_str(), operation);
        return;
    }

    FILE* stream = nullptr;
    if (const char* failure = sys_unix_open_file(name.c_str(), SReadBinary, &stream)) {
        writeLn(LogAlways, "Cannot read file '%s' when %s - %s", name.c_str(), operation, failure);
        // Released only after the entry above has used the text.
        Str_Delete_Ex(nullptr, failure);
        return;
    }
    unsigned char head[256];
    const size_t length = std::fread(head, 1, sizeof head, stream);
    sys_unix_fclose(stream);

    // One byte longer than the marker and zero-filled, so the copy is terminated even when the
    // file has fewer than seven bytes.
    char firstSeven[8] = {};
    std::memcpy(firstSeven, head, std::min<size_t>(length, 7));
    const bool onlyData = std::all_of(head, head + length, dataByte);
    // The marker is tested before the byte check, so a marked file passes with binary content
    // after it. Without a marker, only the first 256 bytes at most are judged.
    if (std::strcmp(firstSeven, "BINDATA") == 0 || std::strcmp(firstSeven, "TXTDATA") == 0) {
        writeLn(25, "File '%s' operation '%s' is OK '%s'", name.c_str(), operation, firstSeven);
    } else if (!onlyData) {
        writeLn(LogAlways,
                "File '%s' operation '%s' does not begin with expected data or does not contain only ASCII data "
                "'%s'",
                name.c_str(), operation, firstSeven);
    } else {
        writeLn(25, "File '%s' operation '%s' all ascii '%s'", name.c_str(), operation, firstSeven);
    }
}

int getLogLevel() {
    const log4cxx::LoggerPtr logger = Debug::getLogger();
    if (!logger) return 0;
    const log4cxx::LevelPtr& own = logger->getLevel();
    // A log4cxx logger that inherits its level has none of its own, which gives 0 here.
    return own ? own->toInt() : 0;
}

}  // namespace Debug
