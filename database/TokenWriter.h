#pragma once
// The class interface to writing a token stream: keywords, values and
// element ends at an indentation the writer keeps, on a stream opened over a
// named file, an open DBFILE or a string.
//
// A writer works on the engine's current stream (database/TokenStream.h),
// which is its own as long as no other stream was opened after it. Single
// writes report nothing: the stream keeps its first failure, which close()
// and writeFailed() give. Thrown as FacilityMessage<1000> ("TokenWriter"):
// "Bad indent when writing to token file" (2), and a failed stream after a
// text block (3).
#include "database/DatabaseFile.h"
#include "general/InternedStrings.h"

#include <string>

// What a writer offers through an interface.
class ITokenWriter {
public:
    virtual void writeStringLn(const char* keyword, const std::string& value) = 0;

protected:
    ~ITokenWriter() = default;
};

class TokenWriter final : public ITokenWriter {
public:
    // Writes an element: its opener now and its children one level further
    // in; the end token (at that level) when the scope ends. The end never
    // throws.
    class Helper {
    public:
        Helper(TokenWriter& writer, const char* keyword);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        TokenWriter& writer;
    };

    // Not open.
    TokenWriter();
    explicit TokenWriter(int indent);
    // Appends to the string (when closed, or per 4096 bytes), never
    // compressed; named "Memory Buffer". `file` is not used.
    TokenWriter(std::string& text, DBFILE* file);
    // Opens the file at path for writing ("w"); when that fails the writer is
    // not open and getErrorStatus() tells why.
    TokenWriter(const char* path, bool owns);
    // Writes the open file, which the stream closes when it ends.
    TokenWriter(DBFILE* file, const char* name, bool owns);
    TokenWriter(DBFILE* file, const std::string& name, bool owns);
    // Closes the stream when open and owned, ignoring the result.
    ~TokenWriter();
    TokenWriter(const TokenWriter&) = delete;
    TokenWriter& operator=(const TokenWriter&) = delete;

    void write(const char* keyword);    // element opener
    void writeLn(const char* keyword);  // opener and a newline
    void write(int value);
    void writeInteger(int value);
    void writeLn(int value);
    void write(const std::string& value);
    void writeLn(const std::string& value);
    void writeLn();
    // One-line elements followed by a newline.
    void writeStringLn(const char* keyword, const std::string& value) override;
    void writeIntegerLn(const char* keyword, int value);
    void writeBoolLn(const char* keyword, bool value);  // 1 or 0
    void writeRealLn(const char* keyword, float value);
    void writeEndToken();
    void writeEndTokenWithoutIndent();
    // A text block: the length, a newline, the bytes up to the first NUL.
    // Throws the stream's failure (3) when the stream has failed.
    void writeText(const std::string& text);

    TokenWriter& addIndent();
    // Throws "Bad indent when writing to token file" at indentation 0.
    void removeIndent();

    const char* writeFailed();
    const char* getErrorStatus() const;
    // When open: marks the writer closed and returns token_close's result
    // (the stream's first failure, or the file close's); else null.
    const char* close();
    // Closes and frees a writer; nothing for null.
    static void deleter(TokenWriter* writer);

private:
    void openOn(DBFILE* file, const char* name);

    const char* errorStatus = nullptr;
    int indent = 0;
    bool owns = false;
    bool isOpen = false;
    InternedString name;
};
