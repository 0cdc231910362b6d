// The challenge texts, the answer computation and the per-run keys.
#include "database/Handshake.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "database/BuiltInKeys.h"
#include "database/DatabaseMessages.h"
#include "general/TOLVACrypt.h"
#include "general/TolvaException.h"

namespace TolvadProtocol {

namespace {

// Draws before giving up on an answer of the wanted length. With a usable
// key a draw fails with a chance of at most 1 in 13, so only an unusable key
// ever reaches the limit.
constexpr int MaxDraws = 1000;

// A challenge-sized buffer with room for the terminator.
using TextBuffer = char[HandshakeKeyLength + 1];

std::string newChallengeText() {
    TextBuffer text;
    // The buffer has 65 characters, the least hexEncode accepts here: 2 * 32 = 64 must be below
    // the size.
    createHandshakeKey(text, sizeof text);
    return text;
}

std::string answerOver(const std::string& challenge, const std::string& data, bool interop) {
    // Zeroed first, so that the result is an empty text and not garbage where encodeChallengeStr
    // writes nothing.
    TextBuffer answer = {};
    encodeChallengeStr(answer, sizeof answer, challenge.c_str(), data.c_str(), interop);
    return answer;
}

}  // namespace

std::string FixedChallengeResponse::serverNotifyKey;
std::string FixedChallengeResponse::clientResponseKey;
std::string FixedChallengeResponse::calculatedHandshake;

unsigned hexEncode(const char* bytes, unsigned n, char* out, unsigned outSize) {
    // Doubled in 64 bits, since in 32 bits an n of 0x80000000 would wrap to 0 and pass. Equality
    // is refused too, because the terminator needs one more character.
    if (2ull * n >= outSize) {
        char text[128];
        std::snprintf(text, sizeof text, Error_HexEncodeBufferTooSmall__u_u_Mess_EN_PRIVATE, n, outSize);
        throw TolvaException(text);
    }
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < n; ++i) {
        // Taken as unsigned, because a negative char would give a negative index into the digits.
        // The byte 0xa7 gives 'A' and then '7'.
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[byte >> 4];
        out[2 * i + 1] = digits[byte & 0x0f];
    }
    out[2 * n] = '\0';
    return 2 * n;
}

void createHandshakeKey(char* out, int outSize) {
    unsigned char bytes[HandshakeKeyLength / 2];
    randBytes(bytes, sizeof bytes);
    // A negative size would become a huge unsigned one, so it is passed as 0 and hexEncode throws.
    hexEncode(reinterpret_cast<const char*>(bytes), sizeof bytes, out, outSize > 0 ? outSize : 0);
}

void encodeChallengeStr(char* out, unsigned outSize, const char* challenge, const char* data, bool interop) {
    if (challenge == nullptr || data == nullptr) return;
    const std::string& key = answerKey(interop);
    if (key.empty()) {
        if (outSize > 0) out[0] = '\0';
        return;
    }
    const std::string message = std::string(challenge) + data;
    // The result's size varies with the cut at the first zero byte: a zero at index 5 leaves 5
    // bytes, hence 10 digits.
    const std::string digest = cryptString_hmacSHA1_WithBug(
        reinterpret_cast<const unsigned char*>(message.data()), static_cast<int>(message.size()),
        reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    hexEncode(digest.data(), static_cast<unsigned>(digest.size()), out, outSize);
}

bool makeChallengeAnswer(const char* challenge, bool interop, std::string& data, std::string& answer) {
    // Both outputs are emptied before the challenge is read, so it must not point into either of
    // them.
    data.clear();
    answer.clear();
    if (challenge == nullptr) return false;
    for (int draw = 0; draw < MaxDraws; ++draw) {
        std::string candidate = newChallengeText();
        std::string candidateAnswer = answerOver(challenge, candidate, interop);
        // A shortened answer is good enough here; only an empty one, from a digest that starts
        // with a zero byte or from an unusable key, is drawn again.
        if (!candidateAnswer.empty()) {
            data = candidate;
            answer = candidateAnswer;
            return true;
        }
    }
    return false;
}

bool encipherLoginPassword(const std::string& password, std::string& out) {
    out.clear();
    TOLVACrypt* crypt = TOLVACrypt::getInstance();
    std::unique_ptr<TOLVACryptContext> context(crypt->start(true));
    if (!context || !crypt->setKey(context.get(), loginKey().c_str())) return false;
    // Room for the whole blocks of the password and the final one.
    std::vector<unsigned char> bytes(password.size() - password.size() % 8 + 16, 0);
    // For 13 characters the buffer has 13 - 5 + 16 = 24 bytes. The count tells how many of them
    // encrypt has filled, and finish goes on writing right behind them.
    int count = 0;
    if (!crypt->encrypt(context.get(), reinterpret_cast<const unsigned char*>(password.data()),
                        static_cast<int>(password.size()), bytes.data(), count))
        return false;
    int final = 0;
    // release() gives up the context, so it must not be used after this call, whatever the
    // outcome.
    if (!crypt->finish(context.release(), bytes.data() + count, final)) return false;
    // Pointer and length are given because enciphered bytes may include zeros, at which a plain C
    // text would end.
    out.assign(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(count + final));
    return true;
}

void FixedChallengeResponse::init() {
    // The notify key doubles as the mark that init has run. It stays set after a failed run too,
    // so only reset makes init draw again.
    if (!serverNotifyKey.empty()) return;
    for (int draw = 0; draw < MaxDraws; ++draw) {
        serverNotifyKey = newChallengeText();
        clientResponseKey = newChallengeText();
        calculatedHandshake = answerOver(serverNotifyKey, clientResponseKey, false);
        // Stricter than makeChallengeAnswer: one zero byte among the digest's 20 makes the answer
        // shorter than 40 digits, and then both keys are drawn anew.
        if (calculatedHandshake.size() == FullAnswerLength) return;
    }
    calculatedHandshake.clear();
}

void FixedChallengeResponse::reset() {
    serverNotifyKey.clear();
    clientResponseKey.clear();
    calculatedHandshake.clear();
}

}  // namespace TolvadProtocol
