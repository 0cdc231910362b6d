#pragma once
// Text made safe to place in XML character data or in a quoted attribute
// value: the five characters with a meaning in markup become their
// predefined entities ("&" "&amp;", "<" "&lt;", ">" "&gt;", '"' "&quot;",
// "'" "&apos;"); every other byte is kept as it is. The one XML-escaping
// helper of the programs.
#include <string>

std::string xmlEscape(const std::string& text);

// A value for a double-quoted attribute: as given when it already is valid
// attribute text (no "<", ">" or '"', and every "&" opens a predefined
// entity reference or a character reference to a character XML allows),
// else xmlEscape of it. So a value that was escaped once is not escaped
// again, and the result always reads back as the value meant.
std::string xmlAttributeText(const std::string& value);
