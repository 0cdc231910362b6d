#pragma once
// ZekString: an owned heap copy of a zero-terminated text for the length of a
// scope, freed by the destructor.
#include <cstddef>
#include <memory>
#include <string>

class ZekString {
public:
    explicit ZekString(const char* text);  // null: an empty text
    explicit ZekString(const std::string& text);
    ZekString(const ZekString&) = delete;
    ZekString& operator=(const ZekString&) = delete;
    ZekString(ZekString&&) noexcept = default;
    ZekString& operator=(ZekString&&) noexcept = default;

    const char* c_str() const { return text_.get(); }
    operator const char*() const { return text_.get(); }
    // Bytes of the text, without the terminator.
    std::size_t size() const { return length_ - 1; }

private:
    ZekString(const char* text, std::size_t size);

    std::unique_ptr<char[]> text_;
    std::size_t length_;  // the text's length plus one
};
