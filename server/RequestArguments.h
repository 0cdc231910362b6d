#pragma once
// The argument list a request must carry, checked before a handler reads it.
namespace TolvadProtocol {

struct dbp_packet;

// True when the packet declares and holds exactly one argument per letter of
// `kinds` ("I" integer, "L" 64-bit integer, "S" string, "D" data block), each
// of that kind, in that order. "" asks for no argument.
bool hasArguments(const dbp_packet* packet, const char* kinds);

}  // namespace TolvadProtocol
