#pragma once
// Names of module files, which are spread over a tree of two-digit
// hexadecimal directories.
#include <string>

extern const char* const DB_module_prefix;  // "m"
extern const char* const DB_module_ext;     // "mod"

// The relative path of a module file from its hexadecimal id: "%.2x" of
// id & 0xE0, then for each further byte of the id (shifting right by 8 while
// the value is at least 256) "/" and "%.2x" of value & 0xF0, then
// "/m<id text>.mod". The id 12345 gives "40/20/00/m12345.mod".
std::string getNodeDirectory(const std::string& hexId);
