// The token-stream function interface: the current stream and the suspended
// ones, the version line, the tokenizer and the parse-error report.
#include "database/TokenStream.h"

#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "database/TokenData.h"
#include "database/TokenKeywords.h"
#include "general/InternedStrings.h"
#include "general/GeneralMessages.h"
#include "general/Logger.h"
#include "general/NumberText.h"
#include "general/ProductBuild.h"
#include "general/Report.h"
#include "general/ServerTime.h"
#include "general/StringFunctions.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

int CompressData = 1;
int CompressLevel = 1;
const int currentTokenStreamFormatVersion = 9;

namespace {

// What a missing integer or real reads as.
constexpr int MissingInteger = 12345678;

// The current stream and, below it, the suspended ones (last opened last).
std::vector<std::unique_ptr<token_data>> streams;

token_data* current() { return streams.empty() ? nullptr : streams.back().get(); }

// White space of the POSIX locale.
bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A heap copy of the bytes with a terminator; null when they do not fit.
char* heapCopy(const char* bytes, std::size_t length) {
    if (length >= static_cast<std::size_t>(INT_MAX)) return nullptr;
    char* copy = Str_AllocateLen(static_cast<int>(length));
    if (copy) {
        std::memcpy(copy, bytes, length);
        copy[length] = '\0';
    }
    return copy;
}

char* heapCopy(const std::string& text) { return heapCopy(text.data(), text.size()); }

// The bytes one piece of the stream takes (a token with the blanks before
// it, the version line, a text block), counted against TokenPieceLimit.
// Past the limit the stream fails and every further byte reads as the end.
class PieceBytes {
public:
    PieceBytes(token_data& stream, const char* piece) : stream(stream), piece(piece) {}

    int getc() {
        if (!count()) return -1;
        return stream.getc();
    }
    // Counts a byte that the caller takes by peeking and then getting it.
    bool count() {
        if (++taken <= TokenPieceLimit) return true;
        stream.tooLong(piece);
        return false;
    }

private:
    token_data& stream;
    const char* piece;
    std::size_t taken = 0;
};

// ---- opening ----

void writeVersionLine(const char* word1, const char* word2, const char* name) {
    char version[64];
    std::snprintf(version, sizeof version, "Version:%d, Build:%d ", currentTokenStreamFormatVersion, TolvaBuildNumber);
    token_puts(version);
    for (const char* word : {word1, word2, name}) {
        if (!word) continue;
        token_puts(word);
        token_putc(' ');
    }
    token_puts(Time_Stamp().c_str());
}

// The number after "Version:" at the start of the line, else 5.
int versionOf(const char* line) {
    const char prefix[] = "Version:";
    const int oldFormat = 5;
    if (!line || std::strncmp(line, prefix, sizeof prefix - 1) != 0) return oldFormat;
    const char* digits = line + sizeof prefix - 1;
    bool negative = *digits == '-';
    if (*digits == '-' || *digits == '+') ++digits;
    if (*digits < '0' || *digits > '9') return oldFormat;
    long long value = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        value = value * 10 + (*digits - '0');
        if (value > INT_MAX) return oldFormat;
    }
    return static_cast<int>(negative ? -value : value);
}

void openStream(std::unique_ptr<token_data> owned, const char* word1, const char* word2, const char* name) {
    token_data* stream = owned.get();
    streams.push_back(std::move(owned));
    if (!stream->has(token_data::Reading)) {
        stream->startWriting(CompressData != 0, CompressLevel);
        writeVersionLine(word1, word2, name);
        stream->dataFormatVersion = currentTokenStreamFormatVersion;
        return;
    }
    stream->startReading();
    if (stream->failure()) return;
    HeapText line(read_line_no_string_table());
    stream->dataFormatVersion = versionOf(line.get());
}

// ---- the tokenizer ----

// Reads the next token: an end token (">"), or a token text ended by "<"
// (a keyword), by ">" (a value) or by the end of the stream (neither).
void readToken(token_data& s) {
    s.clear(token_data::TokenWaiting | token_data::EndTokenWaiting);
    if (s.failure()) return;
    PieceBytes bytes(s, "token");
    if (!s.has(token_data::OpenerConsumed)) {
        int c = bytes.getc();
        for (; c != -1 && isBlank(c); c = bytes.getc())
            if (c == '\n') s.countLine();
        if (c == -1) return;
        if (c == '>') {
            s.set(token_data::EndTokenWaiting);
            return;
        }
        // Any other byte opens the token (writers put "<" there).
    }
    s.clear(token_data::OpenerConsumed);
    s.token.clear();
    for (;;) {
        int c = bytes.getc();
        if (s.failure()) return;
        if (c == -1) {
            s.set(token_data::TokenWaiting);
            return;
        }
        if (c == '<') {
            s.set(token_data::TokenWaiting | token_data::OpenerConsumed);
            return;
        }
        if (c == '>') {
            s.set(token_data::TokenWaiting | token_data::EndTokenWaiting);
            return;
        }
        if (c == '\\') {
            int escaped = bytes.getc();
            if (s.failure()) return;
            // A backslash that is the stream's last byte stays in the text.
            if (escaped == -1) {
                s.token += '\\';
                s.set(token_data::TokenWaiting);
                return;
            }
            c = escaped;
        }
        if (c == '\n') s.countLine();
        s.token += static_cast<char>(c);
    }
}

void readTokenUnlessWaiting(token_data& s) {
    if (!s.has(token_data::TokenWaiting) && !s.has(token_data::EndTokenWaiting)) readToken(s);
}

// "Key" matches "Key", "Key " and "Key\n...", not "Keys".
bool matches(const std::string& text, const char* keyword) {
    std::string::size_type length = std::strlen(keyword);
    if (text.size() < length || text.compare(0, length, keyword) != 0) return false;
    return text.size() == length || isBlank(static_cast<unsigned char>(text[length]));
}

bool valueWaiting(const token_data& s) {
    return s.has(token_data::TokenWaiting) && s.has(token_data::EndTokenWaiting) && !s.has(token_data::AtEnd);
}

void consumeValue(token_data& s) { s.clear(token_data::TokenWaiting | token_data::EndTokenWaiting); }

// The first parse error of a stream: one report line, and a backup of the
// file's current copy unless one exists. A stream in memory has no file to
// back up.
void parseError(token_data& s, const char* expected) {
    if (s.parseErrorReported) return;
    s.parseErrorReported = true;
    Mess_ReportNLS(nullptr, SEV_ERROR, Error_Parse_Error__s_d_s_Mess_EN_PRIVATE, __FILE__, __LINE__,
                   s.name().c_str(), s.line(), expected);
    if (!s.file() || s.name().empty()) return;
    std::string currentCopy = s.name() + DB_current_suffix;
    std::string backup = currentCopy + ".bak";
    if (!db_fexists(backup.c_str(), 0)) db_fcopy(currentCopy.c_str(), backup.c_str());
}

// Reads a value token for a number; null, or the reason it is not there.
template <class Number, class Convert>
const char* getNumber(Number* value, const char* expected, Convert convert) {
    token_data* s = current();
    if (!s) return String_No_File_Currently_Open_Mess_EN_PRIVATE;
    readTokenUnlessWaiting(*s);
    if (s->failure()) return String_Unknown_IO_Failure_Mess_EN_PRIVATE;
    if (!valueWaiting(*s)) {
        parseError(*s, expected);
        return String_Unable_To_Read_Token_Stream_Mess_EN_PRIVATE;
    }
    Number number{};
    bool converted = s->token.find('\0') == std::string::npos && convert(s->token.c_str(), &number);
    consumeValue(*s);
    if (!converted) {
        parseError(*s, expected);
        return String_Data_Not_Convertible_Mess_EN_PRIVATE;
    }
    *value = number;
    return nullptr;
}

// The string value waiting, consumed; false (after a parse error) when none.
bool takeString(std::string& value) {
    token_data* s = current();
    if (!s) return false;
    readTokenUnlessWaiting(*s);
    if (s->failure()) return false;
    if (!valueWaiting(*s)) {
        parseError(*s, String_Expecting_String_Mess_EN_PRIVATE);
        return false;
    }
    value = s->token;
    consumeValue(*s);
    return true;
}

}  // namespace

// ---- streams ----

void db_ftoken_init(const char* word1, const char* word2, const char* name, DBFILE* file, bool reading, bool) {
    openStream(std::make_unique<token_data>(file, nullptr, name, reading), word1, word2, name);
}

void db_ftoken_init(const char* word1, const char* word2, const char* name, std::string& text, DBFILE*,
                    bool reading, bool) {
    openStream(std::make_unique<token_data>(nullptr, &text, name, reading), word1, word2, name);
}

const char* token_close() {
    if (streams.empty()) return String_Close_File_Failed_Mess_EN_PRIVATE;
    const char* result = streams.back()->finish();
    streams.pop_back();
    return result;
}

std::size_t token_depth() { return streams.size(); }

void token_close_to(std::size_t depth) {
    while (streams.size() > depth) token_close();
}

void token_set_compression(int level) {
    if (level < -1 || level > 9) return;
    CompressLevel = level;
    CompressData = level != 0;
}

int token_getDataFormatVersion() {
    token_data* s = current();
    return s ? s->dataFormatVersion : 5;
}

int token_getCurrentTokenStreamFormatVersion() { return currentTokenStreamFormatVersion; }

const char* token_write_failed() {
    token_data* s = current();
    if (!s) return String_No_File_Currently_Open_Mess_EN_PRIVATE;
    if (s->has(token_data::Reading)) return String_File_Open_For_Input_Mess_EN_PRIVATE;
    return s->failure();
}

const char* token_read_failed() {
    token_data* s = current();
    if (!s) return String_No_File_Currently_Open_Mess_EN_PRIVATE;
    if (!s->has(token_data::Reading)) return String_File_Open_For_Output_Mess_EN_PRIVATE;
    return s->failure();
}

void token_reset() {
    streams.clear();
    CompressData = 1;
    CompressLevel = 1;
}

std::string get_token_filepath() {
    token_data* s = current();
    return DBFILE_filePath(s ? s->file() : nullptr);
}

// ---- bytes ----

int token_putc(int byte) {
    token_data* s = current();
    return s ? s->putc(byte) : 0;
}

int token_puts(const char* text) {
    token_data* s = current();
    if (!s || s->failure()) return 0;
    for (; text && *text; ++text)
        if (!s->putc(static_cast<unsigned char>(*text))) return 0;
    return 1;
}

int token_getc() {
    token_data* s = current();
    return s ? s->getc() : -1;
}

int token_peekc() {
    token_data* s = current();
    return s ? s->peekc() : -1;
}

// ---- writing the body ----

void put_token(int indent, const char* keyword) {
    for (int i = 0; i < indent; ++i)
        if (!token_putc(' ')) break;
    token_putc('<');
    token_puts(keyword);
    token_putc(' ');
}

void put_integer(int value) {
    char text[IntegerTextRoom];
    inttostr(text, value);
    token_putc('<');
    token_puts(text);
    token_puts("> ");
}

void put_real(double value) {
    char text[RealTextRoom];
    realtostr(text, value);
    token_putc('<');
    token_puts(text);
    token_puts("> ");
}

void put_string(const char* value) {
    token_putc('<');
    for (; value && *value; ++value) {
        if (*value == '<' || *value == '>' || *value == '\\') token_putc('\\');
        token_putc(static_cast<unsigned char>(*value));
    }
    token_puts("> ");
}

void put_token_integer(int indent, const char* keyword, int value) {
    put_token(indent, keyword);
    put_integer(value);
    token_puts("> ");
}

void put_token_real(int indent, const char* keyword, double value) {
    put_token(indent, keyword);
    put_real(value);
    token_puts("> ");
}

void put_token_string(int indent, const char* keyword, const char* value) {
    put_token(indent, keyword);
    put_string(value);
    token_puts("> ");
}

void end_token(int indent) {
    for (int i = 0; i < indent; ++i)
        if (!token_putc(' ')) break;
    token_puts(">\n");
}

void end_line() { token_putc('\n'); }

// ---- reading the body ----

bool is_token(const char* keyword) {
    token_data* s = current();
    if (!s || s->failure()) return false;
    if (keyword == T_EndToken) {
        // After a text block whose bytes may have swallowed the end token: a
        // next byte other than ">" counts as that end token.
        if (!s->has(token_data::EndTokenWaiting) && s->mightHaveGotEndToken > 0) {
            PieceBytes blanks(*s, "run of blanks");
            int c = s->peekc();
            for (; c != -1 && isBlank(c) && blanks.count(); c = s->peekc()) s->getc();
            if (s->failure()) return false;
            if (c != '>') {
                --s->mightHaveGotEndToken;
                s->set(token_data::EndTokenWaiting);
                return true;
            }
        }
        readTokenUnlessWaiting(*s);
        return s->has(token_data::EndTokenWaiting) && !s->has(token_data::TokenWaiting);
    }
    s->mightHaveGotEndToken = 0;
    readTokenUnlessWaiting(*s);
    if (!s->has(token_data::TokenWaiting) || s->has(token_data::AtEnd)) return false;
    return matches(s->token, keyword);
}

bool get_token(const char* keyword) {
    if (is_token(keyword)) {
        current()->clear(keyword == T_EndToken ? token_data::EndTokenWaiting : token_data::TokenWaiting);
        return true;
    }
    token_data* s = current();
    if (s && !s->failure()) parseError(*s, keyword == T_EndToken ? ">" : keyword);
    return false;
}

void skip_token() {
    token_data* s = current();
    if (!s) return;
    s->clear(s->has(token_data::TokenWaiting) ? token_data::TokenWaiting : token_data::EndTokenWaiting);
}

bool got_eof() {
    token_data* s = current();
    return !s || s->has(token_data::AtEnd) || s->failure();
}

const char* getInteger(int* value) {
    return getNumber(value, String_Expecting_Integer_Mess_EN_PRIVATE, strtoint);
}

const char* getReal(double* value) { return getNumber(value, String_Expecting_Real_Mess_EN_PRIVATE, strtoreal); }

int get_integer() {
    int value = 0;
    if (const char* failure = getInteger(&value)) {
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "get_integer failed: %s", failure);
        return MissingInteger;
    }
    return value;
}

double get_real() {
    double value = 0;
    if (const char* failure = getReal(&value)) {
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "get_real failed: %s", failure);
        return MissingInteger;
    }
    return value;
}

char* get_string_ctx(StrCtx* context) {
    std::string value;
    if (!takeString(value)) return nullptr;
    return Str_Save_Ex(context, value.c_str());
}

char* get_string_no_string_table() {
    std::string value;
    if (!takeString(value)) return nullptr;
    return heapCopy(value);
}

char* get_text(int& length) {
    token_data* s = current();
    if (!s || length <= 0 || s->failure()) return nullptr;
    s->mightHaveGotEndToken = 0;
    if (static_cast<std::size_t>(length) > TokenPieceLimit) {
        s->tooLong("text block");
        return nullptr;
    }
    PieceBytes bytes(*s, "text block");
    // The rest of the line after the length value.
    int c = bytes.getc();
    for (; c != -1 && c != '\n'; c = bytes.getc()) {
    }
    if (c == -1) return nullptr;
    s->countLine();

    std::string text;
    int newlines = 0;
    int swallowed = 0;
    for (int i = 0; i < length; ++i) {
        c = bytes.getc();
        if (c == -1) return nullptr;
        if (c == '\n') {
            ++newlines;
            s->countLine();
        }
        // A ">" among the last bytes of a block that has newlines may be the
        // element's end token, counted into the length by an older writer.
        if (c == '>' && i >= length - newlines) ++swallowed;
        text += static_cast<char>(c);
    }
    if (swallowed > 0) {
        s->mightHaveGotEndToken = swallowed;
        return heapCopy(text);
    }
    // Otherwise everything up to the element's end token belongs to the text.
    for (c = bytes.getc(); c != '>'; c = bytes.getc()) {
        if (c == -1) return nullptr;
        if (c == '\n') s->countLine();
        text += static_cast<char>(c);
    }
    s->set(token_data::EndTokenWaiting);
    return heapCopy(text);
}

char* read_line_no_string_table() {
    token_data* s = current();
    if (!s) return heapCopy(std::string());
    PieceBytes bytes(*s, "line");
    std::string line;
    for (int c = bytes.getc(); c != -1 && c != '\n'; c = bytes.getc()) line += static_cast<char>(c);
    return heapCopy(line);
}
