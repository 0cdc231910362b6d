#pragma once
// The cryptographic library under the cryptographic service: an EVP-style
// interface with digests and HMAC by name, Blowfish cipher contexts and a
// random generator, all within one library context.
//
// It works over OpenSSL's libcrypto: each library context is a private
// OpenSSL library context with the "default" provider and the "legacy"
// provider (which holds Blowfish) loaded from the library directory given to
// ZUX_Init. Random bytes come from OpenSSL's default generator, which draws on
// the operating system; bytes given to ZUX_RAND_seed are only added input.
// There is no FIPS module here: the FIPS switch is recorded, nothing more.
//
// Status: every call records its outcome in the context's status record
// (major code 0 for success), which ZUX_GetStatus reads; calls that take a
// status record also write it there. A failed call also says so through its
// result (0, null or ZUX_FAILURE, as each call states). Not thread-safe: one
// context is used by one thread at a time.
#include <cstddef>

// Major codes of a status record.
enum : int {
    ZUX_OK = 0,
    ZUX_WARNING = 1,
    ZUX_ERROR = 2,          // a call made wrongly: bad argument, wrong state
    ZUX_OPENSSL_ERROR = 3,  // OpenSSL refused; the minor code is its reason code
    ZUX_OS_ERROR = 4,       // the system refused; the minor code is the errno value
};

// Minor codes of ZUX_ERROR.
enum : int {
    ZUX_ERR_BAD_ARGUMENT = 1,   // null pointer or negative length
    ZUX_ERR_NOT_ATTACHED = 2,   // the context is not attached, or already attached
    ZUX_ERR_UNKNOWN_VALUE = 3,  // ZUX_SetValue or ZUX_GetValue of an unknown id
    ZUX_ERR_BAD_VALUE = 4,      // a value the id does not take
    ZUX_ERR_NOT_FOUND = 5,      // no digest or cipher of that name
};

// Result of ZUX_SetValue and ZUX_Attach.
enum : int { ZUX_SUCCESS = 0, ZUX_FAILURE = 2 };

// Ids of ZUX_SetValue and ZUX_GetValue.
enum : int {
    ZUX_FIPS_APPROVED_MODE = 1,  // "on" or "off" (the default); recorded only
};

constexpr int ZUX_DESCRIPTION_SIZE = 512;

struct ZUX_STATUS {
    int major;
    int minor;
    char description[ZUX_DESCRIPTION_SIZE];  // empty for success
};

struct ZUX_CONTEXT;
struct ZUX_EVP_MD;
struct ZUX_EVP_MD_CTX;
struct ZUX_HMAC_CTX;
struct ZUX_EVP_CIPHER;
struct ZUX_EVP_CIPHER_CTX;

// --- Library context ---

// Makes a context whose providers load from `libraryDirectory`; null when the
// directory is not there (ZUX_OS_ERROR) or a provider does not load
// (ZUX_OPENSSL_ERROR, the description naming the provider and the directory).
ZUX_CONTEXT* ZUX_Init(ZUX_STATUS* status, const char* libraryDirectory);
// Sets a value before ZUX_Attach; ZUX_SUCCESS or ZUX_FAILURE.
int ZUX_SetValue(ZUX_CONTEXT* context, ZUX_STATUS* status, int id, const char* value);
// The recorded value of `id`, or null.
const char* ZUX_GetValue(ZUX_CONTEXT* context, ZUX_STATUS* status, int id);
// Makes the context usable; every call below the next heading needs it.
// ZUX_SUCCESS, or ZUX_FAILURE when already attached.
int ZUX_Attach(ZUX_CONTEXT* context, ZUX_STATUS* status);
// Copies the context's status into `status`.
void ZUX_GetStatus(ZUX_CONTEXT* context, ZUX_STATUS* status);
// Releases the context with its digests and ciphers. Digest, HMAC and cipher
// contexts made from it must be freed first.
void ZUX_Cleanup(ZUX_CONTEXT* context, ZUX_STATUS* status);

// --- Random generator (1 for success, 0 for failure) ---

// Mixes `length` bytes into the generator as additional input.
int ZUX_RAND_seed(ZUX_CONTEXT* context, const void* seed, int length);
int ZUX_RAND_bytes(ZUX_CONTEXT* context, unsigned char* buffer, int count);

// --- Digests (1 for success, 0 for failure, unless stated) ---

// "MD5", "SHA1" or another OpenSSL digest name; null when there is none.
// The handle belongs to the context.
const ZUX_EVP_MD* ZUX_EVP_get_digestbyname(ZUX_CONTEXT* context, const char* name);
// The digest's length in bytes, or -1.
int ZUX_EVP_MD_size(ZUX_CONTEXT* context, const ZUX_EVP_MD* digest);
ZUX_EVP_MD_CTX* ZUX_EVP_MD_CTX_new(ZUX_CONTEXT* context);
// Empties a digest context for a new digest.
int ZUX_EVP_MD_CTX_init(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext);
int ZUX_EVP_MD_CTX_cleanup(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext);
void ZUX_EVP_MD_CTX_free(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext);
int ZUX_EVP_DigestInit(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext, const ZUX_EVP_MD* digest);
int ZUX_EVP_DigestUpdate(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext, const void* data, int length);
// Writes the digest (ZUX_EVP_MD_size bytes) and its length.
int ZUX_EVP_DigestFinal(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext, unsigned char* out,
                        unsigned int* outLength);

// --- HMAC (1 for success, 0 for failure) ---

ZUX_HMAC_CTX* ZUX_HMAC_CTX_new(ZUX_CONTEXT* context);
// Starts an HMAC over `digest` with the key (which may be empty).
int ZUX_HMAC_Init(ZUX_CONTEXT* context, ZUX_HMAC_CTX* hmacContext, const void* key, int keyLength,
                  const ZUX_EVP_MD* digest);
int ZUX_HMAC_Update(ZUX_CONTEXT* context, ZUX_HMAC_CTX* hmacContext, const unsigned char* data, int length);
// Writes the HMAC (the digest's length) and its length.
int ZUX_HMAC_Final(ZUX_CONTEXT* context, ZUX_HMAC_CTX* hmacContext, unsigned char* out, unsigned int* outLength);
void ZUX_HMAC_CTX_free(ZUX_CONTEXT* context, ZUX_HMAC_CTX* hmacContext);

// --- Ciphers (1 for success, 0 for failure, unless stated) ---

// "blowfish" (Blowfish in CBC mode) or another OpenSSL cipher name; null
// when there is none. The handle belongs to the context.
const ZUX_EVP_CIPHER* ZUX_EVP_get_cipherbyname(ZUX_CONTEXT* context, const char* name);
// IV length and block size in bytes, or -1.
int ZUX_EVP_CIPHER_iv_length(ZUX_CONTEXT* context, const ZUX_EVP_CIPHER* cipher);
int ZUX_EVP_CIPHER_block_size(ZUX_CONTEXT* context, const ZUX_EVP_CIPHER* cipher);
ZUX_EVP_CIPHER_CTX* ZUX_EVP_CIPHER_CTX_new(ZUX_CONTEXT* context);
// Empties a cipher context (it then has no cipher).
int ZUX_EVP_CIPHER_CTX_init(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext);
int ZUX_EVP_CIPHER_CTX_cleanup(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext);
void ZUX_EVP_CIPHER_CTX_free(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext);
// Readies the context for one direction. Each of cipher, key and IV may be
// null to keep what the context has; a fresh context's IV is all zero bytes.
int ZUX_EVP_EncryptInit(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, const ZUX_EVP_CIPHER* cipher,
                        const unsigned char* key, const unsigned char* iv);
int ZUX_EVP_DecryptInit(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, const ZUX_EVP_CIPHER* cipher,
                        const unsigned char* key, const unsigned char* iv);
// The cipher the context was readied with, or null.
const ZUX_EVP_CIPHER* ZUX_EVP_CIPHER_CTX_cipher(ZUX_CONTEXT* context, const ZUX_EVP_CIPHER_CTX* cipherContext);
// Standard block padding on (1) or off (0).
int ZUX_EVP_CIPHER_CTX_set_padding(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, int padding);
// Sets the key length in bytes before the key is given (Blowfish takes any
// length; it uses at most 72 bytes).
int ZUX_EVP_CIPHER_CTX_set_key_length(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, int keyLength);
// Feed input; `out` must hold inLength plus one block. `*outLength` is the
// number of bytes written.
int ZUX_EVP_EncryptUpdate(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, unsigned char* out,
                          int* outLength, const unsigned char* in, int inLength);
int ZUX_EVP_DecryptUpdate(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, unsigned char* out,
                          int* outLength, const unsigned char* in, int inLength);
// The last bytes: padding added on encryption, checked and removed on
// decryption (0 when it is wrong). `out` must hold one block.
int ZUX_EVP_EncryptFinal(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, unsigned char* out,
                         int* outLength);
int ZUX_EVP_DecryptFinal(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, unsigned char* out,
                         int* outLength);
