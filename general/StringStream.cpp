// A stream that builds one text.
#include "general/StringStream.h"

StringStream& StringStream::operator<<(char character) {
    out_ << character;
    return *this;
}

StringStream& StringStream::operator<<(int value) {
    out_ << value;
    return *this;
}

StringStream& StringStream::operator<<(unsigned int value) {
    out_ << value;
    return *this;
}

StringStream& StringStream::operator<<(long value) {
    out_ << value;
    return *this;
}

StringStream& StringStream::operator<<(const std::string& text) {
    out_ << text;
    return *this;
}

StringStream& StringStream::operator<<(const char* text) {
    if (text)
        out_ << text;
    else
        out_.setstate(std::ios::badbit);
    return *this;
}

StringStream& StringStream::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    out_ << manipulator;
    return *this;
}

const char* StringStream::str() {
    // A text once given out is never changed or moved: a new one is kept
    // only when the content has grown since.
    std::string text = out_.str();
    if (texts_.empty() || texts_.back() != text) texts_.push_back(std::move(text));
    return texts_.back().c_str();
}
