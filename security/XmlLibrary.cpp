#include "security/XmlLibrary.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

namespace XmlLibrary {

namespace {

using namespace xercesc;

// Holds the library from the first initialise() to the end of the process.
class LibraryLifetime {
public:
    LibraryLifetime() { XMLPlatformUtils::Initialize(); }
    ~LibraryLifetime() { XMLPlatformUtils::Terminate(); }
    LibraryLifetime(const LibraryLifetime&) = delete;
    LibraryLifetime& operator=(const LibraryLifetime&) = delete;
};

// The library's text in the local code page; empty for none.
std::string localText(const XMLCh* text) {
    if (!text) return {};
    char* local = XMLString::transcode(text);
    std::string result = local ? local : "";
    XMLString::release(&local);
    return result;
}

// Every error of the text ends the parse with its position and reason;
// warnings change nothing.
class ThrowingErrorHandler : public ErrorHandler {
public:
    void warning(const SAXParseException&) override {}
    void error(const SAXParseException& failure) override { raise(failure); }
    void fatalError(const SAXParseException& failure) override { raise(failure); }
    void resetErrors() override {}

private:
    [[noreturn]] static void raise(const SAXParseException& failure) {
        throw XmlParseError("line " + std::to_string(failure.getLineNumber()) + ", column " +
                            std::to_string(failure.getColumnNumber()) + ": " + localText(failure.getMessage()));
    }
};

const char* const DoctypeOpening = "<!DOCTYPE";

bool holdsDoctype(const char* bytes, std::size_t size) {
    const std::size_t length = std::strlen(DoctypeOpening);
    return std::search(bytes, bytes + size, DoctypeOpening, DoctypeOpening + length) != bytes + size;
}

}  // namespace

void initialise() {
    // A function-local static is made once, whatever the threads, and ends
    // with the process.
    static LibraryLifetime lifetime;
}

// The parser of one text: Xerces' DOM parser with the depth bound added where
// the scanner reports an element. A document type never reaches it: with the
// bytes read as UTF-8, the search before the parse sees every one.
class ParsedXml::Parser : public XercesDOMParser {
public:
    explicit Parser(unsigned maxDepth) : maxDepth(maxDepth) {
        setErrorHandler(&errors);
        setValidationScheme(Val_Never);
        setDoNamespaces(false);
        setDoSchema(false);
        setLoadSchema(false);
        setLoadExternalDTD(false);
        setSkipDTDValidation(true);
        setDisableDefaultEntityResolution(true);
        setCreateEntityReferenceNodes(false);
        setExitOnFirstFatalError(true);
    }

    void startElement(const XMLElementDecl& elemDecl, const unsigned int urlId, const XMLCh* const elemPrefix,
                      const RefVectorOf<XMLAttr>& attrList, const XMLSize_t attrCount, const bool isEmpty,
                      const bool isRoot) override {
        if (depth + 1 > maxDepth)
            throw XmlParseError("elements are nested deeper than " + std::to_string(maxDepth));
        const unsigned outside = depth++;
        XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
        // The DOM parser ends an empty element itself, through endElement;
        // should it not, the element ends here.
        if (isEmpty && depth > outside) depth = outside;
    }

    void endElement(const XMLElementDecl& elemDecl, const unsigned int urlId, const bool isRoot,
                    const XMLCh* const elemPrefix) override {
        XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
        if (depth > 0) --depth;
    }

private:
    ThrowingErrorHandler errors;
    unsigned maxDepth;
    unsigned depth = 0;
};

ParsedXml::ParsedXml(std::unique_ptr<Parser> p) : parser(std::move(p)) {}
ParsedXml::ParsedXml(ParsedXml&&) noexcept = default;
ParsedXml::~ParsedXml() = default;

DOMDocument* ParsedXml::document() const { return parser->getDocument(); }

ParsedXml parseXml(const char* bytes, std::size_t size, const XmlParseLimits& limits, const char* inputName) {
    if (size > limits.maxBytes)
        throw XmlParseError("the text of " + std::to_string(size) + " bytes is longer than the bound of " +
                            std::to_string(limits.maxBytes) + " bytes");
    if (holdsDoctype(bytes, size)) throw XmlParseError("a document type is not accepted");
    initialise();

    auto parser = std::make_unique<ParsedXml::Parser>(limits.maxDepth);
    MemBufInputSource input(reinterpret_cast<const XMLByte*>(bytes), size, inputName, false);
    input.setEncoding(u"UTF-8");
    try {
        parser->parse(input);
    } catch (const XMLException& failure) {
        throw XmlParseError(localText(failure.getMessage()));
    } catch (const DOMException& failure) {
        throw XmlParseError(localText(failure.getMessage()));
    }
    if (!parser->getDocument() || !parser->getDocument()->getDocumentElement())
        throw XmlParseError("the text holds no document element");
    return ParsedXml(std::move(parser));
}

}  // namespace XmlLibrary
