#pragma once
// Text forms of dates: the local date-and-time form "%x %X", the day form
// "%02d %3s %04d" (day, full month name, real year), the numeric form of
// token streams, the generalized-time form (UTC), and the reading of all of
// them. The local forms follow the process's time locale.
#include "general/Date.h"

#include <ctime>
#include <string>

// Room for the text of datetostr(char*, ...), terminator included.
constexpr int DateTextRoom = 100;

// Fills the month-name table from the catalogue; every function below that
// needs the table calls it. monthName gives "January" ... "December" for 0 to
// 11, null for any other number.
void init_date();
const char* monthName(int month);

// Null date: an empty text. Undefined, or not convertible to local time:
// "(not defined)". A date with a time of day and no shift: local "%x %X".
// Otherwise the day form with the local day and the real year. buf holds at
// least DateTextRoom bytes.
void datetostr(char* buf, const date* value);

// The same rules: a null date leaves the string unchanged; the day form is
// appended to it; the time form and "(not defined)" replace its content.
void datetostr(std::string& out, const date* value);

// As datetostr(std::string&, ...), with "%m/%d/%Y %H:%M:%S" (local) as the
// time form: the form stored in token streams.
void datetostr_tokenstream(std::string& out, const date* value);

// Null date: the string is emptied. Undefined: "(not defined)" replaces it.
// Any other: the UTC fields as "%.4d%.2d%.2d%.2d%.2dZ" (real year, month,
// day, hour, minute) are appended.
void dateToGeneralizedTime(std::string& out, const date* value);

// The date becomes when 0, flags 0; then, when the text gives year, month,
// day, hour and minute as "%4d%2d%2d%2d%2dZ" and they name an existing UTC
// minute that fits date::when, when is that instant (flags stay 0).
void generalizedTimeToDate(date* value, const std::string& text);

// Reads a date from text: 1 on success, 0 on failure. A null date or text,
// or a text of 1000 bytes or more, is a failure that changes nothing.
// "(not defined)" makes the date undefined. A day, a month name (or a prefix
// of one, at least 3 letters) and an optional year, in any order, give that
// day (shifted when outside 1970 to 2036). Other texts are read by the
// local forms "%c", "%C", "%x", "%X", then "%m/%d/%Y %T", "%m/%d/%Y",
// "%d/%m/%Y %T", "%d/%m/%Y" (two-digit years widened to 1950 to 2049); an
// instant that does not fit date::when is refused. A text that nothing reads
// makes the date undefined.
int strtodate(date* value, const char* text);

// strftime of the fields into a buffer of size bytes; when that gives no
// characters, again with twice the size, at most tries attempts in all. out
// receives the text, or an empty string when every attempt failed.
void tolva_strftime(std::string& out, int size, const char* format, const tm* fields, int tries);
