// TokenWriter: typed writes over the token-stream engine.
#include "database/TokenWriter.h"

#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "general/ProductLogger.h"
#include "database/TokenStream.h"
#include "general/Assertions.h"
#include "generic/Message.h"

#include <climits>
#include <cstring>

namespace {

constexpr int WriterFacility = 1000;
constexpr int BadIndent = 2;
constexpr int StreamFailed = 3;

// Carries the stream's or the writer's own message in an exception whose type includes facility
// 1000, so a handler can catch this writer's errors apart from those of other facilities.
[[noreturn]] void fail(const char* text, int number) { throw FacilityMessage<WriterFacility>(text, number); }

}  // namespace

// ---- the scoped element ----

TokenWriter::Helper::Helper(TokenWriter& w, const char* keyword) : writer(w) {
    writer.write(keyword);
    // The level rises after the opener is out. With the indentation at 2, the opener stands at 2
    // and whatever is written inside the scope at 3.
    writer.addIndent();
}

TokenWriter::Helper::~Helper() {
    // removeIndent throws when the scope's body has already taken the indentation down to 0. An
    // exception that left a destructor would end the process, so it is logged and dropped here.
    try {
        writer.writeEndToken();
        writer.removeIndent();
    } catch (...) {
        Debug::logDebugEvent("Exception in TokenWriter::Helper class destructor.");
        zek_assert_fn(Internal_Lost_Exception_Mess_EN_PRIVATE, __FILE__, __LINE__);
    }
}

// ---- opening and closing ----

TokenWriter::TokenWriter() = default;

// Sets the indentation and opens nothing. The write methods don't check isOpen, so such a writer
// still writes to whichever stream is current in the engine.
TokenWriter::TokenWriter(int startIndent) : indent(startIndent) {}

TokenWriter::TokenWriter(std::string& text, DBFILE* file)
    : owns(true), isOpen(true), name(Str_Save_Ex(nullptr, String_Memory_Buffer_Writer_Mess_EN_PRIVATE)) {
    db_ftoken_init(nullptr, nullptr, name.get(), text, file, false, true);
}

TokenWriter::TokenWriter(const char* path, bool ownsStream) : owns(ownsStream), name(Str_Save_Ex(nullptr, path)) {
    DBFILE* file = nullptr;
    errorStatus = db_sys_file_open(path, SWrite, &file);
    if (!errorStatus) openOn(file, path);
}

TokenWriter::TokenWriter(DBFILE* file, const std::string& fileName, bool ownsStream)
    : TokenWriter(file, fileName.c_str(), ownsStream) {}

TokenWriter::TokenWriter(DBFILE* file, const char* fileName, bool ownsStream)
    : owns(ownsStream), name(Str_Save_Ex(nullptr, fileName)) {
    openOn(file, fileName);
}

void TokenWriter::openOn(DBFILE* file, const char* fileName) {
    db_ftoken_init(nullptr, nullptr, fileName, file, false, false);
    // Set even when the stream failed while writing its header: the engine has made it current, so
    // it must still be closed, and close() then gives that failure.
    isOpen = true;
}

TokenWriter::~TokenWriter() {
    // Ownership matters only here. A writer that doesn't own its stream leaves it open when
    // destroyed, while an explicit close() ends it either way.
    if (!isOpen || !owns) return;
    try {
        close();
    } catch (...) {
        Debug::logDebugEvent("Exception in TokenWriter class destructor.");
    }
}

const char* TokenWriter::close() {
    if (!isOpen) return nullptr;
    // Cleared before the engine call so that a second close(), or the destructor after it, does
    // nothing. Another token_close would end the stream that was resumed underneath.
    isOpen = false;
    return token_close();
}

void TokenWriter::deleter(TokenWriter* writer) {
    if (!writer) return;
    // Closes regardless of ownership and drops the result. The destructor then finds the writer
    // closed.
    writer->close();
    delete writer;
}

// ---- writing ----

void TokenWriter::write(const char* keyword) { put_token(indent, keyword); }

void TokenWriter::writeLn(const char* keyword) {
    put_token(indent, keyword);
    end_line();
}

void TokenWriter::write(int value) { put_integer(value); }

void TokenWriter::writeInteger(int value) { put_integer(value); }

void TokenWriter::writeLn(int value) {
    put_integer(value);
    end_line();
}

void TokenWriter::write(const std::string& value) { put_string(value.c_str()); }

void TokenWriter::writeLn(const std::string& value) {
    put_string(value.c_str());
    end_line();
}

void TokenWriter::writeLn() { end_line(); }

void TokenWriter::writeStringLn(const char* keyword, const std::string& value) {
    put_token_string(indent, keyword, value.c_str());
    end_line();
}

void TokenWriter::writeIntegerLn(const char* keyword, int value) {
    put_token_integer(indent, keyword, value);
    end_line();
}

void TokenWriter::writeBoolLn(const char* keyword, bool value) { writeIntegerLn(keyword, value ? 1 : 0); }

void TokenWriter::writeRealLn(const char* keyword, float value) {
    put_token_real(indent, keyword, value);
    end_line();
}

void TokenWriter::writeEndToken() { end_token(indent); }

void TokenWriter::writeEndTokenWithoutIndent() { end_token(0); }

void TokenWriter::writeText(const std::string& text) {
    // The block ends at the first NUL, and its length says so.
    std::string::size_type length = std::strlen(text.c_str());
    // put_integer takes an int, so a longer text is cut to INT_MAX bytes and the written length
    // still matches the bytes that follow.
    if (length > static_cast<std::string::size_type>(INT_MAX)) {
        zek_assert_fn(Internal_Text_Length_Above_INT_MAX_Mess_EN_PRIVATE, __FILE__, __LINE__);
        length = INT_MAX;
    }
    put_integer(static_cast<int>(length));
    end_line();
    // The bytes go out raw, without escaping. A five-byte string with a NUL at index 2 gives the
    // length 2 and two bytes. The cast keeps bytes from 128 up positive.
    for (std::string::size_type i = 0; i < length; ++i)
        if (!token_putc(static_cast<unsigned char>(text[i]))) break;
    // The stream keeps its first failure, so this also throws for a write that failed before this
    // block.
    if (const char* failure = token_write_failed()) fail(failure, StreamFailed);
}

TokenWriter& TokenWriter::addIndent() {
    ++indent;
    return *this;
}

void TokenWriter::removeIndent() {
    // Checked before the decrement, so the indentation stays at 0 when this throws.
    if (indent <= 0) fail(Error_Bad_Indent_Mess_EN_PRIVATE, BadIndent);
    --indent;
}

const char* TokenWriter::writeFailed() { return token_write_failed(); }

const char* TokenWriter::getErrorStatus() const { return errorStatus; }
