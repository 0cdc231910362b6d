// GenericWriter: forwarding to the token or XML writer held.
#include "database/GenericWriter.h"

// As in the reader, one scope is set and the other stays null.
GenericWriter::Helper::Helper(std::unique_ptr<TokenWriter::Helper> t) : token(std::move(t)) {}

GenericWriter::Helper::Helper(std::unique_ptr<XmlWriter::Helper> x) : xml(std::move(x)) {}

// Destroying the scope that is set writes the element's end, so nested scopes must be destroyed
// innermost first, or the ends come out in the wrong order.
GenericWriter::Helper::~Helper() = default;

// The writer must not be null: each operation tests the XML pointer alone and otherwise uses the
// token writer unchecked.
GenericWriter::GenericWriter(std::unique_ptr<TokenWriter> writer) : token(std::move(writer)) {}

GenericWriter::GenericWriter(std::unique_ptr<XmlWriter> writer) : xml(std::move(writer)) {}

GenericWriter::AutoPtr GenericWriter::createTokenWriter(std::string& text) {
    return std::make_unique<GenericWriter>(std::make_unique<TokenWriter>(text, nullptr));
}

GenericWriter::AutoPtr GenericWriter::createXmlWriter(std::string& text) {
    return std::make_unique<GenericWriter>(std::make_unique<XmlWriter>(text));
}

std::unique_ptr<GenericWriter::Helper> GenericWriter::write(const char* keyword) {
    // The opening is written as the inner scope is constructed, so values written afterwards land
    // inside this element for as long as the caller keeps the result.
    if (xml) return std::make_unique<Helper>(std::make_unique<XmlWriter::Helper>(*xml, keyword));
    return std::make_unique<Helper>(std::make_unique<TokenWriter::Helper>(*token, keyword));
}

void GenericWriter::writeString(const char* keyword, const std::string& value) {
    if (xml) {
        xml->writeStringLn(keyword, value);
    } else {
        token->writeStringLn(keyword, value);
    }
}

void GenericWriter::writeInteger(const char* keyword, int value) {
    if (xml) {
        xml->writeIntegerLn(keyword, value);
    } else {
        token->writeIntegerLn(keyword, value);
    }
}
