#pragma once
// Handles of database files, streams and relational query results.
//
// DBFILE is what the token-stream and relational layers see; the server's
// TolvadProtocol::DBFILE implements it over a stdio stream or over a query.
// Bytes pass through a text encoding unless the handle was opened in a binary
// mode. The encoding is part of the file format:
//   write: 0x1A -> 0x01 0x02, 0x01 -> 0x01 0x01, 0x0A -> 0x0D 0x0A;
//   read:  0x01 0x02 -> 0x1A, 0x01 0x01 -> 0x01, 0x0D 0x0A -> 0x0A; a 0x01
//          or 0x0D followed by anything else (or by the end) stays as it is.
// So a text file written here reads back byte for byte.
//
// Failure texts are null on success, else "database error" (misuse: a null
// handle or buffer, the wrong direction, a negative count, a query handle
// where bytes are asked for) or the system's error string (interned).
#include "general/AccessModes.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace relationaldb {
class Command;
}

namespace TolvadProtocol {
class QueryResult;
}

class DBFILE {
public:
    explicit DBFILE(const std::string& fullName = std::string());
    virtual ~DBFILE();
    DBFILE(const DBFILE&) = delete;
    DBFILE& operator=(const DBFILE&) = delete;

    // Move count bytes; a failure is thrown as a const char* text, else the
    // result is null. *got / *put receives the bytes moved.
    virtual const char* read(int count, char* buffer, int* got) = 0;
    virtual const char* write(int count, const char* buffer, int* put) = 0;
    virtual bool getIsFile() const;
    // The file's directory; empty here.
    virtual std::string getFilePath() const;
    // The full path given at the open; empty for a query result.
    std::string getFullFilename() const;

    DBFILE* setEncoding(unsigned encoding);
    unsigned getEncoding() const;

protected:
    std::string fullName;
    uint32_t encoding = 0;
};

namespace TolvadProtocol {

class DBFILE : public ::DBFILE {
public:
    // Bits of the flag byte.
    enum : uint8_t {
        FlagOpen = 0x01,        // the handle has a stream or a query
        FlagRead = 0x02,        // opened for reading ("r", "rb"); query results always
        FlagBinary = 0x04,      // "rb", "wb", "ab": bytes pass unchanged
        FlagEndPending = 0x08,  // the byte just delivered was the last one
        FlagEndReached = 0x10,  // reads deliver end-of-file
        FlagClosedAtEnd = 0x20, // the stream was closed when the end was reached
        FlagKeepOpen = 0x40,    // keep the stream open at the end (for seeks)
        FlagQuery = 0x80,       // query result
    };

    // A file handle over `stream` (owned; may be null). The flags come from
    // the mode text, compared as text.
    DBFILE(const char* mode, FILE* stream, const std::string& fullName);
    // A query handle: the query of `command` (which the query takes over),
    // handle number nextQueryHandle.
    explicit DBFILE(relationaldb::Command* command);
    // Closes a stream still held (db_fclose is the ordinary way) and
    // destroys the query.
    ~DBFILE() override;

    const char* read(int count, char* buffer, int* got) override;
    const char* write(int count, const char* buffer, int* put) override;
    bool getIsFile() const override;
    std::string getFilePath() const override;

    // The stream's descriptor (-1 without a stream) or the query handle.
    int32_t getHandle() const;

    uint8_t getFlags() const { return flags; }
    void setFlags(uint8_t bits) { flags |= bits; }
    void clearFlags(uint8_t bits) { flags &= static_cast<uint8_t>(~bits); }

    FILE* getStream() const { return stream; }
    // The query of a query handle, else null.
    QueryResult* getQuery() const { return query.get(); }

    // The stdio buffer of a reading stream: more than one block, so a
    // block is one read of the file.
    static constexpr std::size_t ReadBufferSize = 16 * 1024;

    // Query handles count up from the lowest 32-bit value, so they are
    // negative and never equal a descriptor; after -1 they start again at
    // the lowest value. Process-wide.
    static int32_t nextQueryHandle;
    // Puts the counter back to its start. For tests.
    static void resetQueryHandles();

private:
    friend const char* db_fgetchar(DBFILE*, int*);
    friend const char* db_fputchar(DBFILE*, int);
    friend const char* db_fread(DBFILE*, int, char*, int*);
    friend const char* db_fseek(DBFILE*, int64_t);
    friend const char* db_ftell(DBFILE*, int64_t*);
    friend const char* db_fclose(DBFILE*);

    // Closes the stream at the end of a read unless FlagKeepOpen is set;
    // the close failure text or null.
    const char* closeAtEnd();
    // Remembers where the stream stands for the content offset `position`,
    // so that a later seek back there needs no reading.
    void rememberPlace();
    // Moves the stream to the content offset; false when that fails.
    bool seekContent(int64_t offset);
    // db_fread's work: up to count content bytes after *got, read in bulk
    // and decoded in memory.
    const char* readContent(int count, char* buffer, int* got);
    // Up to `wanted` bytes of the stream, fewer only at the end or on a
    // failure (ferror tells); interrupted reads are repeated.
    std::size_t readRaw(char* into, std::size_t wanted);

    uint8_t flags = 0;
    FILE* stream = nullptr;
    std::unique_ptr<QueryResult> query;
    std::string filePath;
    int32_t handle = -1;
    // Content bytes delivered from the start of the file: the unit of
    // db_fread's counts, db_ftell and db_fseek.
    int64_t position = 0;
    // Recent content offsets of a text handle with the stream offsets they
    // stand at (a text handle delivers fewer bytes than the stream holds).
    std::map<int64_t, int64_t> places{{0, 0}};
};

// Writes one byte with the text encoding (db_fwrite of one byte).
const char* db_fputchar(DBFILE* handle, int ch);
// Reads one byte with the text decoding into *ch; -1 at the end.
const char* db_fgetchar(DBFILE* handle, int* ch);
// Writes count bytes, encoded in memory and written to the stream's
// descriptor with one call per 32 KiB of content (never through the stream's
// buffer, so an interrupted write goes on where it stopped and loses
// nothing); stops at the first failure. *put counts the bytes of the chunks
// written. Count 0 succeeds at once.
const char* db_fwrite(DBFILE* handle, int count, const char* buffer, int* put);
// Reads until count bytes are stored, the end is met or a read fails; *got
// counts the bytes stored. The bytes are read in bulk through the stream's
// buffer and decoded in memory; a pair split between two reads of the file
// decodes as one byte. The end is noticed only by a read that meets it,
// which closes the stream unless FlagKeepOpen is set.
const char* db_fread(DBFILE* handle, int count, char* buffer, int* got);
// Offsets count content bytes from the start of the file, the bytes db_fread
// delivers: a told offset or a sum of read counts is a place to seek to, in
// text and binary handles alike.
// Moves a reading handle whose stream is still open to offset; reading
// resumes there.
const char* db_fseek(DBFILE* handle, int64_t offset);
// The offset of the next byte a reading file handle delivers.
const char* db_ftell(DBFILE* handle, int64_t* offset);
// Closes the stream (or destroys the query) and deletes the handle.
const char* db_fclose(DBFILE* handle);
bool db_fisread(const DBFILE* handle);
bool db_fisquery(const DBFILE* handle);
// True for null, for a handle not opened for reading, and at the end.
bool db_feof(const DBFILE* handle);
int db_terminate();

}  // namespace TolvadProtocol

// Plain accessors of the base handle.
bool DBFILE_isFile(DBFILE* handle);            // false for null
std::string DBFILE_fullFilename(DBFILE* handle);
std::string DBFILE_filePath(DBFILE* handle);   // empty for null
// The forms the token-stream and relational layers call; a handle that is
// not a server handle gives "database error".
const char* db_fread(DBFILE* handle, int count, char* buffer, int* got);
const char* db_fwrite(DBFILE* handle, int count, const char* buffer, int* put);
const char* db_fclose(DBFILE* handle);
