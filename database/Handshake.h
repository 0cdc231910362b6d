#pragma once
// The computation of the challenge handshake, shared by the server, our own
// clients and tools, and the programs the server starts.
//
// A challenge text is 32 random bytes written as 64 upper-case hexadecimal
// digits. The answer to a challenge, for a text of the answerer's own (its
// data), is the HMAC-SHA1 of the challenge followed directly by the data,
// keyed with the standard or the interop answer key (database/BuiltInKeys.h),
// cut before the digest's first zero byte and written in upper-case
// hexadecimal: from 0 to 40 digits. The server never accepts an empty answer,
// so a peer draws its data again until its answer is not empty
// (makeChallengeAnswer).
#include <string>

namespace TolvadProtocol {

// Characters of a challenge text, without its terminator.
constexpr int HandshakeKeyLength = 64;
// Characters of an answer over a digest without a zero byte.
constexpr int FullAnswerLength = 40;

// Writes the n bytes as 2n upper-case hexadecimal digits ("0123456789ABCDEF",
// high half first) and a terminating zero; returns 2n. When 2n is not below
// outSize, writes nothing and throws TolvaException with the text
// "hexEncode(<n>,<outSize>) buffer too small".
unsigned hexEncode(const char* bytes, unsigned n, char* out, unsigned outSize);

// A new challenge text in `out`: 32 random bytes (randBytes), hex-encoded.
// `out` must hold more than 64 characters; a smaller one throws as
// hexEncode does.
void createHandshakeKey(char* out, int outSize);

// The answer over the challenge and the data (see above) into `out`, with
// the interop key when `interop` is set, else the standard key. Writes
// nothing when either text is null; writes the empty text when the key is
// unusable (answerKeysFailure). Throws as hexEncode does when `out` cannot
// hold the answer and its terminator (41 characters always can), and as the
// cryptographic service does.
void encodeChallengeStr(char* out, unsigned outSize, const char* challenge, const char* data, bool interop);

// For our own peers: a data text of their own (a new challenge text, drawn
// again while the answer would be empty) and the answer to `challenge` with
// it. False, with both texts empty, when the challenge is null or no answer
// can be had (an unusable key).
bool makeChallengeAnswer(const char* challenge, bool interop, std::string& data, std::string& answer);

// A login password enciphered under the login key (database/BuiltInKeys.h)
// as our clients send it ("A"/"l"): Blowfish, the encrypted bytes and the
// final block together. False, with `out` empty, when the cryptographic
// service fails.
bool encipherLoginPassword(const std::string& password, std::string& out);

// The per-run keys the server hands to the programs it starts and to local
// tools, so that they can answer over them when they notify the server.
class FixedChallengeResponse {
public:
    // A challenge text each, empty until init.
    static std::string serverNotifyKey;
    static std::string clientResponseKey;
    // The answer over serverNotifyKey and clientResponseKey with the
    // standard key: always all 40 digits, the keys being drawn again until
    // it is. Empty until init, and when no answer can be had.
    static std::string calculatedHandshake;

    // Makes the keys once: nothing when serverNotifyKey is already set.
    static void init();
    // Empties the three texts (for tests).
    static void reset();
};

}  // namespace TolvadProtocol
