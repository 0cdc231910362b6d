// Module file names.
#include "general/ModuleFiles.h"

#include <cstdio>
#include <cstdlib>

// Builds a module file's relative path from its hexadecimal id, using the masked bytes of the id,
// lowest first, as directory names.
const char* const DB_module_prefix = "m";
const char* const DB_module_ext = "mod";

namespace {

std::string twoHexDigits(unsigned long value) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%.2lx", value);
    return digits;
}

}  // namespace

std::string getNodeDirectory(const std::string& hexId) {
    unsigned long id = std::strtoul(hexId.c_str(), nullptr, 16);
    std::string path = twoHexDigits(id & 0xE0);
    // Ids below 256 skip the loop and get a single directory: "ff" gives "e0/mff.mod".
    for (unsigned long value = id; value >= 256;) {
        value >>= 8;
        path += "/" + twoHexDigits(value & 0xF0);
    }
    return path + "/" + DB_module_prefix + hexId + "." + DB_module_ext;
}
