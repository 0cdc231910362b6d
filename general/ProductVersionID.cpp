// Four-part product versions.
#include "general/ProductVersionID.h"

#include "general/NumberText.h"

#include <cstdio>

ProductVersionID exeVersionID;
ProductVersionID libVersionID;
ProductVersionID tolvaVersionID;
ProductVersionID tolvadVersionID;
ProductVersionID minExeVersionID;
ProductVersionID minLibVersionID;

ProductVersionID::ProductVersionID(int32_t major, int32_t minor, int32_t release, int32_t patch)
    : valid_(true), numbers_{major, minor, release, patch} {
    // Each number needs at most 11 characters ("-2147483648") plus a dot or the terminator, so
    // four times 12 always suffices.
    char text[4 * 12];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", major, minor, release, patch);
    text_ = text;
}

ProductVersionID::ProductVersionID(const std::string& text) { setString(text); }

bool ProductVersionID::setString(std::string text) {
    int parts = 0;
    size_t start = 0;
    for (;;) {
        // Checked before the part is read, which keeps the store below inside numbers_. "1.2.3.4."
        // is refused here too, as its last dot starts a fifth part.
        if (parts == 4) return valid_ = false;  // a fifth part
        size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        int value = 0;
        // The empty test is needed because strtoint accepts an empty text as 0; without it "1..2"
        // would pass.
        if (part.empty() || !strtoint(part.c_str(), &value)) return valid_ = false;
        numbers_[parts++] = value;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts < 2) return valid_ = false;
    for (int missing = parts; missing < 4; ++missing) numbers_[missing] = 0;
    text_ = std::move(text);
    return valid_ = true;
}

// Parses into a temporary, so no existing id changes.
bool ProductVersionID::validString(std::string text) { return ProductVersionID().setString(std::move(text)); }

bool ProductVersionID::operator<(const ProductVersionID& other) const { return numbers() < other.numbers(); }
bool ProductVersionID::operator==(const ProductVersionID& other) const { return numbers() == other.numbers(); }

void product_version_ids_reset() {
    // The list holds pointers so that the assignment reaches the global ids and not copies of
    // them.
    for (ProductVersionID* id :
         {&exeVersionID, &libVersionID, &tolvaVersionID, &tolvadVersionID, &minExeVersionID, &minLibVersionID})
        *id = ProductVersionID();
}
