#pragma once
// Reading a named structure without knowing whether the text is a token
// stream or XML: the reader holds a TokenReader or an XmlReader and forwards
// every operation to the one it holds. The relational commands and answers
// are read through it, always over token streams.
//
// Failures pass through from the reader held: FacilityMessage<1001> from the
// token side ("Unexpected Token" 2, also for an integer value that does not
// read as one; "Failed to read string" 3),
// FacilityMessage<443> from the XML side (database/XmlReader.h).
#include "database/TokenReader.h"
#include "database/XmlReader.h"

#include <memory>
#include <string>

class GenericReader {
public:
    using AutoPtr = std::unique_ptr<GenericReader>;

    // An element scope of the reader held: its end is read when the scope
    // ends (a missing end is logged, never thrown).
    class Helper {
    public:
        explicit Helper(std::unique_ptr<TokenReader::Helper> token);
        explicit Helper(std::unique_ptr<XmlReader::Helper> xml);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        std::unique_ptr<TokenReader::Helper> token;
        std::unique_ptr<XmlReader::Helper> xml;
    };

    // Takes the reader over; destroying the generic reader destroys it (a
    // token reader that owns its stream closes it).
    explicit GenericReader(std::unique_ptr<TokenReader> reader);
    explicit GenericReader(std::unique_ptr<XmlReader> reader);
    GenericReader(const GenericReader&) = delete;
    GenericReader& operator=(const GenericReader&) = delete;

    // A token reader over the string, which must outlive it ("Memory
    // buffer"); a text too short for the stream header offers no element.
    static AutoPtr createTokenReader(std::string& text);
    // A token reader over the open file, owning and closing its stream.
    static AutoPtr createTokenReader(DBFILE* file);
    // An XML reader over the string (which offers no element: see
    // database/XmlReader.h).
    static AutoPtr createXmlReader(std::string& text);

    // Whether the next element opens with exactly that keyword; consumes
    // nothing.
    bool is(const char* keyword) const;
    // Consumes what is() looked at.
    void skip();
    // Consumes the element's opening; its end is read when the scope ends.
    std::unique_ptr<Helper> expectToken(const char* keyword);
    std::string readString();
    std::string expectString(const char* keyword);
    int readInteger();
    int expectInteger(const char* keyword);

private:
    std::unique_ptr<TokenReader> token;
    std::unique_ptr<XmlReader> xml;
};
