#pragma once
// BUF, the growable byte buffer with a function-style interface, BUFFER, the
// scope object that owns one, and the printf-style helpers that format texts
// into new strings.
//
// A buffer either grows when an append does not fit (it has an overflow
// handler, vExpandBuffer), or cuts the append and marks the cut with "...".
// Its data is always terminated by a zero byte at the current length.
#include <cstdarg>
#include <string>

struct BUF;

// Called when an append of `needed` bytes does not fit.
typedef void (*BUF_OVERFLOW_FN)(BUF* buffer, int needed);

struct BUF {
    enum CaseChangeType { UpperCase = 0, LowerCase = 1 };

    int capacity;              // text bytes that fit; the data holds capacity + 4
    BUF_OVERFLOW_FN overflow;  // null: appends that do not fit are cut
    char* data;                // terminated at byteLen
    int byteLen;               // bytes in use, never above capacity

    char* getContent() const { return data; }
    char* getUnicodeContent() const { return data; }
    int getByteLen() const { return byteLen; }
    // Writes no terminator. Kept within 0 to capacity.
    void setByteLen(int length);
    // The length of the content as a terminated text.
    int getUnicodeLength() const;
    // Writes one byte at a position from 0 to capacity; others are ignored.
    void setChar(int position, char byte);
    // Grows the capacity so that `needed` more bytes fit (see vExpandBuffer).
    void expand(int needed);
    // Wide-character hooks, called after every change; nothing to do here.
    void ensureWideBufferClean() {}
    void makeWideBufferDirty() {}
};

// Making and freeing. Both constructors return null when out of memory.
BUF* MkBuf(int capacity);  // empty, no overflow handler: appends are cut
BUF* NewBuf();             // MkBuf(20) with the growth handler vExpandBuffer
void SetBufOverFlow(BUF* buffer, BUF_OVERFLOW_FN handler);
void BufDelete(BUF* buffer);  // null allowed
// The content as an interned string (release with Str_Delete_Ex), then
// BufDelete.
char* BufSaveDelete(BUF* buffer);

// The growth handler: capacity * 3 / 2, plus `needed` when that is still not
// larger than length + needed. A failed allocation leaves the buffer as it was.
void vExpandBuffer(BUF* buffer, int needed);

// Reading.
// The byte (0 to 255) at a position below the text length, else 0.
int BufGetChar(const BUF* buffer, int position);
// The data itself when not empty (valid until the next change), else the
// shared empty string.
char* BufGetTempString(BUF* buffer);
// A new interned string: the content followed by the text (either part may be
// missing; two empty parts give the shared empty string).
char* BufConcatStr(const BUF* buffer, const char* text);

// Changing.
char* BufEmpty(BUF* buffer);           // length 0, empty text; returns the data
void BufDel(BUF* buffer, int count);   // drops the last count bytes, if there are that many
// Appends a terminated text (null appends nothing). When it does not fit even
// after the overflow handler, as much as fits is copied and the cut is marked
// with up to three dots, so that the length equals the capacity.
void BufCat(BUF* buffer, const char* text);
void BufCatChar(BUF* buffer, int byte);  // a zero byte appends nothing
// Appends count raw bytes (count below 1: nothing). When they do not fit even
// after the overflow handler, nothing is appended: raw bytes are never cut.
void BufCatBinary(BUF* buffer, const void* bytes, int count);
// Formats the whole text, then BufCat's it. The formatted text itself is never
// cut; only the buffer's own append rule applies.
void BufVSpr(BUF* buffer, const char* format, va_list arguments);
void BufSprl(BUF* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void BufSpr(BUF* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
void BufUpperCase(BUF* buffer);  // byte by byte with zek_towupper
void BufLowerCase(BUF* buffer);  // byte by byte with zek_towlower
// Appends source bytes first to last inclusive; a last index at or beyond the
// end means up to the end; nothing when first is outside the content or last
// is below first.
void BufCatRange(BUF* target, const BUF* source, int first, int last);

// Part selection of BufGetString and CopyBufToBuf. Without BUF_FROM the part
// starts at 0; without BUF_TO it runs to the end.
enum BufPartFlags {
    BUF_WHOLE = 1,  // the whole content
    BUF_FROM = 2,   // start at `first` (outside the content: empty result)
    BUF_TO = 4,     // end at `last` inclusive (below the start: empty; at or
                    // beyond the end: up to the end)
};
// An interned string of part of the content. A part never ends inside a
// UTF-8 character (zek_strncpy).
char* BufGetString(const BUF* buffer, int first, int last, int flags);
// Empties the target, then copies part of the source into it.
void CopyBufToBuf(BUF* target, const BUF* source, int first, int last, int flags);

// The scope object owning one NewBuf() buffer.
class BUFFER {
public:
    BUFFER();
    ~BUFFER();
    BUFFER(const BUFFER&) = delete;
    BUFFER& operator=(const BUFFER&) = delete;

    BUF* getBuf() const { return buffer_; }
    const char* c_str() const;

private:
    BUF* buffer_;
};

// Formatting into new strings. The result is never cut.
// A newly allocated text (free with Str_Deallocate, or wrap it in a HeapText).
char* StringSprlAux(const char* format, va_list arguments);
char* StrSprl(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Append the formatted text to the string.
void StringSprl(std::string& string, const char* format, ...) __attribute__((format(printf, 2, 3)));
void StringSprlNLS(std::string& string, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Replaces every occurrence of the byte by the replacement text, searching on
// after each inserted replacement.
void replaceChars(std::string& string, char byte, const char* replacement);
