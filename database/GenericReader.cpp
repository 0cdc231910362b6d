// GenericReader: forwarding to the token or XML reader held.
#include "database/GenericReader.h"

#include "database/DatabaseMessages.h"

// One of the two scopes is set and the other stays null, so ending this wrapper ends a single
// element.
GenericReader::Helper::Helper(std::unique_ptr<TokenReader::Helper> t) : token(std::move(t)) {}

GenericReader::Helper::Helper(std::unique_ptr<XmlReader::Helper> x) : xml(std::move(x)) {}

// Defaulted, yet this is where the element's end gets read: destroying the scope that is set does
// it.
GenericReader::Helper::~Helper() = default;

// The reader must not be null: the operations test the XML pointer alone and otherwise use the
// token reader unchecked.
GenericReader::GenericReader(std::unique_ptr<TokenReader> reader) : token(std::move(reader)) {}

GenericReader::GenericReader(std::unique_ptr<XmlReader> reader) : xml(std::move(reader)) {}

GenericReader::AutoPtr GenericReader::createTokenReader(std::string& text) {
    return std::make_unique<GenericReader>(std::make_unique<TokenReader>(text, nullptr));
}

GenericReader::AutoPtr GenericReader::createTokenReader(DBFILE* file) {
    return std::make_unique<GenericReader>(
        std::make_unique<TokenReader>(file, String_Memory_Buffer_Writer_Mess_EN_PRIVATE, true));
}

GenericReader::AutoPtr GenericReader::createXmlReader(std::string& text) {
    return std::make_unique<GenericReader>(std::make_unique<XmlReader>(text));
}

bool GenericReader::is(const char* keyword) const { return xml ? xml->is(keyword) : token->is(keyword); }

void GenericReader::skip() {
    if (xml) {
        xml->skip();
    } else {
        token->skip();
    }
}

std::unique_ptr<GenericReader::Helper> GenericReader::expectToken(const char* keyword) {
    // The inner scope consumes the opening as it is constructed and needs the reader again when it
    // ends, so it must be destroyed before this generic reader.
    if (xml) return std::make_unique<Helper>(std::make_unique<XmlReader::Helper>(*xml, keyword));
    return std::make_unique<Helper>(std::make_unique<TokenReader::Helper>(*token, keyword));
}

std::string GenericReader::readString() { return xml ? xml->readString() : token->readString(); }

std::string GenericReader::expectString(const char* keyword) {
    return xml ? xml->expectString(keyword) : token->expectString(keyword);
}

int GenericReader::readInteger() { return xml ? xml->readInteger() : token->readCheckedInteger(); }

int GenericReader::expectInteger(const char* keyword) {
    if (xml) return xml->expectInteger(keyword);
    // Opening, value and end are read one by one to get the checked read in the middle. If the
    // value is no integer, the exception leaves before the element's end is consumed.
    token->expect(keyword);
    const int value = token->readCheckedInteger();
    token->expectEndToken();
    return value;
}
