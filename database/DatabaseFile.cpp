// Database file handles: the flags taken from the mode, the byte encoding of
// text handles, and closing.
#include "database/DatabaseFile.h"
#include "database/IndexFiles.h"

#include "database/DatabaseMessages.h"
#include "database/RelationalQueries.h"
#include "general/Logger.h"
#include "general/PathNames.h"
#include "general/RetryingCalls.h"
#include "general/SystemErrors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>

// ---- the base handle ----

DBFILE::DBFILE(const std::string& name) : fullName(name) {}

DBFILE::~DBFILE() = default;

bool DBFILE::getIsFile() const { return false; }

std::string DBFILE::getFilePath() const { return std::string(); }

std::string DBFILE::getFullFilename() const { return fullName; }

DBFILE* DBFILE::setEncoding(unsigned value) {
    encoding = value;
    return this;
}

unsigned DBFILE::getEncoding() const { return encoding; }

namespace TolvadProtocol {

namespace {

const char* databaseError() { return String_Database_Error_Mess_EN_PRIVATE; }

bool modeIs(const char* mode, const char* text) { return mode && std::strcmp(mode, text) == 0; }

// The directory part of a full name: normalised and cut before its last "/".
std::string directoryOf(const std::string& fullName) {
    std::string path = fullName;
    slasher(path);
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int32_t DBFILE::nextQueryHandle = INT32_MIN;

void DBFILE::resetQueryHandles() { nextQueryHandle = INT32_MIN; }

DBFILE::DBFILE(const char* mode, FILE* file, const std::string& name)
    : ::DBFILE(name), stream(file), filePath(directoryOf(name)), handle(file ? fileno(file) : -1) {
    if (stream) flags |= FlagOpen;
    if (modeIs(mode, "r") || modeIs(mode, "rb")) flags |= FlagRead;
    if (modeIs(mode, "rb") || modeIs(mode, "wb") || modeIs(mode, "ab")) flags |= FlagBinary;
    // A read of a block then comes from one buffered read of the file.
    if (stream && (flags & FlagRead)) setvbuf(stream, nullptr, _IOFBF, ReadBufferSize);
}

DBFILE::DBFILE(relationaldb::Command* command)
    : flags(FlagOpen | FlagRead | FlagQuery), query(createQuery(command)), handle(nextQueryHandle) {
    nextQueryHandle = nextQueryHandle == -1 ? INT32_MIN : nextQueryHandle + 1;
}

DBFILE::~DBFILE() {
    if (stream) sys_unix_fclose(stream);
}

const char* DBFILE::read(int count, char* buffer, int* got) {
    if (const char* failure = db_fread(this, count, buffer, got)) throw failure;
    return nullptr;
}

const char* DBFILE::write(int count, const char* buffer, int* put) {
    if (const char* failure = db_fwrite(this, count, buffer, put)) throw failure;
    return nullptr;
}

bool DBFILE::getIsFile() const { return flags & FlagOpen; }

std::string DBFILE::getFilePath() const { return filePath; }

int32_t DBFILE::getHandle() const { return handle; }

const char* DBFILE::closeAtEnd() {
    if (flags & FlagKeepOpen) return nullptr;
    flags |= FlagClosedAtEnd;
    FILE* file = stream;
    stream = nullptr;
    return sys_unix_close_file(file);
}

namespace {

// Writes the bytes to the stream's descriptor, not through the stream's
// buffer: the write goes on after interruptions and short writes, so no
// byte is lost or written twice (a stdio write that failed leaves its buffer
// in a state that cannot be repeated safely). The stream's buffer never holds
// written bytes, so the order is kept.
const char* writeAll(FILE* stream, const char* bytes, std::size_t length) {
    if (length == 0) return nullptr;
    if (sys_unix_write(fileno(stream), bytes, length) < 0) return sys_unix_err_mess();
    return nullptr;
}

// The text encoding of `count` content bytes appended to `encoded`.
void encodeText(const char* bytes, std::size_t count, std::string& encoded) {
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte == 0x1A) {
            encoded += "\x01\x02";
        } else if (byte == 0x01) {
            encoded += "\x01\x01";
        } else if (byte == 0x0A) {
            encoded += "\x0D\x0A";
        } else {
            encoded += static_cast<char>(byte);
        }
    }
}

// Content bytes encoded and written in one call.
constexpr std::size_t WriteChunk = 32 * 1024;

// The content byte a text pair stands for, or -1 when the two bytes are no
// pair.
int pairValue(int first, int second) {
    if (first == 0x01 && second == 0x02) return 0x1A;
    if (first == 0x01 && second == 0x01) return 0x01;
    if (first == 0x0D && second == 0x0A) return 0x0A;
    return -1;
}

// What reading one content byte gave.
enum class Decoded {
    Byte,      // *ch holds the byte
    LastByte,  // *ch holds the byte, and the stream ended right after it
    End,       // the stream has ended; *ch is -1
    Failed,    // a read or push-back failed (errno tells)
};

// Reads one content byte: in a text stream the pairs 0x01 0x02, 0x01 0x01
// and CR LF stand for one byte each. A read the system reports as failed is
// a failure, never the end of the file: nothing is delivered.
Decoded decodeByte(FILE* stream, bool binary, int* ch) {
    int byte = sys_unix_fgetc(stream);
    *ch = -1;
    if (byte == EOF) return ferror(stream) ? Decoded::Failed : Decoded::End;
    *ch = byte;
    if (binary || (byte != 0x01 && byte != 0x0D)) return Decoded::Byte;

    // The first byte of a possible pair: look at the next one.
    int next = sys_unix_fgetc(stream);
    if (next == EOF && ferror(stream)) {
        *ch = -1;
        return Decoded::Failed;
    }
    if (next == EOF) return Decoded::LastByte;
    const int pair = pairValue(byte, next);
    if (pair >= 0) {
        *ch = pair;
    } else if (ungetc(next, stream) == EOF) {
        return Decoded::Failed;
    }
    return Decoded::Byte;
}

// Content offsets of a text handle remembered for seeks back.
constexpr size_t kRememberedPlaces = 64;

}  // namespace

void DBFILE::rememberPlace() {
    if (!stream || (flags & FlagBinary)) return;
    off_t at = ftello(stream);
    if (at < 0) return;
    places[position] = at;
    // Keep the start and the latest places: seeks go back to recent blocks.
    if (places.size() > kRememberedPlaces) places.erase(std::next(places.begin()));
}

bool DBFILE::seekContent(int64_t offset) {
    if (flags & FlagBinary) {
        if (sys_fseek(stream, offset) != 0) return false;
        position = offset;
        return true;
    }
    // Read forward to the offset from the nearest known place before it,
    // or from where the stream stands when that is nearer.
    auto place = std::prev(places.upper_bound(offset));
    if (position <= offset && position >= place->first) {
        clearerr(stream);
    } else {
        if (sys_fseek(stream, place->second) != 0) return false;
        position = place->first;
    }
    for (int ch; position < offset; ++position) {
        Decoded read = decodeByte(stream, false, &ch);
        if (read == Decoded::Failed) {
            // Somewhere unknown: start again at the beginning.
            if (sys_fseek(stream, 0) == 0) position = 0;
            return false;
        }
        // Beyond the end: reading resumes at the end, as after a seek
        // past the end of a binary file.
        if (read != Decoded::Byte) break;
    }
    position = offset;
    return true;
}

std::size_t DBFILE::readRaw(char* into, std::size_t wanted) {
    std::size_t total = 0;
    while (total < wanted) {
        errno = 0;
        total += fread(into + total, 1, wanted - total, stream);
        if (total == wanted || feof(stream)) break;
        // An interrupted read took nothing: read on.
        if (!ferror(stream) || errno != EINTR) break;
        clearerr(stream);
    }
    return total;
}

const char* DBFILE::readContent(int count, char* buffer, int* got) {
    if (flags & FlagEndReached) return nullptr;
    if (!(flags & FlagOpen)) return nullptr;
    // Before the stream test: the stream may have been closed at the end.
    if (flags & FlagEndPending) {
        flags |= FlagEndReached;
        return nullptr;
    }
    if (!stream) return databaseError();
    const bool binary = flags & FlagBinary;
    while (*got < count) {
        // The raw bytes land where their content goes: decoding only ever
        // shortens them, so it can work in place.
        char* raw = buffer + *got;
        const std::size_t wanted = static_cast<std::size_t>(count - *got);
        const std::size_t read = readRaw(raw, wanted);
        if (read == 0) {
            if (ferror(stream)) return sys_unix_err_mess();
            flags |= FlagEndPending | FlagEndReached;
            return closeAtEnd();
        }
        if (binary) {
            *got += static_cast<int>(read);
            position += static_cast<int64_t>(read);
            continue;
        }
        std::size_t out = 0;
        for (std::size_t i = 0; i < read; ++i) {
            const unsigned char byte = static_cast<unsigned char>(raw[i]);
            if (byte != 0x01 && byte != 0x0D) {
                raw[out++] = static_cast<char>(byte);
                continue;
            }
            // The first byte of a possible pair; its second may be in the
            // next read of the file.
            const bool inBuffer = i + 1 < read;
            int next = inBuffer ? static_cast<unsigned char>(raw[i + 1]) : sys_unix_fgetc(stream);
            if (next == EOF) {
                if (ferror(stream)) {
                    *got += static_cast<int>(out);
                    position += static_cast<int64_t>(out);
                    return sys_unix_err_mess();
                }
                // The last byte of the file stands for itself; the end is
                // told by the next read.
                raw[out++] = static_cast<char>(byte);
                *got += static_cast<int>(out);
                position += static_cast<int64_t>(out);
                flags |= FlagEndPending;
                return closeAtEnd();
            }
            const int pair = pairValue(byte, next);
            if (pair < 0) {
                // Not a pair: the first byte stands for itself and the
                // second is read again on its own.
                raw[out++] = static_cast<char>(byte);
                if (!inBuffer && ungetc(next, stream) == EOF) {
                    *got += static_cast<int>(out);
                    position += static_cast<int64_t>(out);
                    return sys_unix_err_mess();
                }
                continue;
            }
            raw[out++] = static_cast<char>(pair);
            if (inBuffer) ++i;
        }
        *got += static_cast<int>(out);
        position += static_cast<int64_t>(out);
    }
    return nullptr;
}

const char* db_fputchar(DBFILE* handle, int ch) {
    const char byte = static_cast<char>(ch);
    int put = 0;
    return db_fwrite(handle, 1, &byte, &put);
}

const char* db_fgetchar(DBFILE* handle, int* ch) {
    if (!handle || !ch || !(handle->flags & DBFILE::FlagRead)) return databaseError();
    if (handle->flags & DBFILE::FlagEndReached) {
        *ch = -1;
        return nullptr;
    }
    if (!(handle->flags & DBFILE::FlagOpen)) return nullptr;
    // Before the stream test: the stream may have been closed at the end.
    if (handle->flags & DBFILE::FlagEndPending) {
        handle->flags |= DBFILE::FlagEndReached;
        *ch = -1;
        return nullptr;
    }
    if (!handle->stream) return databaseError();
    switch (decodeByte(handle->stream, handle->flags & DBFILE::FlagBinary, ch)) {
    case Decoded::Byte:
        ++handle->position;
        return nullptr;
    case Decoded::LastByte:
        // The end is reported by the next call.
        ++handle->position;
        handle->flags |= DBFILE::FlagEndPending;
        return handle->closeAtEnd();
    case Decoded::End:
        handle->flags |= DBFILE::FlagEndPending | DBFILE::FlagEndReached;
        return handle->closeAtEnd();
    case Decoded::Failed:
        break;
    }
    return sys_unix_err_mess();
}

const char* db_fwrite(DBFILE* handle, int count, const char* buffer, int* put) {
    if (put) *put = 0;
    if (!handle || !buffer || !put || count < 0 || (handle->getFlags() & DBFILE::FlagRead)) return databaseError();
    if (!(handle->getFlags() & DBFILE::FlagOpen)) return nullptr;
    FILE* stream = handle->getStream();
    if (!stream) return databaseError();
    const bool binary = handle->getFlags() & DBFILE::FlagBinary;
    std::string encoded;
    for (int at = 0; at < count;) {
        const int chunk = static_cast<int>(std::min<std::size_t>(WriteChunk, static_cast<std::size_t>(count - at)));
        const char* failure = nullptr;
        if (binary) {
            failure = writeAll(stream, buffer + at, static_cast<std::size_t>(chunk));
        } else {
            encoded.clear();
            encodeText(buffer + at, static_cast<std::size_t>(chunk), encoded);
            failure = writeAll(stream, encoded.data(), encoded.size());
        }
        if (failure) return failure;
        at += chunk;
        *put = at;
    }
    return nullptr;
}

const char* db_fread(DBFILE* handle, int count, char* buffer, int* got) {
    if (got) *got = 0;
    if (!handle || !buffer || !got || count <= 0 || !(handle->getFlags() & DBFILE::FlagRead)) return databaseError();
    if (handle->getFlags() & DBFILE::FlagQuery) return databaseError();
    const char* failure = handle->readContent(count, buffer, got);
    handle->rememberPlace();
    return failure;
}

const char* db_fseek(DBFILE* handle, int64_t offset) {
    const uint8_t needed = DBFILE::FlagOpen | DBFILE::FlagRead;
    if (!handle || (handle->flags & needed) != needed || (handle->flags & DBFILE::FlagClosedAtEnd) || !handle->stream ||
        offset < 0)
        return databaseError();
    if (!handle->seekContent(offset)) return databaseError();
    handle->clearFlags(DBFILE::FlagEndPending | DBFILE::FlagEndReached);
    return nullptr;
}

const char* db_ftell(DBFILE* handle, int64_t* offset) {
    if (!handle || !offset || !(handle->flags & DBFILE::FlagRead) || (handle->flags & DBFILE::FlagQuery))
        return databaseError();
    *offset = handle->position;
    handle->rememberPlace();
    return nullptr;
}

const char* db_fclose(DBFILE* handle) {
    std::unique_ptr<DBFILE> owned(handle);
    if (!handle || (handle->flags & DBFILE::FlagClosedAtEnd) || (handle->flags & DBFILE::FlagQuery)) return nullptr;
    FILE* stream = handle->stream;
    handle->stream = nullptr;
    const char* failure = sys_unix_close_file(stream);
    // A file written directly may be an index file the cache holds.
    if (!(handle->flags & DBFILE::FlagRead)) db_index_set_dirty(handle->getFullFilename().c_str());
    Debug::Logger::getLogger().checkFileContents(handle->getFullFilename().c_str(), "close");
    return failure;
}

bool db_fisread(const DBFILE* handle) { return handle && (handle->getFlags() & DBFILE::FlagRead); }

bool db_fisquery(const DBFILE* handle) { return handle && (handle->getFlags() & DBFILE::FlagQuery); }

bool db_feof(const DBFILE* handle) {
    if (!handle || !(handle->getFlags() & DBFILE::FlagRead)) return true;
    return handle->getFlags() & DBFILE::FlagEndReached;
}

int db_terminate() { return 0; }

}  // namespace TolvadProtocol

// ---- plain accessors ----

namespace {

TolvadProtocol::DBFILE* serverHandle(DBFILE* handle) { return dynamic_cast<TolvadProtocol::DBFILE*>(handle); }

}  // namespace

bool DBFILE_isFile(DBFILE* handle) { return handle && handle->getIsFile(); }

std::string DBFILE_fullFilename(DBFILE* handle) { return handle ? handle->getFullFilename() : std::string(); }

std::string DBFILE_filePath(DBFILE* handle) { return handle ? handle->getFilePath() : std::string(); }

const char* db_fread(DBFILE* handle, int count, char* buffer, int* got) {
    if (got) *got = 0;
    if (handle && !serverHandle(handle)) return String_Database_Error_Mess_EN_PRIVATE;
    return TolvadProtocol::db_fread(serverHandle(handle), count, buffer, got);
}

const char* db_fwrite(DBFILE* handle, int count, const char* buffer, int* put) {
    if (put) *put = 0;
    if (handle && !serverHandle(handle)) return String_Database_Error_Mess_EN_PRIVATE;
    return TolvadProtocol::db_fwrite(serverHandle(handle), count, buffer, put);
}

const char* db_fclose(DBFILE* handle) {
    if (handle && !serverHandle(handle)) {
        delete handle;
        return nullptr;
    }
    return TolvadProtocol::db_fclose(serverHandle(handle));
}
