#pragma once
// Whole-file and naming helpers of the archive, index and packet code.
#include <cstdio>
#include <cwchar>

// The whole file as a new zero-terminated heap text (free with
// Str_Deallocate or free), with every CR LF turned into LF and a CR at the
// very end dropped; a lone CR elsewhere stays. Null when the file cannot be
// opened or sized, on a read failure, or when its length changed while it
// was read. checkType set: anything but a regular file is refused.
char* read_file(const char* path, unsigned checkType);

// Creates or empties the file (path normalised; mode 0777 before the umask)
// and writes the text without its terminator. True when writing and closing
// succeeded. A null text writes an empty file; a null path fails. The last
// argument has no effect.
bool write_file(const char* path, const char* text, unsigned);

// Room of a temporary file name, terminator included.
constexpr int TempFileNameRoom = 4096;

// An interned name, not yet taken, of a new temporary file: the directory
// (one trailing "/" cut) when useDefaultDirectory is 0 and a directory is
// given, else "/tmp"; then "/", the prefix ("TOLVA" when none) and six
// random letters and digits. The file is not created. Str_NullStr (empty)
// when no free name is found or the name would not fit TempFileNameRoom.
char* TempFileName(const char* directory, const char* prefix, unsigned useDefaultDirectory);
// TempFileName copied into out, which holds TempFileNameRoom bytes. Null on
// success, else "unable to get a temporary file".
const char* TempFileNameSafe(const char* directory, const char* prefix, char* out, unsigned useDefaultDirectory);
const char* TempFileNameShort(const char* directory, const char* prefix, char* out, unsigned useDefaultDirectory);

// Writes the UTF-8 byte order mark EF BB BF; the number of bytes written.
int WriteUTF8Header(FILE* file);

// 1 for a high surrogate (D800-DBFF), 2 for a low one (DC00-DFFF), else 0.
int isUTF16Surrogate(wchar_t c);

// Not supported here: always false, nothing set.
bool readFile(const char* path, void*& data, unsigned long& length);
