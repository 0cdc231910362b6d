// The growable byte buffer and the formatting helpers.
#include "general/Buffer.h"

#include "general/CharClasses.h"
#include "general/InternedStrings.h"
#include "general/StringFunctions.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Room beyond the capacity in every allocation, so the terminator always fits.
constexpr size_t kSpareBytes = 4;
constexpr int kNewBufCapacity = 20;
// The largest capacity that still fits an int once the spare bytes are added.
constexpr int kMaxCapacity = INT_MAX - static_cast<int>(kSpareBytes);

// Relies on byteLen never exceeding capacity; a negative difference would turn into a huge size
// here.
size_t freeRoom(const BUF* buffer) { return static_cast<size_t>(buffer->capacity - buffer->byteLen); }

// Must follow each change of byteLen. In a full buffer the zero lands at index capacity, inside
// the spare bytes.
void terminate(BUF* buffer) {
    buffer->data[buffer->byteLen] = '\0';
    buffer->makeWideBufferDirty();
}

// True when `length` more bytes fit, after calling the overflow handler once
// when they do not.
bool makeRoom(BUF* buffer, size_t length) {
    if (length <= freeRoom(buffer)) return true;
    // The handler takes an int, so a longer length is passed as INT_MAX. It returns nothing, so
    // success is judged by measuring the room again.
    if (buffer->overflow) buffer->overflow(buffer, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    return length <= freeRoom(buffer);
}

// The append rule: the whole text when it fits (after growth), else as much
// as leaves room for "...", then as many of the dots as fit.
void appendText(BUF* buffer, const char* text, size_t length) {
    if (makeRoom(buffer, length)) {
        // The data pointer is read only after makeRoom, because growth replaces the block. For the
        // same reason text must not point into this buffer.
        std::memcpy(buffer->data + buffer->byteLen, text, length);
        buffer->byteLen += static_cast<int>(length);
    } else {
        size_t room = freeRoom(buffer);
        char* end = buffer->data + buffer->byteLen;
        // With capacity 10, length 4 and a 9-byte text, room is 6: three bytes are copied, three
        // dots follow and the length becomes 10. With room 2 only ".." is written, and with room 0
        // nothing.
        if (room > 3) {
            std::memcpy(end, text, room - 3);
            std::memcpy(end + room - 3, "...", 3);
        } else {
            std::memset(end, '.', room);
        }
        buffer->byteLen = buffer->capacity;
    }
    terminate(buffer);
}

// The part of the content that BufGetString and CopyBufToBuf select: start
// and byte count (0 for an empty part).
void selectPart(const BUF* buffer, int first, int last, int flags, int& start, int& count) {
    int length = buffer->byteLen;
    start = 0;
    int end = length - 1;  // inclusive
    // BUF_WHOLE overrides the other two flags, so first and last are then ignored.
    if (!(flags & BUF_WHOLE)) {
        if (flags & BUF_FROM) {
            if (first < 0 || first >= length) {
                count = 0;
                return;
            }
            start = first;
        }
        // For a length of 10 with both flags, first 3 and last 20 give end 9 and count 7, while
        // last 2 lies before the start and gives an empty part.
        if (flags & BUF_TO) {
            if (last < start) {
                count = 0;
                return;
            }
            end = std::min(last, length - 1);
        }
    }
    // An empty buffer has end -1 and start 0, which comes to a count of 0.
    count = std::max(0, end - start + 1);
}

// The selected part as a heap text, never ending inside a UTF-8 character.
char* copyPart(const BUF* buffer, int first, int last, int flags) {
    int start = 0, count = 0;
    selectPart(buffer, first, last, flags, start, count);
    // An empty part is the shared empty string, which keeps it distinct from the null of a failed
    // allocation.
    if (count == 0) return Str_NullStr;
    char* part = Str_AllocateLen(count);
    if (part) zek_strncpy(part, buffer->data + start, static_cast<size_t>(count) + 1);
    return part;
}

void changeCase(BUF* buffer, BUF::CaseChangeType type) {
    if (!buffer || buffer->byteLen == 0) return;
    for (int i = 0; i < buffer->byteLen; ++i) {
        // Without the unsigned cast, bytes from 0x80 up could become negative where char is
        // signed, and 0xFF would look like end of input.
        int byte = static_cast<unsigned char>(buffer->data[i]);
        buffer->data[i] = static_cast<char>(type == BUF::UpperCase ? zek_towupper(byte) : zek_towlower(byte));
    }
    buffer->makeWideBufferDirty();
}

void appendFormatted(std::string& string, const char* format, va_list arguments) {
    HeapText text(StringSprlAux(format, arguments));
    // A null text means that memory ran out; the string then stays as it was.
    if (text) string += text.get();
}

}  // namespace

// ---------------------------------------------------------------- BUF members

void BUF::setByteLen(int length) { byteLen = std::clamp(length, 0, capacity); }

// Counts up to the first zero byte, so it can be less than byteLen when raw bytes were appended.
int BUF::getUnicodeLength() const { return static_cast<int>(std::strlen(data)); }

void BUF::setChar(int position, char byte) {
    // Position capacity is allowed because the spare bytes lie behind it. byteLen does not move,
    // whatever is written.
    if (position < 0 || position > capacity) return;
    data[position] = byte;
    makeWideBufferDirty();
}

void BUF::expand(int needed) {
    if (needed < 1) return;
    // Computed in long long so that large capacities cannot overflow. With capacity 20 and length
    // 18, needing 5 gives 30; needing 40 gives 30 + 40 = 70, since 30 does not exceed 58.
    long long grown = static_cast<long long>(capacity) * 3 / 2;
    if (grown <= static_cast<long long>(byteLen) + needed) grown += needed;
    // Giving up leaves the buffer unchanged; makeRoom then still finds too little room, and the
    // append is cut or, for raw bytes, dropped.
    if (grown > kMaxCapacity) return;
    char* larger = static_cast<char*>(std::malloc(static_cast<size_t>(grown) + kSpareBytes));
    if (!larger) return;
    // The extra byte carries the terminator over to the new block.
    std::memcpy(larger, data, static_cast<size_t>(byteLen) + 1);
    std::free(data);
    data = larger;
    capacity = static_cast<int>(grown);
}

// ---------------------------------------------------------------- making and freeing

BUF* MkBuf(int capacity) {
    // A negative capacity becomes 0, which still gives a valid empty buffer.
    capacity = std::clamp(capacity, 0, kMaxCapacity);
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(capacity) + kSpareBytes));
    if (!data) return nullptr;
    BUF* buffer = new (std::nothrow) BUF{capacity, nullptr, data, 0};
    if (!buffer) {
        std::free(data);
        return nullptr;
    }
    data[0] = '\0';
    return buffer;
}

BUF* NewBuf() {
    BUF* buffer = MkBuf(kNewBufCapacity);
    if (buffer) buffer->overflow = vExpandBuffer;
    return buffer;
}

void SetBufOverFlow(BUF* buffer, BUF_OVERFLOW_FN handler) { buffer->overflow = handler; }

void BufDelete(BUF* buffer) {
    if (!buffer) return;
    std::free(buffer->data);
    delete buffer;
}

char* BufSaveDelete(BUF* buffer) {
    if (!buffer) return Str_NullStr;
    // Saved first, because BufDelete frees the data that the text is read from.
    char* saved = Str_Save_Ex(nullptr, buffer->data);
    BufDelete(buffer);
    return saved;
}

void vExpandBuffer(BUF* buffer, int needed) { buffer->expand(needed); }

// ---------------------------------------------------------------- reading

int BufGetChar(const BUF* buffer, int position) {
    // A 0 result is ambiguous: it means a missing buffer, a position outside the text or a real
    // zero byte there.
    if (!buffer || position < 0 || position >= buffer->byteLen) return 0;
    return static_cast<unsigned char>(buffer->data[position]);
}

char* BufGetTempString(BUF* buffer) { return (buffer && buffer->byteLen > 0) ? buffer->data : Str_NullStr; }

char* BufConcatStr(const BUF* buffer, const char* text) {
    return Str_Cat_Ex(nullptr, buffer ? buffer->data : "", text ? text : "");
}

// ---------------------------------------------------------------- changing

char* BufEmpty(BUF* buffer) {
    // The allocation and the capacity are kept, so a reused buffer does not have to grow again.
    buffer->byteLen = 0;
    terminate(buffer);
    return buffer->data;
}

void BufDel(BUF* buffer, int count) {
    // A count above the length drops nothing at all, rather than emptying the buffer.
    if (count < 0 || buffer->byteLen < count) return;
    buffer->byteLen -= count;
    terminate(buffer);
}

void BufCat(BUF* buffer, const char* text) {
    if (text) appendText(buffer, text, std::strlen(text));
}

void BufCatChar(BUF* buffer, int byte) {
    char text[2] = {static_cast<char>(byte), '\0'};
    BufCat(buffer, text);
}

void BufCatBinary(BUF* buffer, const void* bytes, int count) {
    // The handler may have grown the buffer even when the bytes are then refused.
    if (count < 1 || !makeRoom(buffer, static_cast<size_t>(count))) return;
    std::memcpy(buffer->data + buffer->byteLen, bytes, static_cast<size_t>(count));
    buffer->byteLen += count;
    terminate(buffer);
}

void BufVSpr(BUF* buffer, const char* format, va_list arguments) {
    // HeapText owns the formatted text and frees it on return. If formatting ran out of memory the
    // text is null and BufCat appends nothing.
    HeapText text(StringSprlAux(format, arguments));
    BufCat(buffer, text.get());
}

void BufSprl(BUF* buffer, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    BufVSpr(buffer, format, arguments);
    va_end(arguments);
}

void BufSpr(BUF* buffer, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    BufVSpr(buffer, format, arguments);
    va_end(arguments);
}

void BufUpperCase(BUF* buffer) { changeCase(buffer, BUF::UpperCase); }

void BufLowerCase(BUF* buffer) { changeCase(buffer, BUF::LowerCase); }

void BufCatRange(BUF* target, const BUF* source, int first, int last) {
    int length = source->byteLen;
    if (first < 0 || first >= length || last < first) return;
    // With 10 bytes of content, first 7 and last 50 give end 9, so three bytes are appended.
    int end = std::min(last, length - 1);
    // Copied first: the source may be the target itself.
    std::string part(source->data + first, static_cast<size_t>(end - first + 1));
    appendText(target, part.data(), part.size());
}

char* BufGetString(const BUF* buffer, int first, int last, int flags) {
    char* part = copyPart(buffer, first, last, flags);
    return part ? Str_Store_Ex(nullptr, part) : nullptr;
}

void CopyBufToBuf(BUF* target, const BUF* source, int first, int last, int flags) {
    // The part is copied out before the target is emptied, so source and target may be the same
    // buffer.
    HeapText part(copyPart(source, first, last, flags));
    BufEmpty(target);
    BufCat(target, part.get());
}

// ---------------------------------------------------------------- BUFFER

BUFFER::BUFFER() : buffer_(NewBuf()) {}

BUFFER::~BUFFER() { BufDelete(buffer_); }

// buffer_ is null when NewBuf ran out of memory; callers of getBuf see that null themselves.
const char* BUFFER::c_str() const { return buffer_ ? buffer_->data : ""; }

// ---------------------------------------------------------------- formatting

// Sized by the real formatted length, so the text is never cut.
char* StringSprlAux(const char* format, va_list arguments) {
    if (!format) return Str_AllocateLen(0);
    va_list measuring;
    // Formatting uses up a va_list, so each of the two passes works on its own copy and the
    // caller's list is left unread.
    va_copy(measuring, arguments);
    // The first pass has no destination and only measures; a negative result is a formatting error
    // and yields an empty text.
    int length = zek_vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length < 0) return Str_AllocateLen(0);
    char* text = Str_AllocateLen(length);
    if (!text) return nullptr;
    va_list writing;
    va_copy(writing, arguments);
    zek_vsnprintf(text, static_cast<size_t>(length) + 1, format, writing);
    va_end(writing);
    return text;
}

char* StrSprl(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char* text = StringSprlAux(format, arguments);
    va_end(arguments);
    return text;
}

void StringSprl(std::string& string, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    appendFormatted(string, format, arguments);
    va_end(arguments);
}

void StringSprlNLS(std::string& string, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    appendFormatted(string, format, arguments);
    va_end(arguments);
}

void replaceChars(std::string& string, char byte, const char* replacement) {
    // A null replacement counts as empty, so each found byte is simply removed.
    std::string with = replacement ? replacement : "";
    // Resuming behind the inserted text keeps a replacement that contains the byte from being
    // replaced again without end. Doubling the quote in "a'b" finds it at 1 and resumes at 3.
    for (size_t at = string.find(byte); at != std::string::npos; at = string.find(byte, at + with.size())) {
        string.replace(at, 1, with);
    }
}
