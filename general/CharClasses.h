#pragma once
// Byte classes of 8-bit text from the library's own tables, independent of
// the process locale. A table has 257 entries: the entry of byte b is at
// index b + 1 and index 0 (end of input, -1) is 0. Every function takes a
// byte value 0 to 255 or -1; any other value has no class.

// Class bits of a table entry.
enum : unsigned char {
    BT_UPPER = 0x01,
    BT_LOWER = 0x02,
    BT_DIGIT = 0x04,
    BT_XDIGIT = 0x08,
    BT_SPACE = 0x10,
    BT_CNTRL = 0x20,
    BT_PUNCT = 0x40,
    BT_PRINT = 0x80,
};

// The standard table (ISO 8859-1) and the Central European table
// (Windows-1250).
extern const unsigned char* const _BType_;
extern const unsigned char* const _BTypeCE_;

// The table in force for the char_is functions, chosen at their first call:
// the Central European table when system_default_charset is 238, else the
// standard table. Null until then.
extern const unsigned char* _BTypeDefault_;
// The process's default character-set id; 0 at load.
extern int system_default_charset;

// Class bits of a byte by the table in force (non-zero means yes).
int char_isalpha(int c);
int char_isupper(int c);
int char_islower(int c);
int char_isdigit(int c);
int char_isxdigit(int c);
int char_isspace(int c);
int char_ispunct(int c);
int char_isalnum(int c);
int char_isprint(int c);
int char_isgraph(int c);
int char_iscntrl(int c);

// The same tests by the standard table, always; 0 or 1.
int zek_iswalpha(int c);
int zek_iswupper(int c);
int zek_iswlower(int c);
int zek_iswdigit(int c);
int zek_iswxdigit(int c);
int zek_iswspace(int c);
int zek_iswpunct(int c);
int zek_iswalnum(int c);
int zek_iswprint(int c);
int zek_iswgraph(int c);
int zek_iswcntrl(int c);

// The system's case mapping of one byte (only ASCII letters change while the
// character-type locale is "C"); other values come back unchanged.
int zek_towlower(int c);
int zek_towupper(int c);
// The byte's low 7 bits.
int zek_towascii(int c);

// Forgets the table choice and sets system_default_charset back to 0. For tests.
void char_classes_reset();
