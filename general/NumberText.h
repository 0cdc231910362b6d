#pragma once
// Strict conversions between numbers and text: the decimal readers behind
// every numeric option, setting, version part and token value, rounding of
// reals to integers, number-to-text helpers and the value of a pair of
// hexadecimal digits.
#include <string>

// True when the text is a decimal integer: optional white space, one optional
// "+" or "-", at least one digit, optional white space, nothing else, within
// -2147483648 to 2147483647. A null or all-white text is valid and reads as 0.
// The value is 0 after an invalid text.
bool strtoint(const char* text, int* value);

// True when the text is a real: optional white space, an optional sign,
// digits, an optional "." and digits, then either white space only or "e"/"E"
// followed by an exponent that is a valid strtoint text (an empty exponent
// reads as 0). A null or all-white text, a lone sign and a lone "." read as
// 0.0. A number too large for a double is invalid. The value is 0.0 after an
// invalid text.
bool strtoreal(const char* text, double* value);

// x rounded to the nearest integer, halves away from zero, the direction
// taken from the sign of x's integer part: values in (-1, -0.5] give 0.
// Values beyond the int range give its nearest end, NaN gives 0. A null out
// is left alone.
void realtoint(int* out, double x);
// The same, the direction taken from the sign of x: (-1, -0.5] gives -1.
// Returns out.
int* realtointRoundtoNearest(int* out, double x);

// 16 * value(high) + value(low) for two hexadecimal digits (0-9, A-F, a-f);
// 0 when either is not a hexadecimal digit.
int getHexChar(char high, char low);

// Append "%d" or "%f" of the number to the string.
void inttostr(std::string& string, int value);
void realtostr(std::string& string, double value);

// Room a buffer needs for the texts below, terminator included: "%d" of any
// int, "%f" of any double (-DBL_MAX has 309 integer digits).
constexpr int IntegerTextRoom = 12;
constexpr int RealTextRoom = 318;
// Write "%d" or "%f" of the number into buffer, which holds at least
// IntegerTextRoom or RealTextRoom bytes; return the text's length.
int inttostr(char* buffer, int value);
int realtostr(char* buffer, double value);
