#pragma once
// Text made safe to place in XML character data or in a quoted attribute
// value: the five characters with a meaning in markup become their
// predefined entities ("&" "&amp;", "<" "&lt;", ">" "&gt;", '"' "&quot;",
// "'" "&apos;"); every other byte is kept as it is. The one XML-escaping
// helper of the programs.
#include <string>

std::string xmlEscape(const std::string& text);
