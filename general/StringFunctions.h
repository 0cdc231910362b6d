#pragma once
// Plain string functions: interned results built on the store, heap copies,
// UTF-8-safe cuts, the printf buffer-size estimate, case-insensitive
// comparison and matching, justification, escaping and the splitting of a
// command line into words.
//
// Unless said otherwise, a `char*` result is an interned string (or
// Str_NullStr) that the caller releases with Str_Delete_Ex.
#include <cstdarg>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>

#include "general/InternedStrings.h"

// Interned results.
// The concatenation, stored as by Str_Store_Ex (two empty texts give
// Str_NullStr). With one side null, Str_Save_Ex of the other, so every result
// carries its own reference.
char* Str_Cat_Ex(StrCtx* context, const char* first, const char* second);
// Bytes first to last inclusive, stopping early at the end of the text. A last
// index below the first, or a text shorter than the first index, gives
// Str_NullStr. The text must not be null.
char* Str_SubStr_Ex(StrCtx* context, const char* text, int first, int last);
char* Str_Spr(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* Str_SprNLS(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* Str_Spr_Ctx(StrCtx* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* itos(int value);  // "%d"

// Text justification of strjust and str_justify.
enum just {
    JUST_LEFT = 0,
    JUST_CENTER = 1,
    JUST_RIGHT = 2,
    JUST_LEFT_RIGHT = 3,
};
// "Left", "Center", "Right" or "Left and Right".
char* str_justify(just justification);

// Heap strings outside the store (free with Str_Deallocate).
char* Str_AllocateLen(int length);  // room for length bytes and a terminator; null when negative
char* Str_Allocate(const char* text);  // a copy; Str_NullStr for null or empty; null when out of memory
void Str_Deallocate(char* text);       // null and Str_NullStr are left alone
void Str_DeallocateLen(char* text, int length);
void Str_TabDeallocate(char* text);
wchar_t* Str_WcharAllocateLen(int length);  // length + 1 wide characters; null when negative
void Str_WcharDeallocate(wchar_t* text);

// Owns a heap text (Str_Allocate, StrSprl, StringSprlAux...).
struct HeapTextDeleter {
    void operator()(char* text) const { Str_Deallocate(text); }
};
using HeapText = std::unique_ptr<char, HeapTextDeleter>;

// Holds a heap copy of a text (or null) for the length of a scope.
class TemporaryUnicodeString {
public:
    explicit TemporaryUnicodeString(const char* text);
    const char* get() const { return copy_.get(); }

private:
    HeapText copy_;
};

// Tests.
bool Str_Null(const char* text);  // null or empty
// Null, or white space only (by the standard byte-type table).
bool isvoid(const char* text);
bool isvoid(const std::string& text);
bool isASCII(const char* text);  // no byte of 128 or more
int integer64Length(int64_t value);  // 20: the room of a 64-bit decimal text

// Plain wrappers of the standard functions.
int zek_strlen(const char* text);  // bytes
int zek_charCount(const char* text);
int zek_mbstrlen(const char* text);
int zek_strcmp(const char* a, const char* b);
int zek_strcmp(const wchar_t* a, const wchar_t* b);
int zek_strncmp(const char* a, const char* b, size_t count);
char* zek_strcpy(char* destination, const char* source);
wchar_t* zek_strcpy(wchar_t* destination, const wchar_t* source);
char* zek_strcat(char* destination, const char* source);
char* zek_strtok(char* text, const char* delimiters);
int zek_vsnprintf(char* destination, size_t size, const char* format, va_list arguments);

// Copies at most size - 1 bytes and a terminator, never ending inside a UTF-8
// character: an incomplete last character is dropped.
void zek_strncpy(char* destination, const char* source, size_t size);

// The part after the last "/"; with backslashEscapes, a backslash hides the
// byte after it from the search. A pointer into the path.
const char* path_stripped(const char* path, bool backslashEscapes);

// In place, byte by byte (zek_towupper, zek_towlower); return the text.
char* Str_UpperCase(char* text);
char* Str_LowerCase(char* text);

// An upper bound, without formatting, of the bytes that the formatted text
// and its terminator need. Only an estimate: formatting sizes its results with
// the real length.
int vprint_buf_size(const char* format, va_list arguments);
int print_buf_size(const char* format, ...);

// Comparisons: -1, 0 or 1, a null text sorting first.
int cistrcmp(const char* a, const char* b);  // ignoring the case of ASCII letters
int agentStringsCompare(const char* a, const char* b);  // the same, case as tie-breaker
int vcistrcmp(const char* a, const char* b);
bool caseInsensitiveMatch(const std::string& a, const std::string& b);
// A void text sorts before one that is not; then strcmp or cistrcmp.
int strcomp(const char* a, const char* b, bool caseSensitive);
// exact false: word is a prefix of name, ignoring case; exact true: equal,
// ignoring case.
bool cistrmatch(const char* word, const char* name, bool exact);
bool issubstring(const char* needle, const char* haystack, bool caseSensitive);

// Writes the text (null: empty) justified to width characters into buffer,
// which holds at least width + 1 bytes. A longer text is cut to width - 1
// bytes.
void strjust(char* buffer, const char* text, int width, just justification);

// Escaping.
// A copy in which every byte found in `set` is preceded by set's first byte.
char* Str_Escaped(const char* text, const char* set);
// A copy with every escape byte removed; the byte after one stays as it is.
char* Str_Unescaped(const char* text, char escape);
// Without the enclosing double quotes when the text is at least 3 bytes and
// begins and ends with one; else an unchanged copy.
char* withoutSurroundingQuotes(const char* text);

// Splits a command line into words at blanks and tabs outside double quotes
// (a quote toggles the inside state and stays in its word; a word wholly
// enclosed in quotes loses them). The words and a final null entry go into
// `words`, which has room for `capacity` entries; *programOut (when given)
// receives words[0] itself, without a reference of its own. Blanks at the
// end give a final empty word; a null or empty line gives only the null
// entry. Returns the number of words, or -1 when they and the null entry do
// not fit: then words[0] is null (when capacity allows) and nothing is held.
// Release the words with Str_DeleteWords.
int strFileArgs(const char* commandLine, char** programOut, char** words, int capacity);
// Releases every word up to the null entry.
void Str_DeleteWords(char** words);

// "String_Auto_" and the text with "(", ")", "/", " ", "'" and '"' turned
// into "_" and every "." removed.
char* generateICUStringID(const char* text);
