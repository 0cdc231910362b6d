// The byte layer of a token stream: plain and compressed chunks over a
// database file, or plain bytes over a string.
#include "database/TokenData.h"

#include "database/DatabaseMessages.h"
#include "general/ProductLogger.h"
#include "general/Assertions.h"
#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

// Both marks are exactly HeaderWordLength bytes, the closing blank included.
const char BinData[] = "BINDATA ";
const char TxtData[] = "TXTDATA ";
constexpr int HeaderWordLength = 8;

}  // namespace

// A string takes precedence over a file: file_ is then null, and the stream neither uses nor
// closes the file passed in.
token_data::token_data(DBFILE* file, std::string* memory, const char* name, bool reading)
    : file_(memory ? nullptr : file), memory_(memory), name_(name ? name : "") {
    if (reading) set(Reading);
}

// Cleans up only what finish() has not, which clears zlibStarted and file_ as it goes. Bytes still
// buffered are not written here, so a writer has to call finish().
token_data::~token_data() {
    if (zlibStarted) {
        if (has(Reading)) {
            inflateEnd(&zlib);
        } else {
            deflateEnd(&zlib);
        }
    }
    if (file_) db_fclose(file_);
}

void token_data::fail(const char* text) {
    // The first failure is kept, since later ones may merely follow from it. Once set, it stops
    // further buffered reading and writing.
    if (!failure_) failure_ = text;
}

void token_data::tooLong(const char* piece) {
    if (failure_) return;
    fail(String_Read_Failed_Mess_EN_PRIVATE);
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways,
                                       "Token stream '%s' refused: a %s is longer than %zu bytes",
                                       file_ ? DBFILE_fullFilename(file_).c_str() : name_.c_str(), piece,
                                       TokenPieceLimit);
}

// ---- opening ----

void token_data::startWriting(bool compress, int level) {
    if (!compress || memory_) {
        // Sent through putc, so the mark becomes the first bytes of the buffered data and needs no
        // write of its own. A string target is always written plain.
        for (const char* byte = TxtData; *byte; ++byte) putc(*byte);
        return;
    }
    if (deflateInit(&zlib, level) != Z_OK) {
        fail(String_Write_Failed_Mess_EN_PRIVATE);
        return;
    }
    zlibStarted = true;
    set(Compressed);
    // The mark bypasses both buffer and deflate: a reader must see it uncompressed to know that
    // inflating is needed.
    int put = 0;
    if (const char* failure = writeData(HeaderWordLength, BinData, &put)) {
        fail(failure);
    } else if (put < HeaderWordLength) {
        // A short write without a failure text is still a failure.
        fail(String_Database_Error_Mess_EN_PRIVATE);
    }
}

void token_data::startReading() {
    char header[HeaderWordLength];
    int got = 0;
    if (const char* failure = readData(HeaderWordLength, header, &got)) {
        fail(failure);
        return;
    }
    if (got < HeaderWordLength) {
        fail(String_Database_Error_Mess_EN_PRIVATE);
        return;
    }
    // Any other eight bytes mean plain reading. They are used up, so the first getc() gives the
    // byte after them.
    if (std::memcmp(header, BinData, HeaderWordLength) != 0) return;
    // A string has no file to inflate from.
    if (memory_ || inflateInit(&zlib) != Z_OK) {
        fail(memory_ ? String_Database_Error_Mess_EN_PRIVATE : String_Read_Failed_Mess_EN_PRIVATE);
        return;
    }
    zlibStarted = true;
    set(Compressed);
}

// ---- writing ----

int token_data::putc(int byte) {
    if (failure_) return 0;
    if (has(Compressed)) {
        // A full buffer is deflated only when another byte arrives, so the last chunk is left for
        // finish() to close the stream with. Plain mode below writes as soon as the buffer is
        // full.
        if (count == ChunkSize && !deflateChunk(Z_NO_FLUSH)) return 0;
        buffer[count++] = static_cast<char>(byte);
        return 1;
    }
    buffer[count++] = static_cast<char>(byte);
    if (count == ChunkSize) flushPlain();
    return failure_ ? 0 : 1;
}

void token_data::flushPlain() {
    int put = 0;
    if (count > 0) {
        if (const char* failure = writeData(count, buffer, &put)) {
            fail(failure);
        } else if (put < count) {
            fail(String_Database_Error_Mess_EN_PRIVATE);
        }
    }
    // Emptied after a failure as well, so `count` never stays at the buffer's end.
    count = 0;
}

// Deflates the whole buffer, writing the output in pieces of at most ChunkSize. It returns true
// only after zlib has taken all the input, so the caller may then refill the buffer from the
// start.
bool token_data::deflateChunk(int flush) {
    zlib.next_in = reinterpret_cast<Bytef*>(buffer);
    zlib.avail_in = static_cast<uInt>(count);
    count = 0;
    for (;;) {
        zlib.next_out = compressed;
        zlib.avail_out = ChunkSize;
        int result = deflate(&zlib, flush);
        // Z_BUF_ERROR is no failure here: it arises when the previous round filled the output
        // exactly and nothing was left to do. Then `have` is 0 and the loop ends.
        if (result == Z_STREAM_ERROR) {
            fail(String_Write_Failed_Mess_EN_PRIVATE);
            return false;
        }
        int have = ChunkSize - static_cast<int>(zlib.avail_out);
        int put = 0;
        if (have > 0) {
            const char* failure = writeData(have, reinterpret_cast<const char*>(compressed), &put);
            if (failure || put < have) {
                fail(failure ? failure : String_Write_Failed_Mess_EN_PRIVATE);
                return false;
            }
        }
        // Without Z_FINISH, spare output room shows that all input was consumed. With it, only
        // Z_STREAM_END shows that the end mark has been put out too.
        if (flush == Z_FINISH ? result == Z_STREAM_END : zlib.avail_out != 0) return true;
    }
}

// ---- reading ----

int token_data::getc() {
    if (cursor == count && refill() < 0) return -1;
    // The cast keeps byte 0xFF as 255, distinct from the -1 for end or failure.
    return static_cast<unsigned char>(buffer[cursor++]);
}

// May refill the buffer but does not move the cursor, so the next getc() returns the same byte.
int token_data::peekc() {
    if (cursor == count && refill() < 0) return -1;
    return static_cast<unsigned char>(buffer[cursor]);
}

// Gives 0 with at least one byte in the buffer, else -1. Cursor and count are then both 0, so the
// next getc() comes here again and is turned away by the failure or by AtEnd, without another
// read.
int token_data::refill() {
    cursor = count = 0;
    if (failure_ || has(AtEnd)) return -1;
    int result = has(Compressed) ? refillCompressed() : refillPlain();
    if (result < 0 && !failure_) set(AtEnd);
    return result;
}

int token_data::refillPlain() {
    if (const char* failure = readData(ChunkSize, buffer, &count)) {
        // A failed read may have set a count; its bytes must not be handed out.
        count = 0;
        fail(failure);
        return -1;
    }
    return count > 0 ? 0 : -1;
}

int token_data::refillCompressed() {
    for (;;) {
        // The end mark was met in an earlier round; whatever follows it in the file is ignored.
        if (zlibEnded) return -1;
        // Input left over from the previous call is used first: next_in still points into
        // `compressed`, which may be overwritten only when avail_in is 0.
        if (zlib.avail_in == 0) {
            int got = 0;
            if (const char* failure = readData(ChunkSize, reinterpret_cast<char*>(compressed), &got)) {
                fail(failure);
                return -1;
            }
            if (got == 0) {
                // Running out of file before zlib's end mark is an error, not a normal end.
                damaged("the compressed data ends before its end mark");
                return -1;
            }
            zlib.next_in = compressed;
            zlib.avail_in = static_cast<uInt>(got);
        }
        zlib.next_out = reinterpret_cast<Bytef*>(buffer);
        zlib.avail_out = ChunkSize;
        int result = inflate(&zlib, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            // Not returned at once, because this same call may have produced the last bytes. They
            // are delivered first, and the next call reports the end.
            zlibEnded = true;
        } else if (result != Z_OK && !(result == Z_BUF_ERROR && zlib.avail_in == 0)) {
            damaged(zlib.msg ? zlib.msg : zError(result));
            return -1;
        }
        count = ChunkSize - static_cast<int>(zlib.avail_out);
        // inflate can consume input without giving output, for instance while reading its header,
        // so an empty result goes round again.
        if (count > 0) return 0;
    }
}

// A compressed stream that cannot be inflated to its end is a damaged file:
// its read fails, never giving a silently shortened text.
void token_data::damaged(const char* reason) {
    if (failure_) return;
    fail(String_Read_Failed_Mess_EN_PRIVATE);
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "Damaged compressed token stream '%s': %s",
                                       DBFILE_fullFilename(file_).c_str(), reason);
}

// ---- closing ----

const char* token_data::finish() {
    if (memory_) {
        if (!has(Reading) && !failure_) flushPlain();
        return failure_;
    }
    // Reached when there never was a file or an earlier finish() has closed it.
    if (!file_) return failure_ ? failure_ : String_Close_File_Failed_Mess_EN_PRIVATE;
    if (zlibStarted) {
        if (has(Reading)) {
            inflateEnd(&zlib);
        } else {
            // Writes the remaining bytes and the end mark that refillCompressed() insists on.
            // After a failure this is skipped, but zlib's memory is still released.
            if (!failure_) deflateChunk(Z_FINISH);
            deflateEnd(&zlib);
        }
        // Keeps the destructor from ending the zlib stream a second time.
        zlibStarted = false;
    } else if (!has(Reading) && !failure_) {
        flushPlain();
    }
    const char* closed = db_fclose(file_);
    file_ = nullptr;
    // An earlier failure outranks the result of closing.
    return failure_ ? failure_ : closed;
}

// ---- the source or target ----

const char* token_data::readData(int wanted, char* bytes, int* got) {
    *got = 0;
    // Exceptions stop here and become returned texts, so callers have only one kind of failure to
    // check. A thrown C string is itself the failure text.
    try {
        if (memory_) {
            std::string::size_type left = memoryPosition < memory_->size() ? memory_->size() - memoryPosition : 0;
            // With 10 bytes left and 100 wanted, 10 are copied. At the end it is 0, which
            // refillPlain() takes as the end of the data.
            std::string::size_type n = std::min<std::string::size_type>(left, static_cast<std::string::size_type>(wanted));
            memory_->copy(bytes, n, memoryPosition);
            memoryPosition += n;
            *got = static_cast<int>(n);
            return nullptr;
        }
        // Without a source, reading succeeds with 0 bytes, whereas writing without a target is an
        // error.
        if (!file_) return nullptr;
        return file_->read(wanted, bytes, got);
    } catch (const char* failure) {
        return failure;
    } catch (const std::exception&) {
        return memoryFailure(false);
    }
}

const char* token_data::writeData(int length, const char* bytes, int* put) {
    *put = 0;
    try {
        if (memory_) {
            memory_->append(bytes, static_cast<std::string::size_type>(length));
            *put = length;
            return nullptr;
        }
        if (!file_) return String_Database_Error_Mess_EN_PRIVATE;
        return file_->write(length, bytes, put);
    } catch (const char* failure) {
        return failure;
    } catch (const std::exception&) {
        return memoryFailure(true);
    }
}

const char* token_data::memoryFailure(bool writing) {
    // The logged text tells the direction and, for a file stream, the file's name; the caller gets
    // a general message instead.
    std::string text = writing
            ? "Exception attempting to write the specified number of bytes from either DBFILE or memory buffer"
            : "Exception attempting to read the specified number of bytes from either DBFILE or memory buffer: ";
    if (file_) text += (writing ? ": " : "") + file_->getFullFilename();
    Debug::logDebugEvent(text);
    zek_assert_fn(text.c_str(), __FILE__, __LINE__);
    return Str_Save_Ex(nullptr, String_Unable_To_Read_From_Memory_Buffer_Mess_EN_PRIVATE);
}
