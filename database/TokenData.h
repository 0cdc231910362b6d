#pragma once
// One open token stream: its bytes and the state the tokenizer keeps.
//
// The bytes come from or go to a database file (DBFILE) or a string held by
// the caller. A file stream may be compressed: after the 8-byte header word
// "BINDATA " the rest is one zlib stream. Bytes move in 4096-byte chunks;
// compression deflates and inflates 4096-byte chunks.
//
// A stream keeps its first failure: from then on writes do nothing and reads
// give the end.
#include "database/DatabaseFile.h"
#include "database/PacketReader.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The most bytes one piece of a stream may take from it: a token with the
// blanks before it, the version line, a text block. The same bound as a
// string of a packet, so that whatever a client can send can be stored and
// read back. A whole stream has no bound (stored files may be larger); a
// compressed stream is inflated only as far as the reader asks, so no piece
// of it takes more memory than this bound.
constexpr std::size_t TokenPieceLimit = TolvadProtocol::ServerPacketLimits.maxArgLength;

class token_data {
public:
    static constexpr int ChunkSize = 4096;

    // The flags held above the line counter in the state word.
    enum : uint32_t {
        LineMask = 0x1ffffff,  // the line counter: 25 bits, wraps to 0
        Reading = 1u << 25,
        Compressed = 1u << 26,
        AtEnd = 1u << 27,
        TokenWaiting = 1u << 28,    // the last token's text is not yet consumed
        OpenerConsumed = 1u << 29,  // the last token ended at "<"
        EndTokenWaiting = 1u << 30, // a ">" closing an element is not yet consumed
    };

    // A stream on `file`, which it closes at finish(), or on `memory`, which
    // the caller keeps (a file passed with a string is not used).
    token_data(DBFILE* file, std::string* memory, const char* name, bool reading);
    ~token_data();
    token_data(const token_data&) = delete;
    token_data& operator=(const token_data&) = delete;

    // Writing: sets up deflation at `level` and writes "BINDATA " straight to
    // the file when `compress` is set (ignored for a string), else puts
    // "TXTDATA " into the buffer.
    void startWriting(bool compress, int level);
    // Reading: reads the 8-byte header word and sets up inflation after
    // "BINDATA ".
    void startReading();

    // 1 when written, 0 when the stream has failed or the write fails.
    int putc(int byte);
    // The next byte (0 to 255), taken or only looked at; -1 at the end or on
    // failure. Running out of bytes sets AtEnd.
    int getc();
    int peekc();

    // Ends the stream: flushes what is buffered (finishing the zlib stream),
    // closes the file. The stream's failure, else the close's result.
    const char* finish();

    // Move bytes between the stream and its file or string. Null, or the
    // failure text.
    const char* readData(int count, char* bytes, int* got);
    const char* writeData(int count, const char* bytes, int* put);

    // Keeps `text` as the failure unless one is kept already.
    void fail(const char* text);
    // A piece ran past TokenPieceLimit: the stream fails with "read failed"
    // and the log gets one line naming the stream and the piece.
    void tooLong(const char* piece);
    const char* failure() const { return failure_; }

    bool has(uint32_t flag) const { return (state & flag) != 0; }
    void set(uint32_t flag) { state |= flag; }
    void clear(uint32_t flag) { state &= ~flag; }
    int line() const { return static_cast<int>(state & LineMask); }
    void countLine() { state = (state & ~LineMask) | ((state + 1) & LineMask); }

    DBFILE* file() const { return file_; }
    bool inMemory() const { return memory_ != nullptr; }
    const std::string& name() const { return name_; }

    // Tokenizer state.
    std::string token;           // text of the last token read
    int mightHaveGotEndToken = 0;  // ">" possibly swallowed by the last text block
    int dataFormatVersion = 5;
    bool parseErrorReported = false;

private:
    int refill();        // fills the read buffer; its first byte or -1
    int refillPlain();
    int refillCompressed();
    void flushPlain();   // writes out the bytes collected for writing
    bool deflateChunk(int flush);  // deflates the collected bytes
    void damaged(const char* reason);
    const char* memoryFailure(bool writing);

    uint32_t state = 1;  // line 1, writing
    DBFILE* file_;
    std::string* memory_;
    std::string::size_type memoryPosition = 0;
    std::string name_;
    const char* failure_ = nullptr;

    // Plain bytes: read from the source (or inflated), or collected for
    // writing (and deflating).
    char buffer[ChunkSize];
    int cursor = 0;
    int count = 0;

    // Compressed bytes and the zlib state.
    unsigned char compressed[ChunkSize];
    z_stream zlib{};
    bool zlibStarted = false;
    bool zlibEnded = false;  // inflation met the end of the zlib stream
};
