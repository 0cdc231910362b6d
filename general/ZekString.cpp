// An owned copy of a text for one scope.
#include "general/ZekString.h"

#include <cstring>

ZekString::ZekString(const char* text) : ZekString(text ? text : "", text ? std::strlen(text) : 0) {}

ZekString::ZekString(const std::string& text) : ZekString(text.c_str(), text.size()) {}

ZekString::ZekString(const char* text, std::size_t size)
    : text_(std::make_unique<char[]>(size + 1)), length_(size + 1) {
    std::memcpy(text_.get(), text, size);
    text_[size] = '\0';
}
