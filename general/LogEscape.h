#pragma once
// Text that a client chose (user and host names, file names, packet strings)
// made safe to write into the program log: a line feed or another control
// byte in it must not start or forge a log line. Each control byte (0 to 31,
// and 127) becomes "\x" and two upper-case hex digits; every other byte,
// including bytes above 127, is kept as it is.
#include <cstddef>
#include <string>

// The escaped form of a terminated text; a null text gives "(null)", as the
// formatting functions print it.
std::string logEscape(const char* text);

// The escaped form of `length` bytes, which may include zero bytes.
std::string logEscape(const char* bytes, std::size_t length);
