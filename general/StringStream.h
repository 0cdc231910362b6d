#pragma once
// StringStream: an output stream that builds one text.
//
// Output of a null text puts the stream into its bad state; from then on
// further output is ignored. str() gives the text built so far, zero
// terminated and owned by the stream: every text str() gave stays valid, and
// unchanged, until the stream is destroyed, also when more is written after.
#include <list>
#include <ostream>
#include <sstream>
#include <string>

class StringStream {
public:
    StringStream() = default;
    StringStream(const StringStream&) = delete;
    StringStream& operator=(const StringStream&) = delete;

    StringStream& operator<<(char character);
    StringStream& operator<<(int value);           // decimal
    StringStream& operator<<(unsigned int value);  // decimal
    StringStream& operator<<(long value);          // decimal
    StringStream& operator<<(const std::string& text);
    StringStream& operator<<(const char* text);    // null: bad state
    // A standard manipulator: std::endl writes a line end, std::ends a zero
    // byte (which ends the text str() gives).
    StringStream& operator<<(std::ostream& (*manipulator)(std::ostream&));

    const char* str();
    bool bad() const { return out_.bad(); }

private:
    std::ostringstream out_;
    std::list<std::string> texts_;  // every text str() gave, newest last
};
