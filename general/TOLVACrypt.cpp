// The cryptographic service over the platform's cryptographic library.
#include "general/TOLVACrypt.h"

#include "general/GeneralMessages.h"
#include "general/LogHook.h"
#include "platform/CryptoLibrary.h"
#include "platform/ToolkitPath.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Kept until the process ends and never released at exit: OpenSSL's own
// exit-time cleanup may already have run by then. resetInstance releases it.
TOLVACrypt* theInstance = nullptr;

// The text of the last failure thrown; a thrown `char*` points here.
char failureText[1024];

// Formats into the shared failureText and throws a pointer to it. A catcher must not free the
// text, and must copy it if it is needed after a further failure, which overwrites it. Texts
// longer than 1023 bytes are cut.
[[noreturn]] __attribute__((format(printf, 1, 2))) void throwFailure(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(failureText, sizeof failureText, format, arguments);
    va_end(arguments);
    throw static_cast<char*>(failureText);
}

// Added input for the generator, mixed in once at start; the generator's
// strength comes from the system, not from this.
const unsigned char fixedSeed[80] = "TOLVACrypt: fixed additional input for the generator, mixed in at start-up.....";

// Settings and built-in defaults of the keys of selectKey.
struct KeySetting {
    const char* name;
    const char* defaultText;
};
// The position in the table is the key number that selectKey takes, so the order matters, and its
// range check of 0 to 4 has to follow the number of entries.
const KeySetting keySettings[5] = {
    {"CIPHERKEY0", "6A2156E1548A1A1E2261511E1A91F106"},
    {"CIPHERKEY1", "E7A3DD71FAE623084DDB518DED3CF700"},
    {"CIPHERKEY2", "662EBF72786A0C1EC521D88C4B091BCE"},
    {"CIPHERKEY3", "2F8CC3A8AAAB629A228672211D2C5666"},
    {"CIPHERKEY4", "rqm.31.9072"},
};

// A setting read from the environment: "TOLVA" + name, then the bare name;
// unset or empty gives the default.
std::string settingOrDefault(const char* name, const char* defaultText) {
    // A named string, because the loop below holds a pointer into it. For "CIPHERKEY0" the
    // variables tried are "TOLVACIPHERKEY0" and then "CIPHERKEY0".
    const std::string prefixed = std::string("TOLVA") + name;
    for (const char* variable : {prefixed.c_str(), name}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return value;
    }
    return defaultText;
}

std::string toHex(const std::string& bytes, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // The unsigned type keeps both table indexes within 0 to 15; a signed byte of 128 or more
    // would give a negative index. Byte 0x4F gives index 4 and then 15, so "4f" or "4F".
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

// Releases a digest or HMAC context of the library when the scope ends.
template <typename Context, void (*release)(ZUX_CONTEXT*, Context*)>
class ScopedLibraryContext {
public:
    // Takes ownership of the context, which may be null. Callers construct the guard before they
    // call checkStatus, so that a throw from there still releases the context. The library must
    // outlive the guard.
    ScopedLibraryContext(ZUX_CONTEXT* library, Context* context) : library_(library), context_(context) {}
    ~ScopedLibraryContext() {
        if (context_ != nullptr) release(library_, context_);
    }
    // A copy would release the same context a second time.
    ScopedLibraryContext(const ScopedLibraryContext&) = delete;
    ScopedLibraryContext& operator=(const ScopedLibraryContext&) = delete;
    Context* get() const { return context_; }

private:
    ZUX_CONTEXT* library_;
    Context* context_;
};

using ScopedDigestContext = ScopedLibraryContext<ZUX_EVP_MD_CTX, ZUX_EVP_MD_CTX_free>;
using ScopedHmacContext = ScopedLibraryContext<ZUX_HMAC_CTX, ZUX_HMAC_CTX_free>;

// A buffer of the digest's size, or the allocation failure as the service's text.
std::string digestBuffer(int size) {
    // Turns the allocation failure into the thrown `char*` that the rest of the service uses, so
    // callers need no second kind of handler for it.
    try {
        return std::string(static_cast<std::size_t>(size), '\0');
    } catch (const std::bad_alloc&) {
        throwFailure("%s", Error_CryptBufferAllocationFailed_Mess_EN_PRIVATE);
    }
}

}  // namespace

// --- TOLVACryptContext ---

TOLVACryptContext::TOLVACryptContext(ZUX_CONTEXT* library, ZUX_EVP_CIPHER_CTX* cipherContext, bool encrypt)
    : library_(library), cipherContext_(cipherContext), encrypt_(encrypt) {}

TOLVACryptContext::~TOLVACryptContext() {
    // Cleanup works on the context that the next call frees, so it has to come first. Both need
    // the library, so a context must be gone before resetInstance releases it.
    ZUX_EVP_CIPHER_CTX_cleanup(library_, cipherContext_);
    ZUX_EVP_CIPHER_CTX_free(library_, cipherContext_);
}

// --- The instance ---

void TOLVACrypt::LibraryRelease::operator()(ZUX_CONTEXT* library) const {
    // The status is received but not examined: this runs as a deleter, possibly while another
    // failure unwinds, and a throw from here would end the process.
    ZUX_STATUS status;
    ZUX_Cleanup(library, &status);
}

TOLVACrypt* TOLVACrypt::getInstance() {
    if (theInstance == nullptr) {
        std::unique_ptr<TOLVACrypt> made(new TOLVACrypt());
        // Set only once the constructor has finished. If that throws, the pointer stays null and
        // the next call tries again; the log line is written once for each instance made.
        theInstance = made.release();
        logLine(LogLineAlways, "%s", Info_CryptFIPSModeUnavailable_Mess_EN_PRIVATE);
    }
    return theInstance;
}

// Pointers from earlier getInstance calls dangle after this, and contexts from start still refer
// to the released library, so finish them first. The next getInstance builds a new instance.
// Without an instance this does nothing.
void TOLVACrypt::resetInstance() {
    delete theInstance;
    theInstance = nullptr;
}

TOLVACrypt::TOLVACrypt() {
    char directory[1024];
    if (trzzuxs_path(directory, sizeof directory) <= 0) {
        throwFailure("%s", Error_CryptTrzzuxsPathFailed_Mess_EN_PRIVATE);
    }
    ZUX_STATUS status{};
    library_.reset(ZUX_Init(&status, directory));
    // Either sign counts as failure: a status other than ZUX_OK, or no handle.
    if (status.major != ZUX_OK || !library_) {
        library_.reset();
        throwFailure(Error_CryptZUXInitFailed__i_i_s_Mess_EN_PRIVATE, status.major, status.minor, status.description);
    }
    // Failures from here on release the library with the member.
    if (ZUX_SetValue(library_.get(), &status, ZUX_FIPS_APPROVED_MODE, "on") != ZUX_SUCCESS) {
        throwFailure(Error_CryptZUXSetValueFIPSFailed__s_Mess_EN_PRIVATE, status.description);
    }
    checkStatus();
    if (ZUX_Attach(library_.get(), &status) == ZUX_FAILURE || status.major != ZUX_OK) {
        throwFailure(Error_CryptZUXAttachFailed__s_Mess_EN_PRIVATE, status.description);
    }
    checkStatus();
    ZUX_RAND_seed(library_.get(), fixedSeed, sizeof fixedSeed);
    checkStatus();
}

TOLVACrypt::~TOLVACrypt() = default;

// Gives the word for a status kind that checkStatus puts into its failure text; a value not listed
// gets the "unknown" text.
const char* TOLVACrypt::statusKind(int major) {
    switch (major) {
        case ZUX_WARNING: return String_CryptKindWarning_Mess_EN_PRIVATE;
        case ZUX_ERROR: return String_CryptKindError_Mess_EN_PRIVATE;
        case ZUX_OPENSSL_ERROR: return String_CryptKindOpenSSLError_Mess_EN_PRIVATE;
        case ZUX_OS_ERROR: return String_CryptKindOSError_Mess_EN_PRIVATE;
        default: return String_CryptKindUnknown_Mess_EN_PRIVATE;
    }
}

// Many of the library calls here have results that say nothing about failure, so their callers ask
// for the status right afterwards. Anything other than ZUX_OK throws, a warning included.
void TOLVACrypt::checkStatus() {
    ZUX_STATUS status;
    ZUX_GetStatus(library_.get(), &status);
    if (status.major != ZUX_OK) {
        throwFailure(Error_CryptStatusCheck__s_d_d_s_Mess_EN_PRIVATE, statusKind(status.major), status.major,
                     status.minor, status.description);
    }
}

// --- Random bytes and digests ---

int TOLVACrypt::RAND_bytes(unsigned char* buf, int n) {
    // A null buffer gives 0 without a call to the library. Otherwise the library's own result is
    // returned, unless checkStatus throws.
    if (buf == nullptr) return 0;
    int result = ZUX_RAND_bytes(library_.get(), buf, n);
    checkStatus();
    return result;
}

// Looks the digest up by name and reports its length in bytes through `size`, which digestOf and
// hmacOf use for their result buffers. An unknown name throws, with the name in the text.
const ZUX_EVP_MD* TOLVACrypt::digestNamed(const char* name, int& size) {
    const ZUX_EVP_MD* md = ZUX_EVP_get_digestbyname(library_.get(), name);
    if (md == nullptr) throwFailure(Error_CryptDigestByNameFailed__s_Mess_EN_PRIVATE, name);
    checkStatus();
    size = ZUX_EVP_MD_size(library_.get(), md);
    checkStatus();
    return md;
}

// Computes the digest in one pass and returns the raw bytes, not hex, so the result may contain
// zero bytes and its length must come from size().
std::string TOLVACrypt::digestOf(const char* name, const unsigned char* data, int len) {
    ZUX_CONTEXT* library = library_.get();
    int size = 0;
    const ZUX_EVP_MD* md = digestNamed(name, size);
    ScopedDigestContext context(library, ZUX_EVP_MD_CTX_new(library));
    checkStatus();
    ZUX_EVP_MD_CTX_init(library, context.get());
    checkStatus();
    if (ZUX_EVP_DigestInit(library, context.get(), md) != 1) {
        throwFailure("%s", Error_CryptDigestBindFailed_Mess_EN_PRIVATE);
    }
    checkStatus();
    ZUX_EVP_DigestUpdate(library, context.get(), data, len);
    checkStatus();
    std::string result = digestBuffer(size);
    unsigned int produced = 0;
    ZUX_EVP_DigestFinal(library, context.get(), reinterpret_cast<unsigned char*>(&result[0]), &produced);
    checkStatus();
    // The minimum makes this resize only ever shorten the buffer, whatever length the library
    // reports. For SHA1, with 20 bytes of room and 20 produced, nothing changes.
    result.resize(std::min<std::size_t>(produced, result.size()));
    // Has to run before the guard's destructor frees the context at the end of the scope.
    ZUX_EVP_MD_CTX_cleanup(library, context.get());
    checkStatus();
    return result;
}

std::string TOLVACrypt::hmacOf(const char* name, const unsigned char* data, int dataLen, const unsigned char* key,
                               int keyLen) {
    ZUX_CONTEXT* library = library_.get();
    int size = 0;
    const ZUX_EVP_MD* md = digestNamed(name, size);
    ScopedHmacContext context(library, ZUX_HMAC_CTX_new(library));
    checkStatus();
    // Unlike in digestOf, the digest is bound together with the key here, so this must precede the
    // update. The result is again raw bytes.
    ZUX_HMAC_Init(library, context.get(), key, keyLen, md);
    checkStatus();
    ZUX_HMAC_Update(library, context.get(), data, dataLen);
    checkStatus();
    std::string result = digestBuffer(size);
    unsigned int produced = 0;
    ZUX_HMAC_Final(library, context.get(), reinterpret_cast<unsigned char*>(&result[0]), &produced);
    checkStatus();
    result.resize(std::min<std::size_t>(produced, result.size()));
    return result;
}

// Writes the MD5 as lower-case hex. Its 16 bytes become 32 digits and a terminator, so `out` needs
// 33 bytes; outLen is set to 32, without the terminator. The value of outLen on entry is not read,
// unlike in SHA1 and HMAC_SHA1.
bool TOLVACrypt::digest(const unsigned char* data, int len, unsigned char* out, int& outLen) {
    std::string hex = toHex(digestOf("MD5", data, len), false);
    std::memcpy(out, hex.c_str(), hex.size() + 1);
    outLen = static_cast<int>(hex.size());
    return true;
}

namespace {

// Copies a digest into a caller's area of `capacity` bytes, or reports -1.
void copyWithCapacity(const std::string& bytes, unsigned char* out, int& outLen) {
    // On entry outLen is the capacity, on return the length. A 20-byte digest fits a capacity of
    // 20; with 19 nothing is written and outLen becomes -1. The comparison is signed, so a
    // negative capacity also ends in -1.
    if (outLen >= static_cast<int>(bytes.size())) {
        std::memcpy(out, bytes.data(), bytes.size());
        outLen = static_cast<int>(bytes.size());
    } else {
        outLen = -1;
    }
}

}  // namespace

// The result is true even when the digest did not fit, so a caller has to test outLen for -1.
// Library failures are thrown.
bool TOLVACrypt::SHA1(const unsigned char* data, int len, unsigned char* out, int& outLen) {
    copyWithCapacity(digestOf("SHA1", data, len), out, outLen);
    return true;
}

// Follows the same convention as SHA1: true with outLen -1 means the area was too small. hmacSha1
// below tests for both.
bool TOLVACrypt::HMAC_SHA1(const unsigned char* data, int dataLen, const unsigned char* key, int keyLen,
                           unsigned char* out, int& outLen) {
    copyWithCapacity(hmacOf("SHA1", data, dataLen, key, keyLen), out, outLen);
    return true;
}

// --- Cipher ---

void TOLVACrypt::lookUpCipher() {
    ZUX_CONTEXT* library = library_.get();
    const ZUX_EVP_CIPHER* cipher = ZUX_EVP_get_cipherbyname(library, "blowfish");
    if (cipher == nullptr) throwFailure("%s", Error_CryptCipherByNameFailed_Mess_EN_PRIVATE);
    checkStatus();
    int ivLength = ZUX_EVP_CIPHER_iv_length(library, cipher);
    checkStatus();
    try {
        // Sized by the cipher. A length of 0 leaves the vector empty, and initialise then passes
        // null.
        iv_.assign(static_cast<std::size_t>(ivLength), 0);
    } catch (const std::bad_alloc&) {
        throwFailure("%s", Error_CryptIVAllocationFailed_Mess_EN_PRIVATE);
    }
    int blockSize = ZUX_EVP_CIPHER_block_size(library, cipher);
    checkStatus();
    // feed advances by this size, so a value of 0 would keep its loop from ending.
    if (blockSize <= 0) throwFailure("%s", Error_CryptBlockSizeBelowZero_Mess_EN_PRIVATE);
    blockSize_ = blockSize;
    // Assigned last: start takes a set cipher_ as the sign that iv_ and blockSize_ are ready too,
    // and a failure above leaves it null, so that the next start looks it up again.
    cipher_ = cipher;
}

// Makes a context for one run. The expected order is start, setKey or selectKey, encrypt or
// decrypt as often as needed, then finish. The caller owns the context until finish takes it.
TOLVACryptContext* TOLVACrypt::start(bool encrypt) {
    ZUX_CONTEXT* library = library_.get();
    if (cipher_ == nullptr) lookUpCipher();
    ZUX_EVP_CIPHER_CTX* cipherContext = ZUX_EVP_CIPHER_CTX_new(library);
    checkStatus();
    // From here on the wrapper owns the cipher context, so a throw in the steps below cleans it up
    // and frees it.
    std::unique_ptr<TOLVACryptContext> context(new TOLVACryptContext(library, cipherContext, encrypt));
    ZUX_EVP_CIPHER_CTX_init(library, cipherContext);
    checkStatus();
    auto init = encrypt ? ZUX_EVP_EncryptInit : ZUX_EVP_DecryptInit;
    // Binds just the cipher. Key and IV stay null because the key length has to be set first,
    // which setKey does before it calls initialise.
    init(library, cipherContext, cipher_, nullptr, nullptr);
    checkStatus();
    if (ZUX_EVP_CIPHER_CTX_cipher(library, cipherContext) == nullptr) {
        throwFailure("%s", Error_CryptCipherFromContextFailed_Mess_EN_PRIVATE);
    }
    checkStatus();
    // With padding on, encryption fills up the last block and adds a whole one when the input ends
    // on a block boundary. With Blowfish's 8-byte blocks, 10 bytes give 16 and 16 give 24.
    if (ZUX_EVP_CIPHER_CTX_set_padding(library, cipherContext, 1) != 1) {
        throwFailure("%s", Error_CryptPaddingFailed_Mess_EN_PRIVATE);
    }
    checkStatus();
    // Ownership passes to the caller only now, when no step that can throw is left.
    return context.release();
}

void TOLVACrypt::initialise(TOLVACryptContext* context, const unsigned char* key) {
    auto init = context->encrypt_ ? ZUX_EVP_EncryptInit : ZUX_EVP_DecryptInit;
    // The null cipher argument keeps the one bound in start. The direction must be the same as
    // there, which encrypt_ ensures.
    init(library_.get(), context->cipherContext_, nullptr, key, iv_.empty() ? nullptr : iv_.data());
    checkStatus();
}

bool TOLVACrypt::setKey(TOLVACryptContext* context, const char* key) {
    if (context == nullptr || key == nullptr) return false;
    // The length must be set before the key: the initialisation reads as many key bytes as the
    // context's length says, so a key shorter than the default would otherwise be read past its
    // end. The length is that of the text, up to its terminator.
    ZUX_EVP_CIPHER_CTX_set_key_length(library_.get(), context->cipherContext_, static_cast<int>(std::strlen(key)));
    checkStatus();
    initialise(context, reinterpret_cast<const unsigned char*>(key));
    return true;
}

bool TOLVACrypt::selectKey(TOLVACryptContext* context, int keyNumber) {
    if (keyNumber < 0 || keyNumber >= 5) return false;
    const KeySetting& setting = keySettings[keyNumber];
    // The temporary string lives until setKey has returned, so the pointer stays valid for the
    // call. The environment is read anew each time, so a changed variable takes effect with the
    // next selectKey.
    return setKey(context, settingOrDefault(setting.name, setting.defaultText).c_str());
}

bool TOLVACrypt::feed(TOLVACryptContext* context, const unsigned char* in, int len, unsigned char* out,
                      int& outLen) {
    outLen = 0;
    // Empty input succeeds with outLen 0, and this is decided before the context is tested, so
    // even a null context gives true here.
    if (len <= 0) return true;
    if (context == nullptr) {
        outLen = -1;
        return false;
    }
    auto update = context->encrypt_ ? ZUX_EVP_EncryptUpdate : ZUX_EVP_DecryptUpdate;
    // Passes the input on in pieces of at most one block: 20 bytes with a block size of 8 go in as
    // 8, 8 and 4. The library may hold back an incomplete block, so `produced` can be 0 and outLen
    // counts what was really written.
    for (int offset = 0; offset < len; offset += blockSize_) {
        int piece = std::min(blockSize_, len - offset);
        int produced = 0;
        if (!update(library_.get(), context->cipherContext_, out + outLen, &produced, in + offset, piece)) {
            // Reported by the result and not thrown. Pieces written earlier stay in `out`, but
            // their count is lost. The context still belongs to the caller, who must pass it to
            // finish to release it.
            outLen = -1;
            return false;
        }
        outLen += produced;
    }
    return true;
}

bool TOLVACrypt::encrypt(TOLVACryptContext* context, const unsigned char* in, int len, unsigned char* out,
                         int& outLen) {
    return feed(context, in, len, out, outLen);
}

bool TOLVACrypt::decrypt(TOLVACryptContext* context, const unsigned char* in, int len, unsigned char* out,
                         int& outLen) {
    return feed(context, in, len, out, outLen);
}

// Writes what the library still holds, up to one block, at `out`; a caller collecting one text
// passes the position after the bytes already fed. In the 20-byte encryption above, feed gives 16
// bytes and this adds 8.
bool TOLVACrypt::finish(TOLVACryptContext* context, unsigned char* out, int& outLen) {
    outLen = 0;
    if (context == nullptr) return false;
    // The context is released on every way out from here, also on failure, so the caller must not
    // use it again.
    std::unique_ptr<TOLVACryptContext> released(context);
    auto final = context->encrypt_ ? ZUX_EVP_EncryptFinal : ZUX_EVP_DecryptFinal;
    int produced = 0;
    if (!final(library_.get(), context->cipherContext_, out, &produced)) return false;
    outLen = produced;
    return true;
}

// --- Free functions ---

void randBytes(unsigned char* buf, int n) {
    // Tested before getInstance, so a null buffer does not start the library.
    if (buf == nullptr) return;
    TOLVACrypt::getInstance()->RAND_bytes(buf, n);
}

std::string cryptString(std::string text, int n) {
    // Room for the 32 hex digits of the MD5 and the terminator that digest writes.
    unsigned char hex[33];
    int length = 0;
    TOLVACrypt::getInstance()->digest(reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()), hex, length);
    std::string result(reinterpret_cast<const char*>(hex), static_cast<std::size_t>(length));
    // Keeps the first n digits: 8 gives 8, a negative n gives an empty text, and 32 or more leaves
    // all 32.
    if (n < 32) result.resize(static_cast<std::size_t>(std::max(n, 0)));
    return result;
}

std::string cryptString(std::string text) {
    return cryptString(std::move(text), 32);
}

namespace {

// The HMAC-SHA1 computed into a 1000-byte area; empty when the service reports a failure.
std::string hmacSha1(const unsigned char* data, int dataLen, const unsigned char* key, int keyLen) {
    unsigned char area[1000];
    // Passed in as the capacity and returned as the length, 20 for SHA1.
    int length = sizeof area;
    if (!TOLVACrypt::getInstance()->HMAC_SHA1(data, dataLen, key, keyLen, area, length) || length < 0) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(area), static_cast<std::size_t>(length));
}

}  // namespace

unsigned cryptString_hmacSHA1(const unsigned char* data, int dataLen, const unsigned char* key, int keyLen,
                              unsigned char* out, unsigned outSize) {
    if (out == nullptr) return 0;
    // Clears the whole area first, so bytes beyond the HMAC are zero. With outSize 32 the result
    // is 20 bytes followed by 12 zeros, returning 20; with outSize 10 the first 10 bytes,
    // returning 10.
    std::memset(out, 0, outSize);
    std::string hmac = hmacSha1(data, dataLen, key, keyLen);
    std::size_t copied = std::min<std::size_t>(hmac.size(), outSize);
    std::memcpy(out, hmac.data(), copied);
    return static_cast<unsigned>(copied);
}

// Gives 40 digits for the 20-byte HMAC, or an empty text when hmacSha1 gives none.
std::string cryptString_hmacSHA1_Hex(const unsigned char* data, int dataLen, const unsigned char* key, int keyLen,
                                     bool upperCase) {
    return toHex(hmacSha1(data, dataLen, key, keyLen), upperCase);
}

std::string cryptString_hmacSHA1_WithBug(const unsigned char* data, int dataLen, const unsigned char* key,
                                         int keyLen) {
    std::string hmac = hmacSha1(data, dataLen, key, keyLen);
    // Keeps the bytes before the first zero byte: with one at index 5, the result has 5 bytes.
    // Without one, find gives npos and substr keeps them all.
    return hmac.substr(0, hmac.find('\0'));
}
