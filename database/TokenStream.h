#pragma once
// The token-stream engine: reads and writes the database's own text format
// through functions that work on one current stream, process-wide.
//
// A stream is made current by db_ftoken_init and stays current until
// token_close; opening another stream meanwhile suspends it (with its
// waiting token) until the new one is closed, so streams are closed in the
// reverse order of opening. The engine never opens files by name: the caller
// opens a DBFILE and hands it over, and closing the stream closes it.
//
// The format. A stream is an 8-byte header word ("TXTDATA ", or "BINDATA "
// followed by one zlib stream holding the rest), a version line
//   "Version:9, Build:97832 " [word1 " "] [word2 " "] [name " "] <ctime date> "\n"
// and a body of tokens:
//   element opener  <indent> "<" keyword " "
//   value           "<" text ">" " "   (text escaped: "\" before "<", ">", "\")
//   end token       <indent> ">" "\n"
//   text block      "<" length ">" " " "\n" then the bytes raw
// A file without "Version:" on its first line is of data format version 5.
//
// A stream keeps its first failure; token_close reports it, so a writer
// learns of a failed write at the end. A missing or unconvertible token is a
// parse error: reported once per stream as an error report line, with a
// backup copy of the file; the stream itself goes on.
#include "database/DatabaseFile.h"

#include <cstddef>
#include <string>

struct StrCtx;

// New file streams are written compressed while CompressData is set (default
// 1), at deflate level CompressLevel (default 1).
extern int CompressData;
extern int CompressLevel;
// The data format version written; streams without a version line are 5.
extern const int currentTokenStreamFormatVersion;  // 9

// Opens a stream on `file` (owned by the stream from now on) and makes it
// current. Writing writes the header word and the version line; reading
// reads them. Failures are kept in the stream (token_read_failed...).
// word1, word2 and name (each may be null) are the version line's header
// words; name also names the stream in parse errors.
void db_ftoken_init(const char* word1, const char* word2, const char* name, DBFILE* file, bool reading,
                    bool inMemory);
// The same on a string: a writer appends to it (at close, or per 4096
// bytes), a reader reads it from its start. `file` is not used. Streams in
// memory are never compressed.
void db_ftoken_init(const char* word1, const char* word2, const char* name, std::string& text, DBFILE* file,
                    bool reading, bool inMemory);
// Finishes and closes the current stream and its file, and resumes the
// previous stream. The stream's first failure, else the file close's
// result; "close file failed" when no stream is open.
const char* token_close();

// The number of open streams: the current one and those it suspends.
std::size_t token_depth();
// Closes streams, the current one first, until `depth` are open: what a
// request that failed half-way left open. Their failures are not reported.
void token_close_to(std::size_t depth);

// -1 (zlib's default), 0 (plain streams) or 1 to 9: sets CompressLevel to
// the value and CompressData to whether it is non-zero. Other values are
// ignored.
void token_set_compression(int level);
int token_getDataFormatVersion();
int token_getCurrentTokenStreamFormatVersion();

// "no file is currently open", "file is open for input" (for a reading
// stream), else the stream's failure or null.
const char* token_write_failed();
// "no file is currently open", "file is open for output", else as above.
const char* token_read_failed();

// Bytes. putc/puts: 1 when written, 0 when the stream has failed or the
// write fails. getc/peekc: 0 to 255, or -1 at the end or on failure.
int token_putc(int byte);
int token_puts(const char* text);
int token_getc();
int token_peekc();

// Writing the body.
void put_token(int indent, const char* keyword);    // element opener
void put_integer(int value);                        // "<%d> "
void put_real(double value);                        // "<%f> "
void put_string(const char* value);                 // escaped; null gives "<> "
void put_token_integer(int indent, const char* keyword, int value);  // one-line element
void put_token_real(int indent, const char* keyword, double value);
void put_token_string(int indent, const char* keyword, const char* value);
void end_token(int indent);
void end_line();

// Reading the body. A keyword token matches K when its text begins with K
// followed by the end of the text or a blank. T_EndToken itself (by
// identity) asks for the end token.
//
// Whether the next token is the keyword; reads a token when none waits,
// consumes nothing. False on a failed stream or at its end.
bool is_token(const char* keyword);
// Consumes the keyword when is_token holds; else a parse error and false.
bool get_token(const char* keyword);
// Consumes the waiting token, else the waiting end token.
void skip_token();
bool got_eof();

// A value and its ">": null on success, else "Unknown I/O failure" (failed
// stream), "Data is not in a format that can be converted" or "Unable to
// read data from token stream" (no value there), after a parse error.
const char* getInteger(int* value);
const char* getReal(double* value);
// The same, logging "get_integer failed: %s" / "get_real failed: %s" and
// returning 12345678 on failure.
int get_integer();
double get_real();
// A string value, interned (release with Str_Delete_Ex); null on failure.
char* get_string_ctx(StrCtx* context);
// The same as a heap text (free with Str_Deallocate).
char* get_string_no_string_table();
// A text block of `length` bytes after the length value just read; a heap
// text (free with Str_Deallocate), or null when there is none.
char* get_text(int& length);
// The bytes up to the next newline (dropped) or the end, not counted as a
// line; a heap text.
char* read_line_no_string_table();

// The directory of the current stream's file.
std::string get_token_filepath();

// Closes every open stream without a report and puts the compression
// settings back to their defaults. For tests.
void token_reset();
