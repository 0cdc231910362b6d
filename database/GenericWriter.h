#pragma once
// Writing a named structure as a token stream or as XML: the writer holds a
// TokenWriter or an XmlWriter and forwards every operation to the one it
// holds. The relational commands and answers are written through it, always
// as token streams.
//
// A writer into a string completes the string when it ends: a token writer
// when its stream closes (as the generic writer is destroyed), an XML writer
// when it is destroyed. Element scopes must end before their writer.
#include "database/TokenWriter.h"
#include "database/XmlWriter.h"

#include <memory>
#include <string>

class GenericWriter {
public:
    using AutoPtr = std::unique_ptr<GenericWriter>;

    // An element scope of the writer held: the element's end is written
    // when the scope ends.
    class Helper {
    public:
        explicit Helper(std::unique_ptr<TokenWriter::Helper> token);
        explicit Helper(std::unique_ptr<XmlWriter::Helper> xml);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        std::unique_ptr<TokenWriter::Helper> token;
        std::unique_ptr<XmlWriter::Helper> xml;
    };

    // Takes the writer over and destroys it with itself.
    explicit GenericWriter(std::unique_ptr<TokenWriter> writer);
    explicit GenericWriter(std::unique_ptr<XmlWriter> writer);
    GenericWriter(const GenericWriter&) = delete;
    GenericWriter& operator=(const GenericWriter&) = delete;

    // A whole in-memory token stream ("Memory Buffer", never compressed)
    // appended to the string, which must outlive the writer.
    static AutoPtr createTokenWriter(std::string& text);
    // XML into the string, which receives it when the writer is destroyed.
    static AutoPtr createXmlWriter(std::string& text);

    // Opens an element one indentation step deeper; it ends with the scope.
    std::unique_ptr<Helper> write(const char* keyword);
    // A named string value: one line in a token stream, a tag pair in XML.
    void writeString(const char* keyword, const std::string& value);
    void writeInteger(const char* keyword, int value);

private:
    std::unique_ptr<TokenWriter> token;
    std::unique_ptr<XmlWriter> xml;
};
