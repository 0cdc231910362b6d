#pragma once
// The XML library (Xerces-C) for the whole process: its initialisation and
// the one parse of XML that arrives from outside.
//
// Lifetime. initialise() may be called from any thread any number of times;
// the first call initialises the library, and it stays initialised until the
// process ends, when it is terminated once. Termination runs with the static
// objects' destructors, in reverse order of construction: an object whose
// destructor may still use the library (the security monitor, whose broker
// threads decode messages) calls initialise() in its constructor, before it
// is complete, and so is gone before the library ends.
//
// Parsing. parseXml reads a text that a peer sent, and refuses before any
// parse a text longer than the caller's bound or holding "<!DOCTYPE". The
// parser then loads no DTD and no external entity, expands no entity (with no
// document type there are only the predefined ones and character
// references), validates nothing, ignores namespaces, reads the bytes as
// UTF-8 whatever the text declares, and stops at an element nested deeper
// than the depth bound. Every refusal and every error of the text is an
// XmlParseError; nothing of a refused text is kept.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include <xercesc/dom/DOMDocument.hpp>

namespace XmlLibrary {

void initialise();

// The bounds of one parse.
struct XmlParseLimits {
    std::size_t maxBytes;       // the whole text, in bytes
    unsigned maxDepth = 32;     // elements nested, the root being depth 1
};

// A security message body: a name, a colon and a small document.
constexpr std::size_t SecurityBodyBytes = 64 * 1024;

// Why a text was refused or could not be read; what() says it in English.
class XmlParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A parsed document, with the parser that owns its nodes.
class ParsedXml {
public:
    ~ParsedXml();
    ParsedXml(ParsedXml&&) noexcept;
    ParsedXml& operator=(ParsedXml&&) = delete;
    ParsedXml(const ParsedXml&) = delete;
    ParsedXml& operator=(const ParsedXml&) = delete;

    // Never null: a parse that gives no document is an XmlParseError.
    xercesc::DOMDocument* document() const;

    class Parser;

private:
    friend ParsedXml parseXml(const char*, std::size_t, const XmlParseLimits&, const char*);
    explicit ParsedXml(std::unique_ptr<Parser> parser);

    std::unique_ptr<Parser> parser;
};

// Parses `size` bytes under the limits; `inputName` names the input in the
// library's messages. Initialises the library when needed. Throws
// XmlParseError.
ParsedXml parseXml(const char* bytes, std::size_t size, const XmlParseLimits& limits, const char* inputName);

}  // namespace XmlLibrary
