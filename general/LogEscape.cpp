// Escaping of client-chosen text for the program log.
#include "general/LogEscape.h"

#include <cstring>

namespace {

// Copies text byte by byte into a new string, this test picking the bytes to be written as hex;
// the terminated-text overload only measures its text and passes it on.
bool isControlByte(unsigned char byte) { return byte < 32 || byte == 127; }

}  // namespace

std::string logEscape(const char* text) {
    if (!text) return "(null)";
    return logEscape(text, std::strlen(text));
}

std::string logEscape(const char* bytes, std::size_t length) {
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Where char is signed, bytes above 127 would otherwise be negative and count as control
        // bytes.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (isControlByte(byte)) {
            escaped += "\\x";
            // The high four bits come first: a line feed (10) gives "0A".
            escaped += hexDigits[byte >> 4];
            escaped += hexDigits[byte & 0x0f];
        } else {
            escaped += static_cast<char>(byte);
        }
    }
    return escaped;
}
