#pragma once
// The annotation of a shared tree lock: what exactly the holder locks (an
// object of the item, an attribute of an object) and for which web-access
// session, so that two shared holders never lock the same object.
//
// Text form: "Obj:<number>" " Attr:<name>" " Session:<id>" " Tomcat:<id>",
// each part only when set, in that order. In the three names every "\" and
// every ":" has a "\" before it, so that no name can hold a prefix; parsing
// takes the parts off from the end and removes those backslashes again.
#include <cstdint>
#include <string>

namespace TolvadProtocol {

class StructuredAnnotation {
public:
    // No part set.
    StructuredAnnotation();
    // Parses an annotation text (kept whole as getString()).
    explicit StructuredAnnotation(const std::string& text);
    // An object or attribute lock; the text starts with "Obj:" and the
    // number, the non-empty names follow escaped.
    StructuredAnnotation(int32_t objNumber, std::string attrName, std::string sessionID, std::string tomcatID);
    // A session lock (object number 0): only the non-empty session parts.
    StructuredAnnotation(std::string sessionID, std::string tomcatID);

    const std::string& getString() const { return text; }
    int32_t objNumber() const { return objNumber_; }
    const std::string& attrName() const { return attrName_; }
    const std::string& sessionID() const { return sessionID_; }
    const std::string& tomcatID() const { return tomcatID_; }

    bool isObjectLock() const { return objNumber_ > 0; }
    bool isAttributeLock() const { return !attrName_.empty(); }
    bool isSessionLock() const { return !sessionID_.empty(); }

    static const char* objPrefix();      // "Obj:"
    static const char* attrPrefix();     // " Attr:"
    static const char* sessionPrefix();  // " Session:"
    static const char* tomcatPrefix();   // " Tomcat:"
    static const char* escapeChars();    // "\\:"

private:
    std::string text;
    int32_t objNumber_ = 0;
    std::string attrName_;
    std::string sessionID_;
    std::string tomcatID_;
};

}  // namespace TolvadProtocol
