/*
 * Converts between the parts of a lock annotation and its one-line text. The constructors that
 * take parts escape the names and join them, and the parsing one cuts the parts off again from the
 * end. Both directions rely on the same prefixes and on names never holding a bare colon.
 */
#include "database/StructuredAnnotation.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace TolvadProtocol {

namespace {

std::string escaped(const std::string& value) {
    std::string text;
    for (char c : value) {
        // The name a:b\c is written as a\:b\\c.
        if (c == '\\' || c == ':') text += '\\';
        text += c;
    }
    return text;
}

// Every backslash dropped, the byte after it kept as it is.
std::string unescaped(const std::string& value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Steps over the backslash and keeps the next byte, so an escaped backslash gives one
        // back. A lone backslash at the very end has nothing to escape and is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
    }
    return text;
}

std::string part(const char* prefix, const std::string& value) {
    return value.empty() ? std::string() : prefix + escaped(value);
}

// Takes the part after the prefix off the end of `rest` into `value`.
void takePart(std::string& rest, const char* prefix, std::string& value) {
    // A name containing " Attr:" was written as " Attr\:", so the search finds only real prefixes.
    // When there is none, `value` stays empty.
    const std::string::size_type at = rest.find(prefix);
    if (at == std::string::npos) return;
    value = unescaped(rest.substr(at + std::char_traits<char>::length(prefix)));
    // Cuts from the prefix to the end, which leaves the part before it as the new end of `rest`.
    rest.erase(at);
}

}  // namespace

StructuredAnnotation::StructuredAnnotation() = default;

StructuredAnnotation::StructuredAnnotation(const std::string& whole) : text(whole) {
    std::string rest = whole;
    // The last part must go first: each value runs to the end of `rest`, so taking the session
    // first would swallow the Tomcat part.
    takePart(rest, tomcatPrefix(), tomcatID_);
    takePart(rest, sessionPrefix(), sessionID_);
    takePart(rest, attrPrefix(), attrName_);
    const std::string obj = objPrefix();
    if (rest.compare(0, obj.size(), obj) == 0) {
        errno = 0;
        const long number = std::strtol(rest.c_str() + obj.size(), nullptr, 10);
        // A number that does not fit gives 0, hence no object lock. errno catches overflow of
        // long, the range test a wider long: 5000000000 becomes 0 either way.
        objNumber_ = errno == 0 && number >= INT32_MIN && number <= INT32_MAX ? static_cast<int32_t>(number) : 0;
    }
}

StructuredAnnotation::StructuredAnnotation(int32_t objNumber, std::string attrName, std::string sessionID,
                                           std::string tomcatID)
    : objNumber_(objNumber), attrName_(std::move(attrName)), sessionID_(std::move(sessionID)),
      tomcatID_(std::move(tomcatID)) {
    // Built from the members, because the parameters have been moved from. Number 7 with attribute
    // a and session s gives "Obj:7 Attr:a Session:s".
    text = objPrefix() + std::to_string(objNumber_) + part(attrPrefix(), attrName_) +
           part(sessionPrefix(), sessionID_) + part(tomcatPrefix(), tomcatID_);
}

StructuredAnnotation::StructuredAnnotation(std::string sessionID, std::string tomcatID)
    : sessionID_(std::move(sessionID)), tomcatID_(std::move(tomcatID)) {
    // Such a text begins with the blank of its first prefix, which the parser needs in order to
    // find the part.
    text = part(sessionPrefix(), sessionID_) + part(tomcatPrefix(), tomcatID_);
}

const char* StructuredAnnotation::objPrefix() { return "Obj:"; }
const char* StructuredAnnotation::attrPrefix() { return " Attr:"; }
const char* StructuredAnnotation::sessionPrefix() { return " Session:"; }
const char* StructuredAnnotation::tomcatPrefix() { return " Tomcat:"; }
const char* StructuredAnnotation::escapeChars() { return "\\:"; }

}  // namespace TolvadProtocol
