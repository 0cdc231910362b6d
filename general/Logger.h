#pragma once
// The program log: one process-wide logger that every part of the program
// writes its diagnostics to, with a numeric level per entry.
//
// The level word given to start and setLevel is a level in its low byte with
// flag bits above it. An entry is written when its level is LogAlways or at
// most the current level. The log writes to its file, or to standard error
// while none is open. Started on a directory, it names a dated file with a
// sequence number ("<dir>/TOLVA_YYYYMMDD_NN.log") and continues in the day's
// next free number once the file has taken more than the weighted line limit.
// When a log4cxx XML configuration was loaded (loggerXConfigured) and the
// product's log4cxx logger has a level of its own other than OFF, every entry
// is also forwarded to that logger.
//
// Each entry (header, text, line end, the line count and a continuation into
// a new file) is written under the log's own lock, so entries written from
// several threads never interleave; the lock is recursive, so an operation
// may write further entries while it holds it (setLevel's lines, the
// continuation).
//
// start and the common writer live in general/LoggerCore.cpp, apart from the
// rest of the log, so that a program can link its own body of them: the
// administration client's (admin/LoggerCore.cpp) opens the named file as the
// real user, never counts or continues it, and forwards nothing to log4cxx.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Debug {

class ILogger {
public:
    virtual ~ILogger();
    // An entry with its header and no line end.
    virtual void write(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    // Text only, continuing the current line.
    virtual void writeContinued(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    // An entry with its header and a line end.
    virtual void writeLn(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
    // Applies the level word and opens the log on path (a directory or a
    // file); null, or the failure text of opening the file.
    virtual const char* start(const char* path, unsigned levelWord) = 0;
    // Closes the log file; entries go to standard error from then on.
    virtual void stop() = 0;
    virtual void setLevel(unsigned levelWord) = 0;
    virtual unsigned getLevel() const = 0;
};

class Logger : public ILogger {
public:
    // Entry level that is written whatever the level; as a level word it
    // sets level 1 and leaves the flags alone.
    static constexpr unsigned LogAlways = 0xffffffffu;
    static constexpr unsigned LogMinimal = 1;
    static constexpr unsigned LogProcs = 2;  // the connection table
    static constexpr unsigned LogMask = 0xff;  // level bits of a level word
    // Flags of the level word.
    static constexpr unsigned LogHistory = 0x100;          // trace operations on history files
    static constexpr unsigned LogAllOps = 0x200;           // trace operations on all files
    static constexpr unsigned LogCheckCorruption = 0x400;  // check data files after copy, rename, close
    static constexpr unsigned LogCheckEmptyFiles = 0x800;  // ... and report empty ones
    // Weighted lines after which a dated log file is continued in a new one.
    static constexpr int32_t MaxLinecount = 2000000;

    // Set by the log set-up while a log4cxx XML configuration is loaded;
    // enables the product's log4cxx logger (Debug::getLogger).
    static std::atomic<bool> loggerXConfigured;

    // The process's one logger, made on first use. It is never destroyed, so
    // that code running at exit (other static destructors, threads still
    // ending) can still write to it; its file stays open until the process
    // ends.
    static Logger& getLogger();

    // Level 0, no file, no directory, line counting off. Tests make their own.
    Logger();
    // Closes the log file without an entry.
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void write(unsigned level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void writeContinued(unsigned level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void writeLn(unsigned level, const char* format, ...) override __attribute__((format(printf, 3, 4)));

    // Runs setLevel(levelWord) and closes an open file. A null path ends
    // there. An existing directory is remembered and a new dated file in it
    // is opened for appending (the day's next unused sequence number); any
    // other path is opened for appending as it is and never continued. The
    // result is null or the open's failure text (interned: release it with
    // Str_Delete_Ex); the log then writes to standard error.
    const char* start(const char* path, unsigned levelWord) override;
    // Writes "Logging stopped" at LogAlways and closes the open file.
    void stop() override;
    // Keeps the word; LogAlways sets level 1 and leaves the flags, any other
    // word sets the level from its low byte and the flags from the rest. Then
    // writes "Logging level set to %d" at level 1, and a line for each file
    // tracing flag that is set.
    void setLevel(unsigned levelWord) override;
    unsigned getLevel() const override;

    // The common writer behind write, writeContinued and writeLn: the header
    // when `header` is set, the formatted text, and a line end when `lineEnd`
    // is set, to the file when the level passes, and forwarded to log4cxx
    // when that is enabled.
    void write(bool lineEnd, bool header, unsigned level, const char* format, va_list arguments);

    // The title, then one line "    <name>: <value>" per entry in key order,
    // all at `level` and kept together.
    void writeValues(unsigned level, const std::string& title, const std::map<std::string, std::string>& values);

    // Traces an operation on a file at LogAlways: with LogHistory set, only
    // operations on history files (base name beginning "hi" or "h1"); else,
    // with LogAllOps set, every operation. `operation` is a short tag.
    void logFileops(const char* path, const char* operation);

    // With LogCheckCorruption set, checks that the data file at path (or its
    // "n" or "c" copy) begins with known data or holds only text, and logs
    // what it found. `operation` names what was just done ("copy", "rename",
    // "close"); null shows as "unknown".
    void checkFileContents(const char* path, const char* operation);

    // The flag bits of the level word (its low byte cleared).
    unsigned getFlags() const;
    // Name of the current dated log file; empty before any.
    std::string getFileName() const;

    // Weighted lines after which a dated file is continued (MaxLinecount
    // unless changed). For tests.
    void setMaxLinecount(int32_t lines);

    // Back to the state of construction: the file is closed without an
    // entry, the sequence starts again and the line limit is MaxLinecount.
    // For tests.
    void reset();

private:
    struct FileCloser {
        void operator()(FILE* stream) const;
    };

    // "<local %x %X of the server clock> (PID <pid>): ", the head of an entry.
    static std::string entryHeader();
    // The next unused dated file name in `directory`, counting `sequence` up.
    std::string nextDatedFileName();
    // Writes one entry to the file (or standard error) and counts it.
    void writeEntry(bool lineEnd, bool header, const char* format, const std::string& text);
    // Opens the day's next file in the same directory and notes where the
    // log came from.
    void continueInNextFile();

    mutable std::recursive_mutex lock;
    std::atomic<uint32_t> level{0};
    std::unique_ptr<FILE, FileCloser> file;
    std::string directory;
    int32_t lineCount = -1;  // weighted lines of the current dated file; -1: not counted
    uint32_t levelWord = 0;
    uint32_t flags = 0;
    std::string fileName;
    int32_t sequence = 0;  // last sequence number tried; only grows
    int32_t maxLinecount = MaxLinecount;
    bool continuing = false;  // a continuation is under way
};

// 0 unless loggerXConfigured is set and the product's log4cxx logger has a
// level of its own; then log4cxx's number for that level (10000 for DEBUG).
int getLogLevel();

}  // namespace Debug
