// TokenReader: typed reads over the token-stream engine.
#include "database/TokenReader.h"

#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "general/ProductLogger.h"
#include "database/TokenKeywords.h"
#include "database/TokenStream.h"
#include "general/Assertions.h"
#include "general/StringFunctions.h"
#include "generic/Message.h"

namespace {

// Wraps the engine's status codes and null returns in typed reads that throw a numbered message. A
// constructor puts a stream on top of the engine's stack, each read works on whatever stream is on
// top, and close() takes the top one off. The object keeps only its name, the open's error and two
// flags, so the order in which readers are opened and closed decides whose bytes a call gets.
constexpr int ReaderFacility = 1001;
constexpr int UnexpectedToken = 2;
constexpr int FailedToReadString = 3;
constexpr int FailedToReadText = 4;

[[noreturn]] void fail(const char* text, int number) { throw FacilityMessage<ReaderFacility>(text, number); }

}  // namespace

// ---- the scoped element ----

TokenReader::Helper::Helper(ITokenReader& r, const char* keyword) : reader(r) { reader.expect(keyword); }

TokenReader::Helper::~Helper() {
    // A destructor is noexcept by default, and this one may run while a failed read unwinds the
    // scope, so an escaping exception would end the process.
    try {
        reader.expectEndToken();
    } catch (...) {
        Debug::logDebugEvent("Exception in TokenReader::Helper class destructor.");
        zek_assert_fn(Internal_Lost_Exception_Mess_EN_PRIVATE, __FILE__, __LINE__);
    }
}

// ---- opening and closing ----

TokenReader::TokenReader() = default;

TokenReader::TokenReader(std::string& text, DBFILE* file)
    : owns(true), isOpen(true), fileName(Str_Save_Ex(nullptr, String_Memory_Buffer_Reader_Mess_EN_PRIVATE)) {
    db_ftoken_init(nullptr, nullptr, fileName.get(), text, file, true, true);
}

TokenReader::TokenReader(const char* path, bool ownsStream) : owns(ownsStream), fileName(Str_Save_Ex(nullptr, path)) {
    DBFILE* file = nullptr;
    // After a failed open no stream is pushed, so a read would go to whatever stream is current.
    // Check getErrorStatus() first.
    errorStatus = db_sys_file_open(path, SRead, &file);
    if (!errorStatus) openOn(file, path);
}

TokenReader::TokenReader(DBFILE* file, const std::string& name, bool ownsStream)
    : TokenReader(file, name.c_str(), ownsStream) {}

TokenReader::TokenReader(DBFILE* file, const char* name, bool ownsStream)
    : owns(ownsStream), fileName(Str_Save_Ex(nullptr, name)) {
    openOn(file, name);
}

void TokenReader::openOn(DBFILE* file, const char* name) {
    db_ftoken_init(nullptr, nullptr, name, file, true, false);
    isOpen = true;
}

TokenReader::~TokenReader() {
    // A reader that does not own its stream leaves it on the engine's stack, and close() must be
    // called to take it off.
    if (!isOpen || !owns) return;
    try {
        close();
    } catch (...) {
        Debug::logDebugEvent("Exception in TokenReader class destructor.");
    }
}

const char* TokenReader::close() {
    if (!isOpen) return nullptr;
    // Cleared first, so a second call returns null instead of closing the stream underneath.
    isOpen = false;
    return token_close();
}

void TokenReader::deleter(TokenReader* reader) {
    if (!reader) return;
    reader->close();
    delete reader;
}

// ---- reading ----

void TokenReader::expect(const char* keyword) const {
    if (!get_token(keyword)) fail(Error_Unexpected_Token_Mess_EN_PRIVATE, UnexpectedToken);
}

std::string TokenReader::readString() const {
    HeapText text(get_string_no_string_table());
    if (!text) fail(Error_Failed_To_Read_String_Mess_EN_PRIVATE, FailedToReadString);
    return text.get();
}

void TokenReader::expectEndToken() const { expect(T_EndToken); }

bool TokenReader::is(const char* keyword) const { return is_token(keyword); }

void TokenReader::skip() const { skip_token(); }

bool TokenReader::eof() const { return got_eof(); }

int TokenReader::readInteger() const { return get_integer(); }

int TokenReader::readCheckedInteger() const {
    int value = 0;
    // A value that is no number is consumed before the throw, while a keyword or end token found
    // in its place stays waiting.
    if (getInteger(&value) != nullptr) fail(Error_Unexpected_Token_Mess_EN_PRIVATE, UnexpectedToken);
    return value;
}

// A missing integer reads as 12345678, so it gives true.
bool TokenReader::readBool() const { return readInteger() != 0; }

char* TokenReader::readStringToHeap() const {
    char* text = get_string_no_string_table();
    if (!text) fail(Error_Failed_To_Read_String_Mess_EN_PRIVATE, FailedToReadString);
    return text;
}

// For "<Name <abc> >", expect takes "Name " up to the second "<", readString takes "abc" with its
// ">", and the last ">" is the end token.
std::string TokenReader::expectString(const char* keyword) const {
    expect(keyword);
    std::string value = readString();
    expectEndToken();
    return value;
}

int TokenReader::expectInteger(const char* keyword) const {
    expect(keyword);
    int value = readInteger();
    expectEndToken();
    return value;
}

std::string TokenReader::expectText(const char* keyword) const {
    expect(keyword);
    std::string text = readText();
    // The text read usually leaves the closing ">" waiting. If the counted bytes may have included
    // it, the engine accepts its absence.
    expectEndToken();
    return text;
}

std::string TokenReader::readText(int& length) const {
    HeapText text(get_text(length));
    if (text) return text.get();
    // get_text gives null both for length 0, where it consumes nothing, and for a failure. A
    // negative length therefore throws.
    if (length == 0) return std::string();
    fail(Error_Failed_To_Read_Text_Mess_EN_PRIVATE, FailedToReadText);
}

std::string TokenReader::readText() const {
    int length = readInteger();
    return readText(length);
}

int TokenReader::getDataFormatVersion() const { return token_getDataFormatVersion(); }

int TokenReader::getCurrentTokenStreamFormatVersion() { return token_getCurrentTokenStreamFormatVersion(); }

const char* TokenReader::getErrorStatus() const { return errorStatus; }

const char* TokenReader::getFileName() const { return fileName.get(); }
