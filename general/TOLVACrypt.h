#pragma once
// The process-wide cryptographic service: random bytes, MD5 and SHA-1
// digests, HMAC-SHA1, and Blowfish for short secrets, over the cryptographic
// library of platform/CryptoLibrary.h. The free functions at the end give the
// digests in the forms the system stores and sends.
//
// Failures are thrown as character-string exceptions (`char*`, catchable as
// `const char*`) holding texts of at most 1023 characters; the text stays
// valid until the service throws again. Used from one thread only.
#include <memory>
#include <string>
#include <vector>

struct ZUX_CONTEXT;
struct ZUX_EVP_CIPHER;
struct ZUX_EVP_MD;
struct ZUX_EVP_CIPHER_CTX;

// One cipher operation in one direction: made by TOLVACrypt::start, released
// by TOLVACrypt::finish (deleting it also releases it).
class TOLVACryptContext {
public:
    ~TOLVACryptContext();
    TOLVACryptContext(const TOLVACryptContext&) = delete;
    TOLVACryptContext& operator=(const TOLVACryptContext&) = delete;

    bool encrypts() const { return encrypt_; }

private:
    friend class TOLVACrypt;
    TOLVACryptContext(ZUX_CONTEXT* library, ZUX_EVP_CIPHER_CTX* cipherContext, bool encrypt);

    ZUX_CONTEXT* library_;
    ZUX_EVP_CIPHER_CTX* cipherContext_;
    bool encrypt_;  // true: encrypts, false: decrypts
};

class TOLVACrypt {
public:
    // The instance, made on the first call: the library is initialised with
    // the toolkit's directory, switched to FIPS-approved mode (recorded only:
    // there is no FIPS module here, which one line at LogAlways says through
    // general/LogHook.h), attached and seeded. A failure throws and leaves no
    // instance; the next call tries again.
    static TOLVACrypt* getInstance();
    // Releases the instance so that the next getInstance makes a new one
    // (for tests). Contexts from start must have been finished.
    static void resetInstance();

    ~TOLVACrypt();
    TOLVACrypt(const TOLVACrypt&) = delete;
    TOLVACrypt& operator=(const TOLVACrypt&) = delete;

    // n random bytes into buf from the system's generator: 1, or 0 for a null buf.
    int RAND_bytes(unsigned char* buf, int n);
    // MD5 of data as 32 lower-case hexadecimal characters and a zero byte
    // (out holds at least 33 bytes); outLen = 32.
    bool digest(const unsigned char* data, int len, unsigned char* out, int& outLen);
    // The 20-byte SHA-1 digest into out when outLen (its capacity) is at
    // least 20, then outLen = 20; else nothing is copied and outLen = -1.
    bool SHA1(const unsigned char* data, int len, unsigned char* out, int& outLen);
    // HMAC-SHA1 of data under key, with the capacity rule of SHA1.
    bool HMAC_SHA1(const unsigned char* data, int dataLen, const unsigned char* key, int keyLen,
                   unsigned char* out, int& outLen);

    // A new Blowfish CBC context (all-zero IV, padding on) for one direction.
    TOLVACryptContext* start(bool encrypt);
    // Keys the context with the text up to its zero byte; the key length is
    // the text's length. False for a null context or key.
    bool setKey(TOLVACryptContext* context, const char* key);
    // Keys the context with key setting 0 to 4 ("CIPHERKEY0" to "CIPHERKEY4",
    // read as settings are: the environment variable "TOLVA" + name, then
    // the bare name; unset or empty: the built-in default). Any other number
    // gives false and changes nothing.
    bool selectKey(TOLVACryptContext* context, int keyNumber);
    // Feed len bytes through the context in its own direction (either call
    // does the same), appending at out; outLen = the bytes produced. Nothing
    // for len <= 0. A failure gives false with outLen = -1. Encrypting n bytes
    // produces (n / 8 + 1) * 8 bytes with the final step.
    bool encrypt(TOLVACryptContext* context, const unsigned char* in, int len, unsigned char* out, int& outLen);
    bool decrypt(TOLVACryptContext* context, const unsigned char* in, int len, unsigned char* out, int& outLen);
    // The final block (padding added, or checked and removed) into out, its
    // length in outLen, and releases the context. False when the final step
    // fails (a wrong key or damaged input when decrypting).
    bool finish(TOLVACryptContext* context, unsigned char* out, int& outLen);

    // The kind of a status major code as it appears in a "Status Check" failure.
    static const char* statusKind(int major);

private:
    struct LibraryRelease {
        void operator()(ZUX_CONTEXT* library) const;
    };

    TOLVACrypt();
    void checkStatus();
    // The digest of that name and its size; throws when there is none.
    const ZUX_EVP_MD* digestNamed(const char* name, int& size);
    // The raw digest or HMAC bytes.
    std::string digestOf(const char* name, const unsigned char* data, int len);
    std::string hmacOf(const char* name, const unsigned char* data, int dataLen, const unsigned char* key,
                       int keyLen);
    void lookUpCipher();
    void initialise(TOLVACryptContext* context, const unsigned char* key);
    bool feed(TOLVACryptContext* context, const unsigned char* in, int len, unsigned char* out, int& outLen);

    std::unique_ptr<ZUX_CONTEXT, LibraryRelease> library_;
    const ZUX_EVP_CIPHER* cipher_ = nullptr;  // looked up on the first start
    std::vector<unsigned char> iv_;           // all zero bytes
    int blockSize_ = 0;
};

// n random bytes from the instance; nothing for a null buf.
void randBytes(unsigned char* buf, int n);

// The MD5 of the bytes of text in lower-case hexadecimal, cut to its first n
// characters when n is below 32 (none when n is 0 or less).
std::string cryptString(std::string text, int n);
std::string cryptString(std::string text);

// Fills out with outSize zero bytes, then copies the HMAC-SHA1 of data under
// key, at most outSize bytes; the result is the number of bytes copied.
unsigned cryptString_hmacSHA1(const unsigned char* data, int dataLen, const unsigned char* key, int keyLen,
                              unsigned char* out, unsigned outSize);
// The HMAC-SHA1 as 40 hexadecimal digits in the chosen case, high half first.
std::string cryptString_hmacSHA1_Hex(const unsigned char* data, int dataLen, const unsigned char* key, int keyLen,
                                     bool upperCase);
// The raw HMAC-SHA1 bytes up to (not including) the digest's first zero byte:
// 20 bytes when there is none, none when the first byte is zero. Peers
// compute the handshake's answers the same way, so the cut is protocol.
std::string cryptString_hmacSHA1_WithBug(const unsigned char* data, int dataLen, const unsigned char* key,
                                         int keyLen);
