// Plain string functions, and the parts of the string store that every build
// shares: the shared empty string and the heap-string helpers.
#include "general/StringFunctions.h"

#include "general/Buffer.h"
#include "general/CharClasses.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Supplies byte-oriented string helpers with two kinds of result. Functions with interned results
// build a heap block and hand it to Str_Store_Ex, or return the shared empty string; the heap
// helpers use malloc and free and leave that shared string alone. Formatting, escaping and
// command-line splitting build on the interned kind. Case folding works on single bytes, and only
// zek_strncpy looks at UTF-8 sequence lengths. The buffer-size estimate walks a format with its
// own copy of the arguments.
char nullStrStorage[1] = {'\0'};

// An interned copy of `length` bytes of `text`.
char* storeBytes(StrCtx* context, const char* text, size_t length) {
    // Empty results share one string, so no block is allocated for them; null is left to signal
    // failure.
    if (length == 0) return Str_NullStr;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return Str_Store_Ex(context, copy);
}

char* storeString(const std::string& text) { return storeBytes(nullptr, text.data(), text.size()); }

// Plain char may be signed; without the cast, bytes from 128 up would be negative and fail the
// range tests.
unsigned char byteAt(const char* text, size_t i) { return static_cast<unsigned char>(text[i]); }

// The part of a comparison from the first byte of 128 or more on: folded bytes
// decide; when the remainders fold equal, the first case difference decides,
// the smaller byte first. With `caseDecides`, any later case difference
// decides at once, the higher byte first.
int compareTail(const char* a, const char* b, bool caseDecides) {
    // Holds the first case difference until the end. After a non-ASCII byte, "a" against "A" gives
    // 1, because 97 is greater than 65, unless a later byte decides first.
    int tieBreak = 0;
    for (size_t i = 0;; ++i) {
        int ca = byteAt(a, i), cb = byteAt(b, i);
        int fa = zek_towlower(ca), fb = zek_towlower(cb);
        if (fa != fb) return fa < fb ? -1 : 1;
        if (ca != cb) {
            if (tieBreak == 0)
                tieBreak = ca < cb ? -1 : 1;
            else if (caseDecides)
                return ca > cb ? -1 : 1;
        }
        if (ca == 0) return tieBreak;
    }
}

// cistrcmp and agentStringsCompare. With `caseDecides`, two ASCII bytes that
// fold equal but differ decide at once, the higher byte (lower case) first.
int stringCompare(const char* a, const char* b, bool caseDecides) {
    // Also makes two null pointers equal; a single null sorts before any text.
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    for (size_t i = 0;; ++i) {
        int ca = byteAt(a, i), cb = byteAt(b, i);
        // The byte at i has not been judged yet, so the tail comparison starts with it rather than
        // after it.
        if (ca >= 128 || cb >= 128) return compareTail(a + i, b + i, caseDecides);
        int fa = zek_towlower(ca), fb = zek_towlower(cb);
        if (fa != fb) return fa < fb ? -1 : 1;
        // "a" against "A" gives -1 here, since 97 is greater than 65; without caseDecides the loop
        // goes on to the next byte.
        if (caseDecides && ca != cb) return ca > cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The length test keeps a lone quote from counting as both its opening and closing quote; a bare
// pair of quotes does qualify.
bool isQuotedWord(const char* word) {
    size_t length = std::strlen(word);
    return length > 1 && word[0] == '"' && word[length - 1] == '"';
}

// The length of a UTF-8 sequence from its lead byte.
size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    if ((lead & 0xFC) == 0xF8) return 5;
    // Also reached by a continuation byte, so callers must rule those out first, as zek_strncpy
    // does.
    return 6;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// vprint_buf_size's pieces of one conversion.
struct Conversion {
    bool hasWidth = false;
    bool hasPrecision = false;
    int width = 0;
    int precision = 0;
    bool is64 = false;
    bool isLong = false;

    // The larger of width and precision, compared as unsigned numbers.
    long long field() const {
        if (!hasPrecision) return width;
        return static_cast<unsigned>(width) >= static_cast<unsigned>(precision) ? width : precision;
    }
};

int readNumber(const char*& p) {
    long long n = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Stops adding digits once nine significant ones are held, so the value stays at or below
        // 999999999 and fits an int. The pointer still passes the rest: 12345678901 yields
        // 123456789 and the scan resumes after the last digit.
        if (n < 100000000) n = n * 10 + (*p - '0');
        ++p;
    }
    return static_cast<int>(n);
}

// Takes the list by reference so that the caller's position advances. The type read must match the
// length modifier, or later conversions would read the wrong arguments.
void consumeInteger(const Conversion& c, va_list& arguments) {
    if (c.is64)
        (void)va_arg(arguments, long long);
    else if (c.isLong)
        (void)va_arg(arguments, long);
    else
        (void)va_arg(arguments, int);
}

}  // namespace

// Recognised by its address: Str_Deallocate compares against it so that this static byte is never
// passed to free. The storage is writable and shared, so callers must not write through it.
char* const Str_NullStr = nullStrStorage;

// ---------------------------------------------------------------- interned results

char* Str_Cat_Ex(StrCtx* context, const char* first, const char* second) {
    // A null operand counts as absent, and the other one is saved alone.
    if (!first) return Str_Save_Ex(context, second);
    if (!second) return Str_Save_Ex(context, first);
    size_t a = std::strlen(first), b = std::strlen(second);
    if (a + b == 0) return Str_NullStr;
    char* joined = static_cast<char*>(std::malloc(a + b + 1));
    if (!joined) return nullptr;
    std::memcpy(joined, first, a);
    // The extra byte is the second text's terminator.
    std::memcpy(joined + a, second, b + 1);
    return Str_Store_Ex(context, joined);
}

// Both positions are zero-based byte offsets and last is included: "abcdef" with 1 and 3 gives
// "bcd". A last position beyond the end is clipped, so "abc" with 1 and 10 gives "bc"; an empty or
// reversed range gives the shared empty string.
char* Str_SubStr_Ex(StrCtx* context, const char* text, int first, int last) {
    if (!text || first < 0 || last < first) return Str_NullStr;
    // Reads at most last + 1 bytes, so a long text is not scanned to its end.
    size_t length = strnlen(text, static_cast<size_t>(last) + 1);
    if (length <= static_cast<size_t>(first)) return Str_NullStr;
    return storeBytes(context, text + first, length - static_cast<size_t>(first));
}

// Common part of the variadic functions below, which own the va_start and va_end pair. A null
// result means that formatting or storing gave no text.
static char* storeFormatted(StrCtx* context, const char* format, va_list arguments) {
    char* text = StringSprlAux(format, arguments);
    return text ? Str_Store_Ex(context, text) : nullptr;
}

char* Str_Spr(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char* result = storeFormatted(nullptr, format, arguments);
    va_end(arguments);
    return result;
}

char* Str_SprNLS(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char* result = storeFormatted(nullptr, format, arguments);
    va_end(arguments);
    return result;
}

char* Str_Spr_Ctx(StrCtx* context, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char* result = storeFormatted(context, format, arguments);
    va_end(arguments);
    return result;
}

char* itos(int value) { return Str_Spr("%d", value); }

char* str_justify(just justification) {
    switch (justification) {
    case JUST_LEFT: return Str_Save_Ex(nullptr, "Left");
    case JUST_CENTER: return Str_Save_Ex(nullptr, "Center");
    case JUST_RIGHT: return Str_Save_Ex(nullptr, "Right");
    case JUST_LEFT_RIGHT: return Str_Save_Ex(nullptr, "Left and Right");
    }
    // Reached when the value matches none of the enumerators above.
    return Str_NullStr;
}

// ---------------------------------------------------------------- heap strings

char* Str_AllocateLen(int length) {
    // Rejected before the cast to size_t, which would turn a negative length into a huge one. The
    // terminator's byte comes on top of length, so 0 still yields a block of one byte.
    if (length < 0) return nullptr;
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text) text[0] = '\0';
    return text;
}

char* Str_Allocate(const char* text) {
    // Null and empty texts get the shared string instead of a heap block, so the result must be
    // released through Str_Deallocate, not with a plain free.
    if (Str_Null(text)) return Str_NullStr;
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

void Str_Deallocate(char* text) {
    if (text && text != Str_NullStr) std::free(text);
}

void Str_DeallocateLen(char* text, int) { Str_Deallocate(text); }

void Str_TabDeallocate(char* text) { Str_Deallocate(text); }

// The characters are left uninitialised, unlike those of Str_AllocateLen, which starts as an empty
// text.
wchar_t* Str_WcharAllocateLen(int length) {
    if (length < 0) return nullptr;
    return static_cast<wchar_t*>(std::malloc((static_cast<size_t>(length) + 1) * sizeof(wchar_t)));
}

// Needs no test for a shared string, because the wide allocator returns either a heap block or
// null.
void Str_WcharDeallocate(wchar_t* text) { std::free(text); }

// Null stays null here; passed straight to Str_Allocate it would become the shared empty string.
TemporaryUnicodeString::TemporaryUnicodeString(const char* text) : copy_(text ? Str_Allocate(text) : nullptr) {}

// ---------------------------------------------------------------- tests and wrappers

bool Str_Null(const char* text) { return !text || !*text; }

// True for null, empty and all-whitespace texts alike.
bool isvoid(const char* text) {
    if (!text) return true;
    for (; *text; ++text)
        if (!zek_iswspace(static_cast<unsigned char>(*text))) return false;
    return true;
}

bool isvoid(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return zek_iswspace(static_cast<unsigned char>(c)); });
}

// Null and empty texts count as ASCII.
bool isASCII(const char* text) {
    for (; text && *text; ++text)
        if (static_cast<unsigned char>(*text) >= 128) return false;
    return true;
}

// The longest 64-bit signed decimal, -9223372036854775808, has a sign and 19 digits, so 20 holds
// for any value. The terminator is not included.
int integer64Length(int64_t) { return 20; }

// This and the next two functions return a count of bytes, so a two-byte UTF-8 character counts as
// 2.
int zek_strlen(const char* text) { return text ? static_cast<int>(std::strlen(text)) : 0; }
int zek_charCount(const char* text) { return zek_strlen(text); }
int zek_mbstrlen(const char* text) { return zek_strlen(text); }
// Both texts must be non-null, unlike those given to cistrcmp.
int zek_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
int zek_strcmp(const wchar_t* a, const wchar_t* b) { return std::wcscmp(a, b); }
int zek_strncmp(const char* a, const char* b, size_t count) { return std::strncmp(a, b, count); }
char* zek_strcpy(char* destination, const char* source) { return std::strcpy(destination, source); }
wchar_t* zek_strcpy(wchar_t* destination, const wchar_t* source) { return std::wcscpy(destination, source); }
char* zek_strcat(char* destination, const char* source) { return std::strcat(destination, source); }
// strtok writes terminators into the text and keeps its position between calls, so two texts
// cannot be split in alternation.
char* zek_strtok(char* text, const char* delimiters) { return std::strtok(text, delimiters); }
int zek_vsnprintf(char* destination, size_t size, const char* format, va_list arguments) {
    return std::vsnprintf(destination, size, format, arguments);
}

// Copies at most size - 1 bytes, terminates the result and removes a UTF-8 character cut in half
// at the end. With size 4, the bytes 61 62 C3 A9 are first cut to 61 62 C3; C3 announces two bytes
// but only one is there, so the result is 61 62. The destination must hold size bytes, since
// strncpy pads short texts with zeros.
void zek_strncpy(char* destination, const char* source, size_t size) {
    if (size == 0) return;
    std::strncpy(destination, source, size);
    destination[size - 1] = '\0';
    size_t copied = std::strlen(destination);
    // A result shorter than the room available was not cut, so its end is left alone.
    if (copied == 0 || copied < size - 1) return;
    // Walks back from the last byte to the one that starts the final sequence.
    size_t lead = copied - 1;
    while (lead > 0 && isContinuation(byteAt(destination, lead))) --lead;
    if (isContinuation(byteAt(destination, lead))) return;  // no lead byte at all
    if (copied - lead != sequenceLength(byteAt(destination, lead))) destination[lead] = '\0';
}

// Returns a pointer into path, not a copy, so it lives only as long as path does. A path ending in
// a slash gives an empty string. With backslashEscapes, an escaped slash does not separate: a/b\/c
// gives b\/c.
const char* path_stripped(const char* path, bool backslashEscapes) {
    if (!path) return nullptr;
    const char* last = path;
    for (const char* p = path; *p; ++p) {
        if (backslashEscapes && *p == '\\') {
            // A backslash at the very end must not carry the scan past the terminator.
            if (p[1]) ++p;
            continue;
        }
        if (*p == '/') last = p + 1;
    }
    return last;
}

// Changes the text in place, one byte for one byte, so its length stays the same; null is passed
// through.
char* Str_UpperCase(char* text) {
    for (char* p = text; p && *p; ++p) *p = static_cast<char>(zek_towupper(static_cast<unsigned char>(*p)));
    return text;
}

char* Str_LowerCase(char* text) {
    for (char* p = text; p && *p; ++p) *p = static_cast<char>(zek_towlower(static_cast<unsigned char>(*p)));
    return text;
}

// ---------------------------------------------------------------- buffer-size estimate

int vprint_buf_size(const char* format, va_list arguments) {
    va_list args;
    // Reading from a copy leaves the caller's list where it was, so the same arguments can still
    // be formatted afterwards.
    va_copy(args, arguments);
    // Starts at 1 for the terminator. The wide type keeps sums of large widths from overflowing
    // before the clamp at the end.
    long long size = 1;
    for (const char* p = format; p && *p;) {
        if (*p != '%') {
            ++size;
            ++p;
            continue;
        }
        ++p;
        Conversion c;
        for (;; ++p) {
            if (*p == '+' || *p == '-' || *p == ' ')
                size += 1;
            else if (*p == '#')
                size += 2;
            else
                break;
        }
        if (*p == '*') {
            c.width = va_arg(args, int);
            c.hasWidth = true;
            ++p;
        } else if (std::isdigit(static_cast<unsigned char>(*p))) {
            // A zero flag has no case of its own: it is a digit, so "05" simply reads as width 5.
            c.width = readNumber(p);
            c.hasWidth = true;
        }
        if (*p == '.') {
            ++p;
            c.hasPrecision = true;
            if (*p == '*') {
                c.precision = va_arg(args, int);
                ++p;
            } else {
                c.precision = readNumber(p);
            }
        }
        bool ended = false;
        for (bool more = true; more;) {
            // Short arguments arrive promoted to int, so this modifier needs no record.
            if (*p == 'h') {
                ++p;
            } else if (*p == 'l') {
                ++p;
                if (*p == 'l' || *p == 'I') {
                    c.is64 = true;
                    ++p;
                } else {
                    c.isLong = true;
                }
            } else if (*p == 'I') {
                if (p[1] == '6' && p[2] == '4') {
                    c.is64 = true;
                    p += 3;
                } else {
                    ++p;  // not "I64": the conversion ends, the scan goes on after it
                    ended = true;
                    more = false;
                }
            } else {
                more = false;
            }
        }
        // A format ending inside a conversion leaves p on the terminator, which ends the outer
        // loop without reading an argument.
        if (ended || !*p) continue;
        char letter = *p++;
        long long field = c.field();
        switch (letter) {
        case '%':
            size += c.hasWidth ? c.width : 1;
            break;
        case 'c':
            size += c.hasWidth ? c.width : 1;
            (void)va_arg(args, int);
            break;
        case 'd': case 'i': case 'u': case 'x': case 'X':
            // The minimum of 23 exceeds the 20 characters of the longest 64-bit decimal number.
            size += std::max(field, 23LL);
            consumeInteger(c, args);
            break;
        case 'a':
            // A hexadecimal floating conversion: sized as an integer, read as
            // the double it is.
            size += std::max(field, 23LL);
            (void)va_arg(args, double);
            break;
        case 'e': case 'E': case 'g': case 'G':
            size += std::max(field, 13LL);
            (void)va_arg(args, double);
            break;
        case 'f': {
            double value = va_arg(args, double);
            // Up to a million, the longest default output is -1000000.000000, 15 characters.
            // Beyond that a double can need a sign, 309 digits, a point and six decimals, 317 in
            // all.
            long long base = (value > 1000000.0 || value < -1000000.0) ? 317 : 15;
            size += std::max(static_cast<long long>(c.width) + 2, base);
            // The base already counts six decimals, so only the difference is added: "%.2f" of 3.5
            // adds 15, then -4, making 11.
            if (c.hasPrecision) size += static_cast<long long>(c.precision) - 6;
            break;
        }
        case 'p':
            size += std::max(field, 20LL);
            (void)va_arg(args, void*);
            break;
        case 's': {
            const char* text = va_arg(args, const char*);
            long long length = text ? static_cast<long long>(std::strlen(text)) : 6;  // "(null)"
            // Without a precision the longer of width and text counts, so "%10s" with "abc" adds
            // 10. With one, the precision stands in for the text's length even when the text is
            // shorter.
            size += c.hasPrecision ? field : std::max(static_cast<long long>(c.width), length);
            break;
        }
        // Conversions the estimate does not size still take their argument,
        // so that the ones after them read the right one.
        case 'o':
            consumeInteger(c, args);
            break;
        case 'F': case 'A':
            (void)va_arg(args, double);
            break;
        case 'n': case 'S':
            (void)va_arg(args, void*);
            break;
        case 'C':
            (void)va_arg(args, wint_t);
            break;
        default:
            break;
        }
    }
    va_end(args);
    // The result lies between 1 and the largest int, so the cast cannot change it.
    return static_cast<int>(std::min(std::max(size, 1LL), 2147483647LL));
}

int print_buf_size(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int size = vprint_buf_size(format, arguments);
    va_end(arguments);
    return size;
}

// ---------------------------------------------------------------- comparisons

int cistrcmp(const char* a, const char* b) { return stringCompare(a, b, false); }

int agentStringsCompare(const char* a, const char* b) { return stringCompare(a, b, true); }

// Unlike cistrcmp it has no tie-break for case: texts that fold equal give 0 even when they
// contain bytes of 128 or more.
int vcistrcmp(const char* a, const char* b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    for (size_t i = 0;; ++i) {
        int fa = zek_towlower(byteAt(a, i)), fb = zek_towlower(byteAt(b, i));
        if (fa != fb) return fa < fb ? -1 : 1;
        if (fa == 0) return 0;
    }
}

bool caseInsensitiveMatch(const std::string& a, const std::string& b) {
    return a.size() == b.size() && cistrcmp(a.c_str(), b.c_str()) == 0;
}

int strcomp(const char* a, const char* b, bool caseSensitive) {
    if (a == b) return 0;
    bool voidA = isvoid(a), voidB = isvoid(b);
    // Blank texts, null included, equal one another and sort before the rest, so null and a single
    // space compare as 0. Past this line both pointers are non-null, as strcmp needs.
    if (voidA || voidB) return voidA == voidB ? 0 : (voidA ? -1 : 1);
    return caseSensitive ? std::strcmp(a, b) : cistrcmp(a, b);
}

bool cistrmatch(const char* word, const char* name, bool exact) {
    if (word == name) return true;
    if (!word || !name) return false;
    // Stays set once a byte of 128 or more is seen in either text. From there on, differing bytes
    // match only if both are letters with the same lower case.
    bool pastASCII = false;
    for (size_t i = 0;; ++i) {
        int cw = byteAt(word, i), cn = byteAt(name, i);
        // Without exact, word only has to be a prefix: "per" matches "Person", and an empty word
        // matches any non-null name.
        if (cw == 0) return !exact || cn == 0;
        if (cn == 0) return false;
        if (cw >= 128 || cn >= 128) pastASCII = true;
        bool same = pastASCII ? (cw == cn || (zek_iswalpha(cw) && zek_iswalpha(cn) &&
                                               zek_towlower(cw) == zek_towlower(cn)))
                              : zek_towlower(cw) == zek_towlower(cn);
        if (!same) return false;
    }
}

bool issubstring(const char* needle, const char* haystack, bool caseSensitive) {
    // A blank needle is never found, even in a text containing blanks. This also guarantees that
    // the copies below are non-empty.
    if (isvoid(needle) || isvoid(haystack)) return false;
    if (caseSensitive) return std::strstr(haystack, needle) != nullptr;
    // Folding happens in copies, so the caller's texts stay unchanged.
    std::string n(needle), h(haystack);
    Str_UpperCase(&n[0]);
    Str_UpperCase(&h[0]);
    return h.find(n) != std::string::npos;
}

// ---------------------------------------------------------------- justification

void strjust(char* buffer, const char* text, int width, just justification) {
    if (!text) text = "";
    if (width < 0) width = 0;
    size_t length = std::strlen(text);
    if (length > static_cast<size_t>(width)) {
        if (width > 0)
            zek_strncpy(buffer, text, static_cast<size_t>(width));
        else
            buffer[0] = '\0';
        return;
    }
    size_t fill = static_cast<size_t>(width) - length;
    size_t left = 0;
    switch (justification) {
    case JUST_LEFT: left = 0; break;
    // An odd space goes to the left: width 8 and a text of 5 bytes leave a fill of 3, split into 2
    // on the left and 1 on the right.
    case JUST_CENTER: left = fill - fill / 2; break;
    default: left = fill; break;  // right, and left and right
    }
    // The padding and text fill exactly width bytes and the terminator follows, so the buffer
    // needs width + 1 bytes here.
    std::memset(buffer, ' ', left);
    std::memcpy(buffer + left, text, length);
    std::memset(buffer + left + length, ' ', fill - left);
    buffer[width] = '\0';
}

// ---------------------------------------------------------------- escaping

char* Str_Escaped(const char* text, const char* set) {
    if (!text) return Str_NullStr;
    std::string result;
    for (const char* p = text; *p; ++p) {
        // The first character of set is the escape character and is itself a member, so it gets
        // doubled in the text. With the set ^" the text a"b^ becomes a^"b^^. A null or empty set
        // leaves the text unchanged.
        if (!Str_Null(set) && std::strchr(set, *p)) result += set[0];
        result += *p;
    }
    return storeString(result);
}

char* Str_Unescaped(const char* text, char escape) {
    if (!text) return Str_NullStr;
    std::string result;
    for (const char* p = text; *p; ++p) {
        if (*p == escape) {
            // An escape character with nothing after it is dropped.
            if (!p[1]) break;
            ++p;  // the escaped byte is kept as it is
        }
        result += *p;
    }
    return storeString(result);
}

char* withoutSurroundingQuotes(const char* text) {
    if (!text) return Str_NullStr;
    size_t length = std::strlen(text);
    // At least one byte must lie between the quotes; a bare pair is returned as it is, whereas
    // strFileArgs turns one into an empty word.
    if (length >= 3 && text[0] == '"' && text[length - 1] == '"') return storeBytes(nullptr, text + 1, length - 2);
    return Str_Save_Ex(nullptr, text);
}

// ---------------------------------------------------------------- command-line words

int strFileArgs(const char* commandLine, char** programOut, char** words, int capacity) {
    // Cleared first, so a failing call leaves it null.
    if (programOut) *programOut = nullptr;
    if (!words || capacity < 1) return -1;
    words[0] = nullptr;
    int count = 0;
    size_t length = commandLine ? std::strlen(commandLine) : 0;
    for (size_t i = 0; i < length;) {
        while (i < length && isBlank(commandLine[i])) ++i;
        size_t start = i;
        bool inside = false;
        for (; i < length && (inside || !isBlank(commandLine[i])); ++i)
            if (commandLine[i] == '"') inside = !inside;
        // A capacity of 3 holds two words and the null entry; a third word makes the whole call
        // fail, and the words stored so far are deleted.
        if (count + 1 >= capacity) {  // no room for this word and the null entry
            Str_DeleteWords(words);
            words[0] = nullptr;
            return -1;
        }
        char* word = storeBytes(nullptr, commandLine + start, i - start);
        // Only a word quoted at both ends loses its quotes; quotes further inside remain.
        if (word && isQuotedWord(word)) {
            char* unquoted = storeBytes(nullptr, word + 1, std::strlen(word) - 2);
            Str_Delete_Ex(nullptr, word);
            word = unquoted;
        }
        if (!word) {  // out of memory
            Str_DeleteWords(words);
            words[0] = nullptr;
            return -1;
        }
        words[count++] = word;
        // Ending the array after each word lets the failure paths pass it to Str_DeleteWords at
        // any point.
        words[count] = nullptr;
    }
    // This is the same pointer as the first word, not a copy, so deleting the words ends its life
    // too.
    if (programOut) *programOut = words[0];
    return count;
}

// Stops at the null entry and leaves the array itself, with its old pointers, to the caller; that
// is why strFileArgs resets the first entry afterwards.
void Str_DeleteWords(char** words) {
    for (; words && *words; ++words) Str_Delete_Ex(nullptr, *words);
}

// Turns "Can't open file." into String_Auto_Can_t_open_file: listed punctuation becomes an
// underscore and full stops vanish. Different texts can share an id, as "a b" and "a/b" do.
char* generateICUStringID(const char* text) {
    std::string id = "String_Auto_";
    for (const char* p = text; p && *p; ++p) {
        if (std::strchr("()/ '\"", *p))
            id += '_';
        else if (*p != '.')
            id += *p;
    }
    return storeString(id);
}
