// Strict number readers and number-to-text helpers.
#include "general/NumberText.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "general/Buffer.h"
#include "general/CharClasses.h"

namespace {

// White space by the standard byte-type table, whatever the locale.
bool isWhite(char byte) {
    return zek_iswspace(static_cast<unsigned char>(byte)) != 0;
}

bool isDigit(char byte) {
    return byte >= '0' && byte <= '9';
}

const char* skipWhite(const char* text) {
    while (isWhite(*text)) ++text;
    return text;
}

const char* skipDigits(const char* text) {
    while (isDigit(*text)) ++text;
    return text;
}

// Reads "[white][sign]digits[white]" to the end of the text, refusing any
// value outside the int range; all white (or empty) reads as 0.
bool readInteger(const char* text, int* value) {
    const char* p = skipWhite(text);
    if (*p == '\0') {
        *value = 0;
        return true;
    }
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (!isDigit(*p)) return false;

    const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
    int64_t magnitude = 0;
    for (; isDigit(*p); ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit) return false;
    }
    if (*skipWhite(p) != '\0') return false;
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

// Checks the form of a real: "[white][sign][digits][.digits]" followed by
// white space only, or by "e"/"E" and a valid integer text. On success,
// `exponent` points after the exponent marker (null when there is none).
bool isRealText(const char* text, const char** exponent) {
    const char* p = skipWhite(text);
    if (*p == '+' || *p == '-') ++p;
    p = skipDigits(p);
    if (*p == '.') p = skipDigits(p + 1);
    *exponent = nullptr;
    if (*p == 'e' || *p == 'E') {
        *exponent = p + 1;
        int ignored = 0;
        return readInteger(p + 1, &ignored);
    }
    return *skipWhite(p) == '\0';
}

int clampToInt(double rounded) {
    if (std::isnan(rounded)) return 0;
    if (rounded <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (rounded >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(rounded);
}

// Rounds halves away from zero; `upwards` says which way a half goes.
int roundHalfAway(double x, bool upwards) {
    const double n = std::trunc(x);
    const double d = x - n;
    if (upwards && d >= 0.5) return clampToInt(n + 1);
    if (!upwards && d <= -0.5) return clampToInt(n - 1);
    return clampToInt(n);
}

int hexDigitValue(char digit) {
    if (isDigit(digit)) return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

}  // namespace

bool strtoint(const char* text, int* value) {
    *value = 0;
    if (text == nullptr) return true;
    return readInteger(text, value);
}

bool strtoreal(const char* text, double* value) {
    *value = 0.0;
    if (text == nullptr) return true;
    const char* exponent = nullptr;
    if (!isRealText(text, &exponent)) return false;

    // strtod takes no white space between the exponent marker and the
    // exponent, which the form above allows: close that gap so the exponent
    // is not silently dropped.
    std::string compact(text);
    if (exponent != nullptr) {
        compact.erase(exponent - text, skipWhite(exponent) - exponent);
    }
    errno = 0;
    const double converted = std::strtod(compact.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(converted)) return false;
    *value = converted;
    return true;
}

void realtoint(int* out, double x) {
    if (out == nullptr) return;
    *out = roundHalfAway(x, std::trunc(x) >= 0);
}

int* realtointRoundtoNearest(int* out, double x) {
    if (out == nullptr) return nullptr;
    *out = roundHalfAway(x, x >= 0);
    return out;
}

int getHexChar(char high, char low) {
    const int highValue = hexDigitValue(high);
    const int lowValue = hexDigitValue(low);
    if (highValue < 0 || lowValue < 0) return 0;
    return 16 * highValue + lowValue;
}

void inttostr(std::string& string, int value) {
    StringSprl(string, "%d", value);
}

void realtostr(std::string& string, double value) {
    StringSprl(string, "%f", value);
}

int inttostr(char* buffer, int value) {
    return std::snprintf(buffer, IntegerTextRoom, "%d", value);
}

int realtostr(char* buffer, double value) {
    return std::snprintf(buffer, RealTextRoom, "%f", value);
}
