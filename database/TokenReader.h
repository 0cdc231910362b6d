#pragma once
// The class interface to reading a token stream: typed reads of keywords,
// values and element ends on a stream opened over a named file, an open
// DBFILE or a string.
//
// A reader works on the engine's current stream (database/TokenStream.h),
// which is its own as long as no other stream was opened after it: readers
// and writers end in the reverse order of their making. Failures are thrown
// as FacilityMessage<1001> ("TokenReader"): "Unexpected Token" (2), "Failed
// to read string" (3), "Failed to read text" (4). Integers never throw: a
// missing one reads as 12345678 (and is logged).
#include "database/DatabaseFile.h"
#include "general/InternedStrings.h"

#include <string>

// What the scoped element reads through.
class ITokenReader {
public:
    virtual void expect(const char* keyword) const = 0;
    virtual std::string readString() const = 0;
    virtual void expectEndToken() const = 0;

protected:
    ~ITokenReader() = default;
};

class TokenReader final : public ITokenReader {
public:
    // Reads an element: its keyword now, its end token when the scope ends.
    // The end never throws: a missing end token is logged.
    class Helper {
    public:
        Helper(ITokenReader& reader, const char* keyword);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        ITokenReader& reader;
    };

    // Not open.
    TokenReader();
    // Reads the string from its start; named "Memory buffer". `file` is not
    // used.
    TokenReader(std::string& text, DBFILE* file);
    // Opens the file at path for reading ("r"); when that fails the reader is
    // not open and getErrorStatus() tells why.
    TokenReader(const char* path, bool owns);
    // Reads the open file, which the stream closes when it ends.
    TokenReader(DBFILE* file, const std::string& name, bool owns);
    TokenReader(DBFILE* file, const char* name, bool owns);
    // Closes the stream when open and owned, ignoring the result.
    ~TokenReader();
    TokenReader(const TokenReader&) = delete;
    TokenReader& operator=(const TokenReader&) = delete;

    // Consumes the keyword, or throws "Unexpected Token" leaving the token
    // waiting.
    void expect(const char* keyword) const override;
    // A string value, or throws "Failed to read string".
    std::string readString() const override;
    // Consumes the end token, or throws "Unexpected Token".
    void expectEndToken() const override;

    // Whether the next token is the keyword (the end token for T_EndToken);
    // consumes nothing.
    bool is(const char* keyword) const;
    // Consumes the waiting token, else the waiting end token.
    void skip() const;
    bool eof() const;

    int readInteger() const;
    // An integer value, or throws "Unexpected Token" when none can be read:
    // for values that pick rows, where 12345678 must never stand in.
    int readCheckedInteger() const;
    bool readBool() const;
    // The string value as a heap text (free with Str_Deallocate).
    char* readStringToHeap() const;
    // One-line elements: keyword, value, end token.
    std::string expectString(const char* keyword) const;
    int expectInteger(const char* keyword) const;
    // Keyword, length, text block, end token.
    std::string expectText(const char* keyword) const;
    // A text block of the given length (the length value read before it);
    // length 0 gives the empty text.
    std::string readText(int& length) const;
    // Reads the length value first.
    std::string readText() const;

    int getDataFormatVersion() const;
    static int getCurrentTokenStreamFormatVersion();
    // The open's failure text; null when the open succeeded or none was made.
    const char* getErrorStatus() const;
    const char* getFileName() const;

    // When open: marks the reader closed and returns token_close's result;
    // else null.
    const char* close();
    // Closes and frees a reader; nothing for null.
    static void deleter(TokenReader* reader);

private:
    void openOn(DBFILE* file, const char* name);

    const char* errorStatus = nullptr;
    bool owns = false;
    bool isOpen = false;
    InternedString fileName;
};
