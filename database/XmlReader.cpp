// XmlReader: the element list, its cursor and the typed reads over it.
#include "database/XmlReader.h"

#include "database/DatabaseMessages.h"
#include "general/ProductLogger.h"
#include "general/Assertions.h"
#include "general/Buffer.h"
#include "generic/Message.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int XmlFacility = 443;
constexpr int TagNotLiteral = 1;
constexpr int NotInteger = 2;
constexpr int WrongStartTag = 3;
constexpr int NoEndTag = 4;
constexpr int NotOneElement = 6;

// The format must hold exactly one string placeholder, since the text is handed over as a C string
// with nothing here checking the match.
std::string formatted(const char* format, const std::string& a) {
    std::string text;
    StringSprl(text, format, a.c_str());
    return text;
}

// Fills the placeholders in order, a first; swapping the arguments would still compile and yield a
// misleading message.
std::string formatted(const char* format, const std::string& a, const std::string& b) {
    std::string text;
    StringSprl(text, format, a.c_str(), b.c_str());
    return text;
}

[[noreturn]] void fail(const std::string& text, int number) { throw FacilityMessage<XmlFacility>(text, number); }

// The number must reach the end of the text: "12.5" passes, while "12x" and "12 " leave characters
// unread. Without the test against start, a text with nothing converted would depend on the end
// test alone.
bool readsAsReal(const std::string& text) {
    if (text.empty()) return false;
    const char* start = text.c_str();
    char* end = nullptr;
    std::strtod(start, &end);
    return end != start && *end == '\0';
}

}  // namespace

// ---- elements ----

XmlReader::Element::Element() = default;

XmlReader::Element::Element(const std::string& t, bool isTagFlag, bool isEndTagFlag)
    : text(t), tag(isTagFlag), endTag(isEndTagFlag) {
    // This correction has to come before literal and numeric are derived from tag below; otherwise
    // an end tag would count as a literal.
    if (endTag && !tag) {
        zek_assert_fn(Internal_Xml_End_Tag_Is_Tag_Mess_EN_PRIVATE, __FILE__, __LINE__);
        tag = true;
    }
    literal = !tag;
    numeric = literal && readsAsReal(text);
}

bool XmlReader::Element::isStartTag(const char* name) const { return isStartTag() && name && text == name; }

bool XmlReader::Element::isEndTag(const char* name) const { return isEndTag() && name && text == name; }

// Leaves endTag as it is, so an element already marked as an end tag remains one.
void XmlReader::Element::setIsTag() {
    tag = true;
    literal = numeric = false;
}

void XmlReader::Element::setIsEndTag() {
    tag = endTag = true;
    literal = numeric = false;
}

// The numeric test accepts real numbers but the conversion is decimal and integral, so it stops at
// the first character that is no digit: "12.9" gives 12.
int XmlReader::Element::toInt() const {
    if (!(literal && numeric)) zek_assert_fn(Internal_Xml_Not_Numeric_Literal_Mess_EN_PRIVATE, __FILE__, __LINE__);
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// ---- the scoped element ----

XmlReader::Helper::Helper(XmlReader& r, const char* t) : reader(r), tag(t) { reader.expectToken(tag); }

// Destructors are noexcept by default and this one also runs while a failed read unwinds, so an
// exception leaving it would end the process. A missing end tag therefore does not make the
// enclosing read fail.
XmlReader::Helper::~Helper() {
    try {
        reader.expectEndToken(tag);
    } catch (...) {
        Debug::logDebugEvent(Log_Xml_Helper_Destructor_Mess_EN_PRIVATE);
        zek_assert_fn(Internal_Lost_Exception_Mess_EN_PRIVATE, __FILE__, __LINE__);
    }
}

// ---- the reader ----

void XmlReader::saxParse(const std::string&, std::vector<Element>&) {}

XmlReader::XmlReader(std::string& text) { saxParse(text, elements); }

XmlReader::Element XmlReader::getElement(bool advance) {
    if (cursor >= elements.size()) return Element();
    Element element = elements[cursor];
    if (advance) ++cursor;
    return element;
}

// Undoes a getElement that really advanced. After a read at the end of the list, which moves
// nothing, it would step back onto an element already consumed.
void XmlReader::unconsumeElement() {
    if (cursor > 0) --cursor;
}

bool XmlReader::is(const char* tag) const { return cursor < elements.size() && elements[cursor].isStartTag(tag); }

bool XmlReader::isEnd(const char* tag) const { return cursor < elements.size() && elements[cursor].isEndTag(tag); }

void XmlReader::skip() { getElement(true); }

// The element is consumed even when it does not match, so the cursor stands behind it when the
// failure is thrown. A null tag matches nothing.
void XmlReader::expectToken(const char* tag) {
    Element element = getElement(true);
    if (element.isStartTag(tag)) return;
    const std::string expected = tag ? tag : "";
    // At the end of the list the default element is a literal, so the message reports a received
    // literal with empty text.
    const char* format = element.isStartTag() ? Error_Xml_Expected_Start_Received_Start__s_s_Mess_EN_PRIVATE
                         : element.isEndTag() ? Error_Xml_Expected_Start_Received_End__s_s_Mess_EN_PRIVATE
                                              : Error_Xml_Expected_Start_Received_Literal__s_s_Mess_EN_PRIVATE;
    fail(formatted(format, expected, element.text), WrongStartTag);
}

void XmlReader::expectEndToken(const char* tag) {
    if (!getElement(true).isEndTag(tag)) fail(Error_Xml_Expected_End_Tag_Mess_EN_PRIVATE, NoEndTag);
}

std::string XmlReader::readString() {
    Element element = getElement(true);
    if (element.isEndTag()) {
        // An empty element has its end tag here; putting it back leaves it for the expectEndToken
        // of the enclosing Helper.
        unconsumeElement();
        return std::string();
    }
    if (element.isTag()) fail(formatted(Error_Xml_Expected_Literal_Received_Tag__s_Mess_EN_PRIVATE, element.text), TagNotLiteral);
    return getStringFromSecondSaxParse(element.text);
}

// At the end of the list the default element counts as numeric with empty text, which toInt turns
// into 0 without a failure.
int XmlReader::readInteger() {
    Element element = getElement(true);
    if (element.isEndTag()) {
        unconsumeElement();
        return 0;
    }
    if (element.isTag()) fail(formatted(Error_Xml_Expected_Integer_Received_Tag__s_Mess_EN_PRIVATE, element.text), TagNotLiteral);
    if (!element.isNumeric()) {
        fail(formatted(Error_Xml_Expected_Integer_Received_String__s_Mess_EN_PRIVATE, element.text), NotInteger);
    }
    return element.toInt();
}

namespace {

// Runs a read inside the tag's element; a failure is logged and thrown again
// naming the tag.
template <typename Read>
auto readInside(XmlReader& reader, const char* tag, const char* logFormat, Read read) {
    // If the start tag does not match, the Helper is never constructed and its destructor does not
    // run. Once constructed, it consumes one more element on leaving, even after a failed read.
    try {
        XmlReader::Helper element(reader, tag);
        return read();
    } catch (const Message& failure) {
        const std::string text = failure.getEntryText(-1);
        Debug::logDebugEvent(formatted(logFormat, text));
        // Keeps the error number of the first failure, so callers can still tell the cases apart
        // although the text has changed.
        fail(formatted(Error_Xml_While_Processing__s_s_Mess_EN_PRIVATE, text, tag ? tag : ""),
             failure.getEntryErrorNum(-1));
    }
}

}  // namespace

std::string XmlReader::expectString(const char* tag) {
    return readInside(*this, tag, Log_Xml_Reading_String__s_Mess_EN_PRIVATE, [this] { return readString(); });
}

int XmlReader::expectInteger(const char* tag) {
    return readInside(*this, tag, Log_Xml_Reading_Integer__s_Mess_EN_PRIVATE, [this] { return readInteger(); });
}

std::map<std::string, std::string> XmlReader::getAttributes() {
    std::map<std::string, std::string> attributes;
    if (cursor >= elements.size()) return attributes;
    for (const auto& [name, value] : elements[cursor].attributes) {
        // An empty value skips decoding because "<X></X>" holds no literal and would fail the
        // count of three.
        attributes[name] = value.empty() ? value : getStringFromSecondSaxParse(value);
    }
    return attributes;
}

std::string XmlReader::getStringFromSecondSaxParse(const std::string& text) {
    std::vector<Element> parsed;
    saxParse("<X>" + text + "</X>", parsed);
    // One literal yields start tag, literal and end tag, so the value sits at index 1. While
    // saxParse fills nothing, the count is 0 and each call fails here.
    if (parsed.size() != 3) {
        std::string message;
        StringSprl(message, Error_Xml_Expected_Single_Element__d_Mess_EN_PRIVATE, static_cast<int>(parsed.size()));
        fail(message, NotOneElement);
    }
    if (!parsed[1].isLiteral()) fail(formatted(Error_Xml_Element_Not_Literal__s_Mess_EN_PRIVATE, text), TagNotLiteral);
    return parsed[1].text;
}
