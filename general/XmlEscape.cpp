// Escaping of text for XML output.
#include "general/XmlEscape.h"

std::string xmlEscape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    // The input is scanned once and the output never, so the "&" of an inserted entity is not
    // escaped again: "a<b&c" becomes "a&lt;b&amp;c".
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

namespace {

// A character that an XML 1.0 document may hold.
bool isXmlCharacter(unsigned long code) {
    // The gaps leave out most control characters, zero, the surrogates D800 to DFFF, and FFFE and
    // FFFF.
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// Whether `name` (the text between "&" and ";") makes a reference that a
// document without a document type can resolve.
bool isResolvableReference(const std::string& name) {
    if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return true;
    if (name.size() < 2 || name[0] != '#') return false;
    // Only a lower-case "x" marks hexadecimal, as XML requires; "#X41" is read as decimal and
    // refused for its "X".
    const bool hex = name[1] == 'x';
    const std::string digits = name.substr(hex ? 2 : 1);
    // Eight digits at most keep std::stoul within range, as FFFFFFFF still fits in 32 bits.
    // Leading zeros count towards the limit. "#x" alone ends here with no digits.
    if (digits.empty() || digits.size() > 8) return false;
    if (digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) return false;
    return isXmlCharacter(std::stoul(digits, nullptr, hex ? 16 : 10));
}

}  // namespace

std::string xmlAttributeText(const std::string& value) {
    bool valid = value.find_first_of("<>\"") == std::string::npos;
    // One bad "&" condemns the whole value: in "A&amp;B & C" the second "&" has no ";" after it,
    // so everything is escaped and the result is "A&amp;amp;B &amp; C". "A&amp;B" alone comes back
    // unchanged.
    for (std::size_t at = value.find('&'); valid && at != std::string::npos; at = value.find('&', at + 1)) {
        const std::size_t end = value.find(';', at + 1);
        valid = end != std::string::npos && isResolvableReference(value.substr(at + 1, end - at - 1));
    }
    return valid ? value : xmlEscape(value);
}
