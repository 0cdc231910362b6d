/*
 * Fills a caller's buffer with a random challenge as zero-terminated uppercase hexadecimal text,
 * two digits per random byte with the high half first, so 0x3A becomes "3A".
 */
#include "server/HandshakeKey.h"

#include "general/TOLVACrypt.h"

namespace TolvadProtocol {

void createHandshakeKey(char* out, int outSize) {
    if (out == nullptr || outSize <= 0) {
        return;
    }
    // The terminator needs one byte beyond the key length, so a buffer of exactly that length is
    // too small and gets an empty text.
    if (outSize <= HandshakeKeyLength) {
        out[0] = '\0';
        return;
    }
    static const char digits[] = "0123456789ABCDEF";
    unsigned char bytes[HandshakeKeyLength / 2];
    randBytes(bytes, sizeof bytes);
    for (unsigned i = 0; i < sizeof bytes; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    out[HandshakeKeyLength] = '\0';
}

}  // namespace TolvadProtocol
