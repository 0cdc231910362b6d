// The byte-type tables, built at compile time from the byte ranges of each
// class, and the classification functions over them.
#include "general/CharClasses.h"

#include <cctype>
#include <initializer_list>

namespace {

constexpr unsigned char kPrintPunct = BT_PRINT | BT_PUNCT;
constexpr unsigned char kPrintUpper = BT_PRINT | BT_UPPER;
constexpr unsigned char kPrintLower = BT_PRINT | BT_LOWER;

// One class table. Entries not set explicitly stay 0, including index 0 for end of input.
struct ByteTypes {
    unsigned char entry[257] = {};

    constexpr void set(int first, int last, unsigned char bits) {
        // Assigns the bits instead of adding them, so a later call for the same byte replaces its
        // earlier classes. The int counter lets a range end at 0xFF without wrapping.
        for (int b = first; b <= last; ++b) entry[b + 1] = bits;
    }
};

constexpr ByteTypes standardTypes() {
    ByteTypes t;
    t.set(0x00, 0x08, BT_CNTRL);
    // Tab to carriage return are both control and space, so both tests accept them.
    t.set(0x09, 0x0D, BT_CNTRL | BT_SPACE);
    t.set(0x0E, 0x1F, BT_CNTRL);
    t.set(0x20, 0x20, BT_PRINT | BT_SPACE);
    t.set(0x21, 0x2F, kPrintPunct);
    t.set(0x30, 0x39, BT_PRINT | BT_XDIGIT | BT_DIGIT);
    t.set(0x3A, 0x40, kPrintPunct);
    // The letters A to F are split off because they also need the hex bit: 0x41 is stored at index
    // 0x42 with print, hex and upper.
    t.set(0x41, 0x46, BT_PRINT | BT_XDIGIT | BT_UPPER);
    t.set(0x47, 0x5A, kPrintUpper);
    t.set(0x5B, 0x60, kPrintPunct);
    t.set(0x61, 0x66, BT_PRINT | BT_XDIGIT | BT_LOWER);
    t.set(0x67, 0x7A, kPrintLower);
    t.set(0x7B, 0x7E, kPrintPunct);
    t.set(0x7F, 0x7F, BT_CNTRL);
    // 0x80 to 0x9F have no class.
    t.set(0xA0, 0xA0, BT_PRINT);
    t.set(0xA1, 0xBF, kPrintPunct);
    t.set(0xC0, 0xD6, kPrintUpper);
    t.set(0xD7, 0xD7, kPrintPunct);
    t.set(0xD8, 0xDE, kPrintUpper);
    t.set(0xDF, 0xF6, kPrintLower);
    t.set(0xF7, 0xF7, kPrintPunct);
    t.set(0xF8, 0xFF, kPrintLower);
    return t;
}

// Windows-1250 places letters and signs where ISO 8859-1 has controls and
// some signs.
constexpr ByteTypes centralEuropeanTypes() {
    // Starts from the standard table and overrides single bytes: 0xAA changes from punctuation to
    // upper case, and 0xFF from lower case to punctuation.
    ByteTypes t = standardTypes();
    for (int b : {0x8A, 0x8C, 0x8D, 0x8E, 0x8F, 0xA3, 0xA5, 0xAA, 0xAF, 0xBC}) t.set(b, b, kPrintUpper);
    for (int b : {0x9A, 0x9C, 0x9D, 0x9E, 0x9F, 0xB3, 0xB9, 0xBA, 0xBE, 0xBF}) t.set(b, b, kPrintLower);
    for (int b : {0x82, 0x84, 0x85, 0x86, 0x87, 0x89, 0x8B, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x99,
                  0x9B, 0xFF})
        t.set(b, b, kPrintPunct);
    return t;
}

// These objects must last as long as the program, because the public table pointers point into
// them.
constexpr ByteTypes kStandard = standardTypes();
constexpr ByteTypes kCentralEuropean = centralEuropeanTypes();

constexpr int kCentralEuropeanCharset = 238;

bool isByte(int c) { return c >= -1 && c <= 0xFF; }

// The range check comes before the index, so values outside -1 to 255 never reach the table.
int bits(const unsigned char* table, int c) { return isByte(c) ? table[c + 1] : 0; }

// The choice is made once and kept. Changing system_default_charset after the first char_is call
// has no effect until char_classes_reset.
const unsigned char* tableInForce() {
    if (!_BTypeDefault_) _BTypeDefault_ = system_default_charset == kCentralEuropeanCharset ? _BTypeCE_ : _BType_;
    return _BTypeDefault_;
}

// Returns the matching bits themselves, so char_isalnum('7') gives 4 (BT_DIGIT). Test for
// non-zero, not for 1.
int inForce(int c, int mask) { return bits(tableInForce(), c) & mask; }
int standard(int c, int mask) { return (bits(_BType_, c) & mask) != 0; }

constexpr int kAlpha = BT_UPPER | BT_LOWER;
constexpr int kAlnum = kAlpha | BT_DIGIT;
// Built without the print bit, which leaves out blanks: 0x20 and 0xA0 are printable but not
// graphic.
constexpr int kGraph = kAlnum | BT_PUNCT;

}  // namespace

const unsigned char* const _BType_ = kStandard.entry;
const unsigned char* const _BTypeCE_ = kCentralEuropean.entry;
const unsigned char* _BTypeDefault_ = nullptr;
int system_default_charset = 0;

int char_isalpha(int c) { return inForce(c, kAlpha); }
int char_isupper(int c) { return inForce(c, BT_UPPER); }
int char_islower(int c) { return inForce(c, BT_LOWER); }
int char_isdigit(int c) { return inForce(c, BT_DIGIT); }
int char_isxdigit(int c) { return inForce(c, BT_XDIGIT); }
int char_isspace(int c) { return inForce(c, BT_SPACE); }
int char_ispunct(int c) { return inForce(c, BT_PUNCT); }
int char_isalnum(int c) { return inForce(c, kAlnum); }
int char_isprint(int c) { return inForce(c, BT_PRINT); }
int char_isgraph(int c) { return inForce(c, kGraph); }
int char_iscntrl(int c) { return inForce(c, BT_CNTRL); }

int zek_iswalpha(int c) { return standard(c, kAlpha); }
int zek_iswupper(int c) { return standard(c, BT_UPPER); }
int zek_iswlower(int c) { return standard(c, BT_LOWER); }
int zek_iswdigit(int c) { return standard(c, BT_DIGIT); }
int zek_iswxdigit(int c) { return standard(c, BT_XDIGIT); }
int zek_iswspace(int c) { return standard(c, BT_SPACE); }
int zek_iswpunct(int c) { return standard(c, BT_PUNCT); }
int zek_iswalnum(int c) { return standard(c, kAlnum); }
int zek_iswprint(int c) { return standard(c, BT_PRINT); }
int zek_iswgraph(int c) { return standard(c, kGraph); }
int zek_iswcntrl(int c) { return standard(c, BT_CNTRL); }

// The guard is needed because std::tolower is defined only for unsigned char values and EOF.
int zek_towlower(int c) { return isByte(c) ? std::tolower(c) : c; }
int zek_towupper(int c) { return isByte(c) ? std::toupper(c) : c; }
// No range check here: 0xC1 gives 0x41, and -1 gives 0x7F.
int zek_towascii(int c) { return c & 0x7F; }

void char_classes_reset() {
    _BTypeDefault_ = nullptr;
    system_default_charset = 0;
}
