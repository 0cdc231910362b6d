#pragma once
// Challenge texts of the connection handshake.
namespace TolvadProtocol {

// Characters of a challenge text, without its terminator.
constexpr int HandshakeKeyLength = 64;

// A new challenge text: 32 random bytes as 64 upper-case hexadecimal digits,
// terminated. `out` must hold more than 64 characters; a smaller buffer gets
// an empty text.
void createHandshakeKey(char* out, int outSize);

}  // namespace TolvadProtocol
