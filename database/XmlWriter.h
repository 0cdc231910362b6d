#pragma once
// The XML side of GenericWriter: elements as tag pairs, values as the text
// between them. Nothing in the server writes XML through it today.
//
// Text and attribute values are escaped (general/XmlEscape.h), so a value
// can never end its element or attribute early; tag and attribute names are
// the program's own keywords and are written as they are. No newline or
// indentation is added. A null tag or attribute name writes nothing for it
// and sets the stream's bad state.
#include <map>
#include <ostream>
#include <sstream>
#include <string>

class XmlWriter {
public:
    // Attributes in the order of their name texts' addresses (names are
    // keyword constants), not of their letters.
    using Attributes = std::map<const char*, std::string>;

    // Writes the opening tag now and the end tag when the scope ends.
    class Helper {
    public:
        Helper(XmlWriter& writer, const char* tag);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        XmlWriter& writer;
        const char* tag;
    };

    // Writes to the stream.
    explicit XmlWriter(std::ostream& out);
    // Writes to an internal stream; the string receives everything written
    // when the writer is destroyed (and holds its old text until then).
    explicit XmlWriter(std::string& text);
    ~XmlWriter();
    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    void write(const char* tag);                           // "<tag>"
    void write(const char* tag, const Attributes& attributes);  // "<tag a="v">"
    void writeEndToken(const char* tag);                   // "</tag>"
    // Opening tag, the escaped text, end tag.
    void writeStringLn(const char* tag, const std::string& value);
    void writeStringLn(const char* tag, const std::string& value, const Attributes& attributes);
    // Opening tag, the number in decimal, end tag.
    void writeIntegerLn(const char* tag, int value);

private:
    // Writes the name, or sets the bad state for a null one.
    void name(const char* text);

    std::ostringstream own;
    std::ostream& out;
    std::string* target = nullptr;
};
