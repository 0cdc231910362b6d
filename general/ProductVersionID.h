#pragma once
// Four-part product versions (major.minor.release.patch): parsing, the text
// and ordering, and the process-wide version ids.
#include <cstdint>
#include <string>
#include <tuple>

class ProductVersionID {
public:
    // Invalid, with an empty text and all numbers 0.
    ProductVersionID() = default;
    // Valid, with the text "%d.%d.%d.%d".
    ProductVersionID(int32_t major, int32_t minor, int32_t release, int32_t patch);
    // setString of the text.
    explicit ProductVersionID(const std::string& text);

    // Reads two to four parts separated by ".", each a decimal integer as
    // strtoint reads it. Valid: the missing numbers become 0 and the text is
    // the given text, unchanged. A part that fails, a fifth part or fewer
    // than two parts make the id invalid; the numbers read until then are
    // kept and the text is left as it was. Returns the new validity.
    bool setString(std::string text);
    // Whether the text has the form setString accepts.
    static bool validString(std::string text);

    const std::string& getString() const { return text_; }
    int32_t getMajor() const { return numbers_[0]; }
    int32_t getMinor() const { return numbers_[1]; }
    int32_t getRelease() const { return numbers_[2]; }
    int32_t getPatch() const { return numbers_[3]; }
    bool isValid() const { return valid_; }

    // Only the four numbers take part, compared in order; validity and text
    // do not.
    bool operator<(const ProductVersionID& other) const;
    bool operator==(const ProductVersionID& other) const;
    bool operator!=(const ProductVersionID& other) const { return !(*this == other); }
    bool operator>(const ProductVersionID& other) const { return other < *this; }
    bool operator<=(const ProductVersionID& other) const { return !(other < *this); }
    bool operator>=(const ProductVersionID& other) const { return !(*this < other); }

private:
    std::tuple<int32_t, int32_t, int32_t, int32_t> numbers() const {
        return {numbers_[0], numbers_[1], numbers_[2], numbers_[3]};
    }

    bool valid_ = false;
    int32_t numbers_[4] = {0, 0, 0, 0};
    std::string text_;
};

// Process-wide version ids, invalid and empty at start. Nothing in the server
// sets them from outside; tolvaVersionID is set by the first
// runtime_info::getTolvaVersion.
extern ProductVersionID exeVersionID;
extern ProductVersionID libVersionID;
extern ProductVersionID tolvaVersionID;
extern ProductVersionID tolvadVersionID;
extern ProductVersionID minExeVersionID;
extern ProductVersionID minLibVersionID;

// Puts every id above back to invalid and empty. For tests.
void product_version_ids_reset();
