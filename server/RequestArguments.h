#pragma once
// The argument list a request must carry, checked before a handler reads it,
// and the reading of its texts.
#include <cstddef>
#include <string>

namespace TolvadProtocol {

struct dbp_packet;

// True when the packet declares and holds exactly one argument per letter of
// `kinds` ("I" integer, "L" 64-bit integer, "S" string, "D" data block), each
// of that kind, in that order. "" asks for no argument.
bool hasArguments(const dbp_packet* packet, const char* kinds);

// The text of the string argument at `index`; empty when there is none. The
// argument keeps its string.
std::string requestText(const dbp_packet* packet, unsigned index);

// The text is 1 to `maxLength` bytes long and holds no control byte (below
// 32, or 127): a name a client gives that ends up in lists and the log.
bool isPlainText(const std::string& text, std::size_t maxLength);

}  // namespace TolvadProtocol
