#pragma once
// Quoting one argument for a POSIX shell command line.
#include <string>

namespace TolvadProtocol {

// The text in single quotes, each single quote inside written as '\''; an
// empty text stays empty.
std::string escapeSystemArgUnix(const std::string& text);

}  // namespace TolvadProtocol
