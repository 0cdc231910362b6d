// The cryptographic library over OpenSSL 3: one private OpenSSL library
// context per library context, with the default and legacy providers.
#include "platform/CryptoLibrary.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

// Puts digests, HMAC, ciphers and random bytes from OpenSSL behind plain functions that report
// through a status record. ZUX_Init builds a context, ZUX_SetValue may then adjust it, and
// ZUX_Attach opens it for algorithm work, which ready() refuses until then. Digest and cipher
// handles are looked up by name and belong to the context; working contexts belong to the caller
// and go through new, init, update, final and free. The usual path of a call is ready(), given(),
// the OpenSSL function, then checked(), which stores the outcome that ZUX_GetStatus copies out.
// Nothing here locks, so calls sharing a context must not overlap.
template <auto release>
struct Releaser {
    // The object type is deduced at the call, so one template serves every pointer alias below.
    // unique_ptr does not call its deleter for a null pointer.
    template <typename T>
    void operator()(T* object) const {
        release(object);
    }
};

using LibraryPtr = std::unique_ptr<OSSL_LIB_CTX, Releaser<OSSL_LIB_CTX_free>>;
using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, Releaser<OSSL_PROVIDER_unload>>;
using MacPtr = std::unique_ptr<EVP_MAC, Releaser<EVP_MAC_free>>;
using MdPtr = std::unique_ptr<EVP_MD, Releaser<EVP_MD_free>>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, Releaser<EVP_MD_CTX_free>>;
using MacContextPtr = std::unique_ptr<EVP_MAC_CTX, Releaser<EVP_MAC_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Releaser<EVP_CIPHER_free>>;
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, Releaser<EVP_CIPHER_CTX_free>>;

}  // namespace

// The handle returned by ZUX_EVP_get_digestbyname. It lives in the context's digest cache, so
// callers borrow it and must not use it after ZUX_Cleanup.
struct ZUX_EVP_MD {
    MdPtr md;
};

// The handle returned by ZUX_EVP_get_cipherbyname, borrowed from the context's cipher cache in the
// same way as a digest handle.
struct ZUX_EVP_CIPHER {
    CipherPtr cipher;
};

// One running digest, owned by the caller from ZUX_EVP_MD_CTX_new until ZUX_EVP_MD_CTX_free.
struct ZUX_EVP_MD_CTX {
    MdContextPtr context;
};

// One running HMAC. It is tied to the HMAC algorithm when created; the digest and key come later,
// in ZUX_HMAC_Init.
struct ZUX_HMAC_CTX {
    MacContextPtr context;
};

struct ZUX_EVP_CIPHER_CTX {
    CipherContextPtr context;
    // Borrowed from the context's cache, never freed here. Null until an init with a cipher
    // succeeds, and null again after a reset.
    const ZUX_EVP_CIPHER* cipher = nullptr;  // the cipher it was readied with
};

// Members are released in reverse order: the fetched algorithms before the
// providers that supply them, the providers before the OpenSSL context.
struct ZUX_CONTEXT {
    LibraryPtr library;
    ProviderPtr defaultProvider;
    ProviderPtr legacyProvider;
    // Kept for the life of the context so that later HMAC contexts skip the fetch.
    MacPtr hmac;  // fetched on the first HMAC context
    // Keyed by the name exactly as the caller spelled it. The unique_ptr keeps a handle at the
    // same address however the map grows, so pointers already given out stay valid.
    std::map<std::string, std::unique_ptr<ZUX_EVP_MD>> digests;
    std::map<std::string, std::unique_ptr<ZUX_EVP_CIPHER>> ciphers;
    // Set once by ZUX_Attach and not cleared again. It both opens the algorithm calls and freezes
    // the values.
    bool attached = false;
    bool fipsApprovedMode = false;
    // The outcome of the latest recorded call. Successes overwrite it too, so a failure must be
    // read before the next call on this context.
    ZUX_STATUS status{};
};

namespace {

// Fills a status record, cutting a description that is too long for its fixed array.
void setStatus(ZUX_STATUS& status, int major, int minor, const std::string& description) {
    status.major = major;
    status.minor = minor;
    // std::string::copy writes no terminator and returns the number of characters copied. Stopping
    // one short of the array size leaves room for the zero byte written next.
    std::size_t length = description.copy(status.description, sizeof status.description - 1);
    status.description[length] = '\0';
}

// Records an outcome in the context and in the caller's record, either of which may be null.
void record(ZUX_CONTEXT* context, ZUX_STATUS* status, int major, int minor, const std::string& description) {
    if (context != nullptr) setStatus(context->status, major, minor, description);
    if (status != nullptr) setStatus(*status, major, minor, description);
}

// Overwrites any earlier failure with ZUX_OK, minor code 0 and an empty description.
void succeed(ZUX_CONTEXT* context, ZUX_STATUS* status = nullptr) {
    record(context, status, ZUX_OK, 0, std::string());
}

// Takes every entry of OpenSSL's error queue for this thread as one text,
// and the reason code of the last one.
std::string takeOpenSslErrors(int& reason) {
    std::string text;
    reason = 0;
    const char* data = nullptr;
    int flags = 0;
    // The queue gives its oldest entry first and returns 0 when empty, so the text reads in the
    // order the errors were raised and the queue is left drained.
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
        // The extra data is printable only when ERR_TXT_STRING is set, so other data is left out.
        if (data != nullptr && *data != '\0' && (flags & ERR_TXT_STRING) != 0) {
            text += " (";
            text += data;
            text += ")";
        }
        // Overwritten on each pass, which leaves the reason of the most recently raised error.
        reason = ERR_GET_REASON(code);
    }
    // A call can fail without queuing an error; the status then still gets some text, with reason
    // 0.
    return text.empty() ? std::string("failed without a reason") : text;
}

// Turns the queued OpenSSL errors into a ZUX_OPENSSL_ERROR status, with the last reason code as
// the minor code.
void recordOpenSslFailure(ZUX_CONTEXT* context, ZUX_STATUS* status, const std::string& what) {
    int reason = 0;
    // Must be its own statement before record(): it fills in reason, and the order in which
    // function arguments are evaluated is not fixed.
    std::string errors = takeOpenSslErrors(reason);
    record(context, status, ZUX_OPENSSL_ERROR, reason, what + ": " + errors);
}

// The result of an OpenSSL call that returns 1 for success, recorded.
int checked(ZUX_CONTEXT* context, const char* call, int result) {
    // Some OpenSSL functions return a negative number on failure, so 0 and -1 both count as failed
    // and come back to the caller as 0.
    if (result > 0) {
        succeed(context);
        return 1;
    }
    recordOpenSslFailure(context, nullptr, call);
    return 0;
}

// Whether a call may go on: the context exists and is attached. Starts each
// call with an empty OpenSSL error queue so that a failure reports its own.
bool ready(ZUX_CONTEXT* context, const char* call) {
    // With no context there is nowhere to store a status, so the caller sees only the failure
    // value of its own function.
    if (context == nullptr) return false;
    ERR_clear_error();
    if (!context->attached) {
        record(context, nullptr, ZUX_ERROR, ZUX_ERR_NOT_ATTACHED,
               std::string(call) + ": the library context is not attached");
        return false;
    }
    return true;
}

// Whether the arguments are sound; records a bad-argument status when not.
bool given(ZUX_CONTEXT* context, const char* call, bool sound) {
    // Returns its own argument, so callers can chain it after ready() with || and leave at the
    // first failed test.
    if (!sound) {
        record(context, nullptr, ZUX_ERROR, ZUX_ERR_BAD_ARGUMENT,
               std::string(call) + ": a null pointer or a negative length");
    }
    return sound;
}

// A null pointer is accepted only with length 0. So (null, 0) passes, while (null, 5) and (buffer,
// -1) fail. Checking the sign here also keeps the later casts to size_t from turning -1 into a
// huge length.
bool validBytes(const void* bytes, int length) {
    return length >= 0 && (bytes != nullptr || length == 0);
}

std::string osErrorText(const char* call, const char* directory, int error) {
    return std::string(call) + ": library directory \"" + directory + "\": " + std::strerror(error);
}

// Loads one provider into a new context; false, with the status set, when it does not load.
bool loadProvider(ZUX_CONTEXT& context, ZUX_STATUS* status, ProviderPtr& slot, const char* name,
                  const char* purpose, const char* directory) {
    // The provider goes into this context's own OpenSSL library, not the process-wide one. The
    // slot then owns it and unloads it with the context.
    slot.reset(OSSL_PROVIDER_load(context.library.get(), name));
    if (slot) return true;
    // Only the caller's record is filled, because ZUX_Init discards the half-built context after
    // this failure.
    recordOpenSslFailure(nullptr, status,
                         std::string("ZUX_Init: the \"") + name + "\" provider (" + purpose +
                             ") could not be loaded from \"" + directory + "\"");
    return false;
}

// A named algorithm fetched once per context and kept there.
template <typename Handle, typename Fetch>
const Handle* fetchByName(ZUX_CONTEXT* context, const char* call, const char* kind, const char* name,
                          std::map<std::string, std::unique_ptr<Handle>>& cache, Fetch fetch) {
    // ready() also empties the error queue, so it has to run before the fetch.
    if (!ready(context, call) || !given(context, call, name != nullptr)) return nullptr;
    // The lookup is case-sensitive although OpenSSL's names are not. Asking for "SHA256" and then
    // "sha256" therefore makes two entries for the same algorithm, each a working handle.
    auto found = cache.find(name);
    if (found != cache.end()) {
        succeed(context);
        return found->second.get();
    }
    auto handle = std::make_unique<Handle>();
    // On failure the new handle is dropped and nothing is cached, so a later call with the same
    // name tries the fetch again.
    if (!fetch(context->library.get(), name, *handle)) {
        // OpenSSL's own errors are discarded in favour of a plain "no such name" status.
        ERR_clear_error();
        record(context, nullptr, ZUX_ERROR, ZUX_ERR_NOT_FOUND,
               std::string(call) + ": no " + kind + " named \"" + name + "\"");
        return nullptr;
    }
    succeed(context);
    // emplace returns an iterator and a flag; the iterator leads to the stored handle, which the
    // cache now owns and the caller borrows.
    return cache.emplace(name, std::move(handle)).first->second.get();
}

// Shared by both init functions; encrypt is 1 or 0. A null cipher, key or iv leaves that part as
// it was, so a context can be readied in several calls, for example cipher first, then key length,
// then key.
int cipherInit(ZUX_CONTEXT* context, const char* call, ZUX_EVP_CIPHER_CTX* cipherContext,
               const ZUX_EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv, int encrypt) {
    if (!ready(context, call) || !given(context, call, cipherContext != nullptr)) return 0;
    const EVP_CIPHER* evpCipher = cipher != nullptr ? cipher->cipher.get() : nullptr;
    int result = EVP_CipherInit_ex(cipherContext->context.get(), evpCipher, nullptr, key, iv, encrypt);
    // Remembered only after success and only when a cipher was passed, so a second init that
    // supplies just the key keeps the earlier handle.
    if (result > 0 && cipher != nullptr) cipherContext->cipher = cipher;
    return checked(context, call, result);
}

// Feeds data through the cipher, setting outLength to 0 first so that a failed call does not leave
// an old count. The out buffer needs room for inLength plus one block, since bytes held back
// earlier may come out now. With 8-byte blocks and padding on, encrypting 20 bytes in one call
// writes 16 and holds 4 for the final call.
int cipherUpdate(ZUX_CONTEXT* context, const char* call, ZUX_EVP_CIPHER_CTX* cipherContext, unsigned char* out,
                 int* outLength, const unsigned char* in, int inLength, bool encrypt) {
    if (!ready(context, call) ||
        !given(context, call,
               cipherContext != nullptr && out != nullptr && outLength != nullptr && validBytes(in, inLength))) {
        return 0;
    }
    *outLength = 0;
    EVP_CIPHER_CTX* evp = cipherContext->context.get();
    int result = encrypt ? EVP_EncryptUpdate(evp, out, outLength, in, inLength)
                         : EVP_DecryptUpdate(evp, out, outLength, in, inLength);
    return checked(context, call, result);
}

// Ends the message and writes what the updates held back. With 8-byte blocks and padding, 4 held
// bytes become one full block of 8 when encrypting. When decrypting, the padding is checked and
// removed, so wrong padding makes the call fail. The out buffer needs room for one block.
int cipherFinal(ZUX_CONTEXT* context, const char* call, ZUX_EVP_CIPHER_CTX* cipherContext, unsigned char* out,
                int* outLength, bool encrypt) {
    if (!ready(context, call) ||
        !given(context, call, cipherContext != nullptr && out != nullptr && outLength != nullptr)) {
        return 0;
    }
    *outLength = 0;
    EVP_CIPHER_CTX* evp = cipherContext->context.get();
    int result = encrypt ? EVP_EncryptFinal_ex(evp, out, outLength) : EVP_DecryptFinal_ex(evp, out, outLength);
    return checked(context, call, result);
}

}  // namespace

// --- Library context ---

ZUX_CONTEXT* ZUX_Init(ZUX_STATUS* status, const char* libraryDirectory) {
    // ready() cannot be used before a context exists, so the error queue is emptied here instead.
    ERR_clear_error();
    if (libraryDirectory == nullptr || *libraryDirectory == '\0') {
        record(nullptr, status, ZUX_ERROR, ZUX_ERR_BAD_ARGUMENT, "ZUX_Init: no library directory");
        return nullptr;
    }
    struct stat st;
    if (::stat(libraryDirectory, &st) != 0) {
        // Saved at once, because building the message below may allocate memory and change errno.
        int error = errno;
        record(nullptr, status, ZUX_OS_ERROR, error, osErrorText("ZUX_Init", libraryDirectory, error));
        return nullptr;
    }
    // stat succeeded, so errno holds nothing useful; ENOTDIR is supplied by hand to report a path
    // that exists but is not a directory.
    if (!S_ISDIR(st.st_mode)) {
        record(nullptr, status, ZUX_OS_ERROR, ENOTDIR, osErrorText("ZUX_Init", libraryDirectory, ENOTDIR));
        return nullptr;
    }

    // Held by a unique_ptr so that each early return below frees whatever was already set up.
    auto context = std::make_unique<ZUX_CONTEXT>();
    context->library.reset(OSSL_LIB_CTX_new());
    // The search path has to be set before any provider is loaded, because OpenSSL looks there for
    // providers kept as separate modules.
    if (!context->library ||
        OSSL_PROVIDER_set_default_search_path(context->library.get(), libraryDirectory) != 1) {
        recordOpenSslFailure(nullptr, status, "ZUX_Init: no OpenSSL library context");
        return nullptr;
    }
    // The default provider is loaded by name because OpenSSL stops loading it on its own once
    // another provider, here the legacy one, is loaded explicitly.
    if (!loadProvider(*context, status, context->defaultProvider, "default", "digests, HMAC, random bytes",
                      libraryDirectory) ||
        !loadProvider(*context, status, context->legacyProvider, "legacy", "Blowfish", libraryDirectory)) {
        return nullptr;
    }
    succeed(context.get(), status);
    // Ownership passes to the caller, who ends it with ZUX_Cleanup. The context is not attached
    // yet.
    return context.release();
}

// Changes a setting between ZUX_Init and ZUX_Attach. The checks run in a fixed order: context,
// attached state, id, then value. A refused call leaves the setting unchanged.
int ZUX_SetValue(ZUX_CONTEXT* context, ZUX_STATUS* status, int id, const char* value) {
    if (context == nullptr) {
        record(nullptr, status, ZUX_ERROR, ZUX_ERR_BAD_ARGUMENT, "ZUX_SetValue: no library context");
        return ZUX_FAILURE;
    }
    if (context->attached) {
        record(context, status, ZUX_ERROR, ZUX_ERR_NOT_ATTACHED,
               "ZUX_SetValue: values are fixed once the context is attached");
        return ZUX_FAILURE;
    }
    if (id != ZUX_FIPS_APPROVED_MODE) {
        record(context, status, ZUX_ERROR, ZUX_ERR_UNKNOWN_VALUE,
               "ZUX_SetValue: unknown value id " + std::to_string(id));
        return ZUX_FAILURE;
    }
    // The comparison is exact, so "ON", an empty string and null are all refused.
    if (value == nullptr || (std::strcmp(value, "on") != 0 && std::strcmp(value, "off") != 0)) {
        record(context, status, ZUX_ERROR, ZUX_ERR_BAD_VALUE,
               "ZUX_SetValue: ZUX_FIPS_APPROVED_MODE takes \"on\" or \"off\"");
        return ZUX_FAILURE;
    }
    context->fipsApprovedMode = std::strcmp(value, "on") == 0;
    succeed(context, status);
    return ZUX_SUCCESS;
}

// Works before and after ZUX_Attach. The result is a string constant that the caller must not
// free, or null on failure.
const char* ZUX_GetValue(ZUX_CONTEXT* context, ZUX_STATUS* status, int id) {
    if (context == nullptr) {
        record(nullptr, status, ZUX_ERROR, ZUX_ERR_BAD_ARGUMENT, "ZUX_GetValue: no library context");
        return nullptr;
    }
    if (id != ZUX_FIPS_APPROVED_MODE) {
        record(context, status, ZUX_ERROR, ZUX_ERR_UNKNOWN_VALUE,
               "ZUX_GetValue: unknown value id " + std::to_string(id));
        return nullptr;
    }
    succeed(context, status);
    return context->fipsApprovedMode ? "on" : "off";
}

// The step between setup and use: afterwards ready() lets algorithm calls through and ZUX_SetValue
// refuses changes. A second attach fails.
int ZUX_Attach(ZUX_CONTEXT* context, ZUX_STATUS* status) {
    if (context == nullptr) {
        record(nullptr, status, ZUX_ERROR, ZUX_ERR_BAD_ARGUMENT, "ZUX_Attach: no library context");
        return ZUX_FAILURE;
    }
    if (context->attached) {
        record(context, status, ZUX_ERROR, ZUX_ERR_NOT_ATTACHED, "ZUX_Attach: the context is already attached");
        return ZUX_FAILURE;
    }
    context->attached = true;
    succeed(context, status);
    return ZUX_SUCCESS;
}

// Copies the stored status without changing it, so it can be called repeatedly and also on a
// context that is not attached.
void ZUX_GetStatus(ZUX_CONTEXT* context, ZUX_STATUS* status) {
    if (status == nullptr) return;
    if (context == nullptr) {
        setStatus(*status, ZUX_ERROR, ZUX_ERR_BAD_ARGUMENT, "ZUX_GetStatus: no library context");
        return;
    }
    *status = context->status;
}

// Frees the context with its cached handles and providers. Digest, HMAC and cipher contexts are
// not tracked here, so the caller frees them first: their free functions write a status into this
// context. A null context is accepted.
void ZUX_Cleanup(ZUX_CONTEXT* context, ZUX_STATUS* status) {
    delete context;
    succeed(nullptr, status);
}

// --- Random generator ---

int ZUX_RAND_seed(ZUX_CONTEXT* context, const void* seed, int length) {
    static const char call[] = "ZUX_RAND_seed";
    if (!ready(context, call) || !given(context, call, validBytes(seed, length))) return 0;
    // The generator of this thread keeps drawing on the system's entropy;
    // the caller's bytes are mixed in as additional input only.
    EVP_RAND_CTX* generator = RAND_get0_public(context->library.get());
    // OpenSSL may have no generator to give; that counts as result 0, and checked() reports the
    // reason it queued.
    int result = generator != nullptr
                     ? EVP_RAND_reseed(generator, 0, nullptr, 0, static_cast<const unsigned char*>(seed),
                                       static_cast<std::size_t>(length))
                     : 0;
    return checked(context, call, result);
}

int ZUX_RAND_bytes(ZUX_CONTEXT* context, unsigned char* buffer, int count) {
    static const char call[] = "ZUX_RAND_bytes";
    if (!ready(context, call) || !given(context, call, validBytes(buffer, count))) return 0;
    // Asking for no bytes succeeds without calling OpenSSL, and validBytes has allowed a null
    // buffer in that case.
    if (count == 0) return checked(context, call, 1);
    return checked(context, call, RAND_bytes_ex(context->library.get(), buffer, static_cast<std::size_t>(count), 0));
}

// --- Digests ---

const ZUX_EVP_MD* ZUX_EVP_get_digestbyname(ZUX_CONTEXT* context, const char* name) {
    // Needed before fetchByName, whose own null check would come too late: context->digests is
    // already evaluated as an argument.
    if (context == nullptr) return nullptr;
    return fetchByName(context, "ZUX_EVP_get_digestbyname", "digest", name, context->digests,
                       [](OSSL_LIB_CTX* library, const char* wanted, ZUX_EVP_MD& handle) {
                           handle.md.reset(EVP_MD_fetch(library, wanted, nullptr));
                           return handle.md != nullptr;
                       });
}

// The digest length in bytes, for example 32 for SHA-256. Failure gives -1, not the 0 that other
// calls use.
int ZUX_EVP_MD_size(ZUX_CONTEXT* context, const ZUX_EVP_MD* digest) {
    static const char call[] = "ZUX_EVP_MD_size";
    if (!ready(context, call) || !given(context, call, digest != nullptr)) return -1;
    succeed(context);
    return EVP_MD_get_size(digest->md.get());
}

ZUX_EVP_MD_CTX* ZUX_EVP_MD_CTX_new(ZUX_CONTEXT* context) {
    static const char call[] = "ZUX_EVP_MD_CTX_new";
    if (!ready(context, call)) return nullptr;
    auto digestContext = std::make_unique<ZUX_EVP_MD_CTX>();
    digestContext->context.reset(EVP_MD_CTX_new());
    // The null test becomes 1 or 0, which lets checked() treat an allocation like any other
    // OpenSSL result. On failure the wrapper is freed on return.
    if (!checked(context, call, digestContext->context != nullptr)) return nullptr;
    return digestContext.release();
}

int ZUX_EVP_MD_CTX_init(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext) {
    static const char call[] = "ZUX_EVP_MD_CTX_init";
    if (!ready(context, call) || !given(context, call, digestContext != nullptr)) return 0;
    return checked(context, call, EVP_MD_CTX_reset(digestContext->context.get()));
}

// Performs the same reset as ZUX_EVP_MD_CTX_init. The context stays allocated and can take a new
// ZUX_EVP_DigestInit; only ZUX_EVP_MD_CTX_free releases it.
int ZUX_EVP_MD_CTX_cleanup(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext) {
    static const char call[] = "ZUX_EVP_MD_CTX_cleanup";
    if (!ready(context, call) || !given(context, call, digestContext != nullptr)) return 0;
    return checked(context, call, EVP_MD_CTX_reset(digestContext->context.get()));
}

// Skips ready(), so it works on an unattached or null context, and deleting a null digest context
// does nothing.
void ZUX_EVP_MD_CTX_free(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext) {
    delete digestContext;
    succeed(context);
}

// Starts a new message, dropping any unfinished one, so one context can serve many digests in
// turn.
int ZUX_EVP_DigestInit(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext, const ZUX_EVP_MD* digest) {
    static const char call[] = "ZUX_EVP_DigestInit";
    if (!ready(context, call) || !given(context, call, digestContext != nullptr && digest != nullptr)) return 0;
    return checked(context, call, EVP_DigestInit_ex(digestContext->context.get(), digest->md.get(), nullptr));
}

int ZUX_EVP_DigestUpdate(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext, const void* data, int length) {
    static const char call[] = "ZUX_EVP_DigestUpdate";
    if (!ready(context, call) || !given(context, call, digestContext != nullptr && validBytes(data, length))) {
        return 0;
    }
    return checked(context, call,
                   EVP_DigestUpdate(digestContext->context.get(), data, static_cast<std::size_t>(length)));
}

// Writes the digest and its length. The out buffer must hold ZUX_EVP_MD_size bytes, and the
// context needs another ZUX_EVP_DigestInit before it takes more data.
int ZUX_EVP_DigestFinal(ZUX_CONTEXT* context, ZUX_EVP_MD_CTX* digestContext, unsigned char* out,
                        unsigned int* outLength) {
    static const char call[] = "ZUX_EVP_DigestFinal";
    if (!ready(context, call) ||
        !given(context, call, digestContext != nullptr && out != nullptr && outLength != nullptr)) {
        return 0;
    }
    return checked(context, call, EVP_DigestFinal_ex(digestContext->context.get(), out, outLength));
}

// --- HMAC ---

ZUX_HMAC_CTX* ZUX_HMAC_CTX_new(ZUX_CONTEXT* context) {
    static const char call[] = "ZUX_HMAC_CTX_new";
    if (!ready(context, call)) return nullptr;
    // A failed fetch leaves the pointer null, so the next call tries again.
    if (!context->hmac) {
        context->hmac.reset(EVP_MAC_fetch(context->library.get(), OSSL_MAC_NAME_HMAC, nullptr));
        if (!checked(context, call, context->hmac != nullptr)) return nullptr;
    }
    auto hmacContext = std::make_unique<ZUX_HMAC_CTX>();
    hmacContext->context.reset(EVP_MAC_CTX_new(context->hmac.get()));
    if (!checked(context, call, hmacContext->context != nullptr)) return nullptr;
    return hmacContext.release();
}

int ZUX_HMAC_Init(ZUX_CONTEXT* context, ZUX_HMAC_CTX* hmacContext, const void* key, int keyLength,
                  const ZUX_EVP_MD* digest) {
    static const char call[] = "ZUX_HMAC_Init";
    if (!ready(context, call) ||
        !given(context, call, hmacContext != nullptr && digest != nullptr && validBytes(key, keyLength))) {
        return 0;
    }
    // A null key would mean "keep the previous key"; an empty key is a key.
    static const unsigned char emptyKey[1] = {0};
    // Length 0 goes to the one-byte array whether or not key is null. OpenSSL then sees a real
    // pointer with length 0, and no byte of the array becomes part of the key.
    const unsigned char* keyBytes = keyLength > 0 ? static_cast<const unsigned char*>(key) : emptyKey;
    // OSSL_PARAM takes a non-const char pointer even for input. The name is only read, which is
    // why removing const is acceptable.
    char* digestName = const_cast<char*>(EVP_MD_get0_name(digest->md.get()));
    // HMAC receives its digest by name as a parameter. The size 0 tells OpenSSL to measure the
    // string itself, and the end entry closes the list.
    OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    return checked(context, call,
                   EVP_MAC_init(hmacContext->context.get(), keyBytes, static_cast<std::size_t>(keyLength),
                                parameters));
}

int ZUX_HMAC_Update(ZUX_CONTEXT* context, ZUX_HMAC_CTX* hmacContext, const unsigned char* data, int length) {
    static const char call[] = "ZUX_HMAC_Update";
    if (!ready(context, call) || !given(context, call, hmacContext != nullptr && validBytes(data, length))) {
        return 0;
    }
    return checked(context, call,
                   EVP_MAC_update(hmacContext->context.get(), data, static_cast<std::size_t>(length)));
}

int ZUX_HMAC_Final(ZUX_CONTEXT* context, ZUX_HMAC_CTX* hmacContext, unsigned char* out, unsigned int* outLength) {
    static const char call[] = "ZUX_HMAC_Final";
    if (!ready(context, call) ||
        !given(context, call, hmacContext != nullptr && out != nullptr && outLength != nullptr)) {
        return 0;
    }
    EVP_MAC_CTX* mac = hmacContext->context.get();
    std::size_t produced = 0;
    // The size passed is the MAC's own length, not the caller's capacity, so out must already have
    // room for it: 32 bytes with SHA-256, for example.
    int result = EVP_MAC_final(mac, out, &produced, EVP_MAC_CTX_get_mac_size(mac));
    *outLength = result > 0 ? static_cast<unsigned int>(produced) : 0;
    return checked(context, call, result);
}

void ZUX_HMAC_CTX_free(ZUX_CONTEXT* context, ZUX_HMAC_CTX* hmacContext) {
    delete hmacContext;
    succeed(context);
}

// --- Ciphers ---

const ZUX_EVP_CIPHER* ZUX_EVP_get_cipherbyname(ZUX_CONTEXT* context, const char* name) {
    // Guards the use of context->ciphers in the call below, as in the digest lookup.
    if (context == nullptr) return nullptr;
    return fetchByName(context, "ZUX_EVP_get_cipherbyname", "cipher", name, context->ciphers,
                       [](OSSL_LIB_CTX* library, const char* wanted, ZUX_EVP_CIPHER& handle) {
                           handle.cipher.reset(EVP_CIPHER_fetch(library, wanted, nullptr));
                           return handle.cipher != nullptr;
                       });
}

// The IV length in bytes, 0 for a mode without one such as ECB, so -1 marks failure.
int ZUX_EVP_CIPHER_iv_length(ZUX_CONTEXT* context, const ZUX_EVP_CIPHER* cipher) {
    static const char call[] = "ZUX_EVP_CIPHER_iv_length";
    if (!ready(context, call) || !given(context, call, cipher != nullptr)) return -1;
    succeed(context);
    return EVP_CIPHER_get_iv_length(cipher->cipher.get());
}

// The block size in bytes, by which callers size output buffers. Stream-like modes such as CFB
// report 1.
int ZUX_EVP_CIPHER_block_size(ZUX_CONTEXT* context, const ZUX_EVP_CIPHER* cipher) {
    static const char call[] = "ZUX_EVP_CIPHER_block_size";
    if (!ready(context, call) || !given(context, call, cipher != nullptr)) return -1;
    succeed(context);
    return EVP_CIPHER_get_block_size(cipher->cipher.get());
}

ZUX_EVP_CIPHER_CTX* ZUX_EVP_CIPHER_CTX_new(ZUX_CONTEXT* context) {
    static const char call[] = "ZUX_EVP_CIPHER_CTX_new";
    if (!ready(context, call)) return nullptr;
    auto cipherContext = std::make_unique<ZUX_EVP_CIPHER_CTX>();
    cipherContext->context.reset(EVP_CIPHER_CTX_new());
    if (!checked(context, call, cipherContext->context != nullptr)) return nullptr;
    return cipherContext.release();
}

int ZUX_EVP_CIPHER_CTX_init(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext) {
    static const char call[] = "ZUX_EVP_CIPHER_CTX_init";
    if (!ready(context, call) || !given(context, call, cipherContext != nullptr)) return 0;
    // Cleared together with the OpenSSL state, so ZUX_EVP_CIPHER_CTX_cipher does not report a
    // cipher the context no longer has.
    cipherContext->cipher = nullptr;
    return checked(context, call, EVP_CIPHER_CTX_reset(cipherContext->context.get()));
}

int ZUX_EVP_CIPHER_CTX_cleanup(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext) {
    static const char call[] = "ZUX_EVP_CIPHER_CTX_cleanup";
    if (!ready(context, call) || !given(context, call, cipherContext != nullptr)) return 0;
    cipherContext->cipher = nullptr;
    return checked(context, call, EVP_CIPHER_CTX_reset(cipherContext->context.get()));
}

void ZUX_EVP_CIPHER_CTX_free(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext) {
    delete cipherContext;
    succeed(context);
}

int ZUX_EVP_EncryptInit(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, const ZUX_EVP_CIPHER* cipher,
                        const unsigned char* key, const unsigned char* iv) {
    return cipherInit(context, "ZUX_EVP_EncryptInit", cipherContext, cipher, key, iv, 1);
}

int ZUX_EVP_DecryptInit(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, const ZUX_EVP_CIPHER* cipher,
                        const unsigned char* key, const unsigned char* iv) {
    return cipherInit(context, "ZUX_EVP_DecryptInit", cipherContext, cipher, key, iv, 0);
}

// Returns the same handle that was passed to the init, not a new one, so it can be compared with
// the result of ZUX_EVP_get_cipherbyname.
const ZUX_EVP_CIPHER* ZUX_EVP_CIPHER_CTX_cipher(ZUX_CONTEXT* context, const ZUX_EVP_CIPHER_CTX* cipherContext) {
    static const char call[] = "ZUX_EVP_CIPHER_CTX_cipher";
    if (!ready(context, call) || !given(context, call, cipherContext != nullptr)) return nullptr;
    if (cipherContext->cipher == nullptr) {
        record(context, nullptr, ZUX_ERROR, ZUX_ERR_NOT_FOUND, std::string(call) + ": the context has no cipher");
        return nullptr;
    }
    succeed(context);
    return cipherContext->cipher;
}

// Padding 0 turns it off. The whole message must then be a multiple of the block size, or the
// final call fails: with 8-byte blocks, 16 bytes pass and 20 do not. Call it after an init has set
// the cipher.
int ZUX_EVP_CIPHER_CTX_set_padding(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, int padding) {
    static const char call[] = "ZUX_EVP_CIPHER_CTX_set_padding";
    if (!ready(context, call) || !given(context, call, cipherContext != nullptr)) return 0;
    return checked(context, call, EVP_CIPHER_CTX_set_padding(cipherContext->context.get(), padding));
}

// For ciphers with a variable key length, such as Blowfish. Call it after an init that sets the
// cipher with a null key, then init again with a null cipher and the key, so that the key is read
// at the new length.
int ZUX_EVP_CIPHER_CTX_set_key_length(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, int keyLength) {
    static const char call[] = "ZUX_EVP_CIPHER_CTX_set_key_length";
    if (!ready(context, call) || !given(context, call, cipherContext != nullptr && keyLength >= 0)) return 0;
    return checked(context, call, EVP_CIPHER_CTX_set_key_length(cipherContext->context.get(), keyLength));
}

int ZUX_EVP_EncryptUpdate(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, unsigned char* out,
                          int* outLength, const unsigned char* in, int inLength) {
    return cipherUpdate(context, "ZUX_EVP_EncryptUpdate", cipherContext, out, outLength, in, inLength, true);
}

int ZUX_EVP_DecryptUpdate(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, unsigned char* out,
                          int* outLength, const unsigned char* in, int inLength) {
    return cipherUpdate(context, "ZUX_EVP_DecryptUpdate", cipherContext, out, outLength, in, inLength, false);
}

int ZUX_EVP_EncryptFinal(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, unsigned char* out,
                         int* outLength) {
    return cipherFinal(context, "ZUX_EVP_EncryptFinal", cipherContext, out, outLength, true);
}

int ZUX_EVP_DecryptFinal(ZUX_CONTEXT* context, ZUX_EVP_CIPHER_CTX* cipherContext, unsigned char* out,
                         int* outLength) {
    return cipherFinal(context, "ZUX_EVP_DecryptFinal", cipherContext, out, outLength, false);
}
