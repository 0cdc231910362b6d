/*
 * Gathers the settings of a TLS environment, checks them as they arrive and fixes them into one
 * OpenSSL context that connections share. The setters work until init succeeds; init then loads
 * the key ring, picks the environment's own key and has configureContext apply protocol versions,
 * security level, ciphers, signature algorithms, trust anchors and certificate, in that order.
 * Cipher and signature settings are tried out on the same context while they are being given, so
 * configureContext has to write the final values again. After init, certificateByLabel still fills
 * its map, under certificatesMutex_.
 */
#include "platform/TrzEnvironment.h"

#include "platform/TrzConnection.h"

#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

namespace trz {
namespace {

// A key ring value that setBuffer refuses by name; otherwise it would be kept as a file path.
const char kCertificateStore[] = "TRZ_MS_CERTIFICATE_STORE";
const char kHttpDistributionPoints[] = "URI";
const int kDefaultCrlMaxResponse = 204800;
const int kDefaultCrlTimeoutSeconds = 5;
// OpenSSL counts only intermediate certificates here, neither the peer's own nor the trust anchor.
const int kVerifyDepth = 10;

// Our own choices, whatever the machine's OpenSSL configuration says.
const char kDefaultTls12Ciphers[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
const char kDefaultLegacyCiphers[] =
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA";
// Goes at the end of the final cipher list. A "!" rule removes suites for good, so a group name
// given as a cipher spec cannot bring in suites without authentication or encryption.
const char kNeverCiphers[] = "!aNULL:!eNULL";
const char kDefaultSignatureAlgorithms[] =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";
const char kGroups[] = "X25519:P-256:P-384:P-521";
// 112 bits: RSA and DH of 2048 bits, no SHA-1. The handshakes of TLS 1.0 and
// 1.1 and SHA-1 signature algorithms need level 0 under OpenSSL 3; the level
// of the chain verification stays 2 whatever the handshake may use, so that
// a weak key or signature in a peer's chain is never accepted because old
// protocol versions are on (only SHA-1 signatures, when the signature
// algorithms name SHA-1, are let through by the verification callback).
const int kSecurityLevel = 2;
const int kLegacySecurityLevel = 0;

// Commas and colons both separate names. An empty piece between commas vanishes, but one between
// colons stays as an empty name: "A,,B" gives two names, "A::B" gives three, the middle one empty.
std::vector<std::string> splitNames(const std::string& names) {
    std::vector<std::string> result;
    std::string name;
    std::istringstream in(names);
    while (std::getline(in, name, ',')) {
        std::istringstream parts(name);
        std::string part;
        while (std::getline(parts, part, ':')) result.push_back(part);
    }
    return result;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ":") + name;
    return joined;
}

bool isCipherNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

bool isBool(int value) { return value == TRZ_TRUE || value == TRZ_FALSE; }

// Compares in capitals, so that RSA+SHA1 and rsa_pkcs1_sha1 are both found; SHA256 does not match.
bool mentionsSha1(const std::string& names) {
    std::string upper = names;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper.find("SHA1") != std::string::npos;
}

// Points the caller at the characters of value itself, so they last only while that string lives
// unchanged. A null length is allowed.
int returnCopy(const std::string& value, const char** bytes, int* length) {
    *bytes = value.c_str();
    if (length != nullptr) *length = static_cast<int>(value.size());
    return TRZ_OK;
}

}  // namespace

Environment::Environment() : context_(SSL_CTX_new(TLS_method())) {}

int Environment::setBuffer(int id, const std::string& value) {
    if (initialised_) return TRZ_ERR_BAD_STATE;
    switch (id) {
    case TRZ_KEYRING_FILE:
        if (value == kCertificateStore) return TRZ_ERR_UNSUPPORTED;
        keyRingFile_ = value;
        return TRZ_OK;
    case TRZ_KEYRING_STASH_FILE:
        stashFile_ = value;
        return TRZ_OK;
    case TRZ_KEYRING_LABEL:
        label_ = value;
        return TRZ_OK;
    case TRZ_LDAP_SERVER:
        if (value != kHttpDistributionPoints) return TRZ_ERR_UNSUPPORTED;
        crlChecks_ = true;
        return TRZ_OK;
    case TRZ_PKCS11_DRIVER_PATH:
    case TRZ_PKCS11_TOKEN_LABEL:
    case TRZ_PKCS11_TOKEN_PWD:
        // No token can be used here; nothing of them is kept.
        return TRZ_OK;
    case TRZ_TLSV10_CIPHER_SPECS:
    case TRZ_TLSV11_CIPHER_SPECS:
    case TRZ_TLSV12_CIPHER_SPECS: {
        const int rc = checkCipherNames(value);
        // The ids must be consecutive with TLS 1.0 first, because their difference is the index:
        // TRZ_TLSV12_CIPHER_SPECS gives 2, the same place as in versions_.
        if (rc == TRZ_OK) cipherSpecs_[id - TRZ_TLSV10_CIPHER_SPECS] = joinNames(splitNames(value));
        return rc;
    }
    case TRZ_TLS_SIGNATURE_ALGORITHMS: {
        const std::string list = joinNames(splitNames(value));
        // OpenSSL judges the list, so a bad one fails at this call and not in init; the list
        // accepted before then stays in signatureAlgorithms_.
        if (list.empty() || SSL_CTX_set1_sigalgs_list(context_.get(), list.c_str()) != 1) {
            // An error left in the thread's queue could make a later SSL_get_error report a
            // failure that belongs to this call.
            ERR_clear_error();
            return TRZ_ERR_BAD_VALUE;
        }
        signatureAlgorithms_ = list;
        return TRZ_OK;
    }
    default:
        return TRZ_ERR_BAD_ATTRIBUTE;
    }
}

// Tries the names one at a time, because OpenSSL accepts a whole list as soon as one entry matches
// and skips unknown ones silently. Each trial replaces the context's cipher list, which is
// harmless only because configureContext sets the complete list during init.
int Environment::checkCipherNames(const std::string& names) {
    const std::vector<std::string> split = splitNames(names);
    if (split.empty()) return TRZ_ERR_BAD_VALUE;
    for (const std::string& name : split) {
        // Names only: no "!", "+" or "@" rules that could let weak suites in.
        if (name.empty() || !std::all_of(name.begin(), name.end(), isCipherNameChar) ||
            SSL_CTX_set_cipher_list(context_.get(), name.c_str()) != 1) {
            ERR_clear_error();
            return TRZ_ERR_BAD_VALUE;
        }
    }
    return TRZ_OK;
}

int Environment::setEnum(int id, int value) {
    if (initialised_) return TRZ_ERR_BAD_STATE;
    switch (id) {
    case TRZ_SESSION_TYPE:
        if (value != TRZ_CLIENT_SESSION && value != TRZ_SERVER_SESSION && value != TRZ_SERVER_SESSION_WITH_CL_AUTH) {
            return TRZ_ERR_BAD_VALUE;
        }
        sessionType_ = value;
        return TRZ_OK;
    case TRZ_PROTOCOL_SSLV3:
        // Switching it off needs no record, since configureVersions excludes SSL 3.0 whatever is
        // set.
        if (value == TRZ_PROTOCOL_ENABLE) return TRZ_ERR_UNSUPPORTED;
        return value == TRZ_PROTOCOL_DISABLE ? TRZ_OK : TRZ_ERR_BAD_VALUE;
    case TRZ_PROTOCOL_TLSV10:
    case TRZ_PROTOCOL_TLSV11:
    case TRZ_PROTOCOL_TLSV12:
        if (!isBool(value)) return TRZ_ERR_BAD_VALUE;
        versions_[id - TRZ_PROTOCOL_TLSV10] = value == TRZ_TRUE;
        return TRZ_OK;
    case TRZ_MSCNG:
        if (value == TRZ_TRUE) return TRZ_ERR_UNSUPPORTED;
        return value == TRZ_FALSE ? TRZ_OK : TRZ_ERR_BAD_VALUE;
    case TRZ_STRICT_SIGALG:
        if (!isBool(value)) return TRZ_ERR_BAD_VALUE;
        strictSha2_ = value == TRZ_TRUE;
        return TRZ_OK;
    case TRZ_CC_MODE_DISABLE_PKCS11:
        if (value != TRZ_CC_MODE_DISABLE_PKCS11_ON && value != TRZ_CC_MODE_DISABLE_PKCS11_OFF) {
            return TRZ_ERR_BAD_VALUE;
        }
        pkcs11_ = value == TRZ_CC_MODE_DISABLE_PKCS11_OFF;
        return TRZ_OK;
    // This case and the next two break instead of returning, so that a checked value reaches
    // recordedEnums_ below the switch.
    case TRZ_CBC_PADBYTES:
        if (!isBool(value)) return TRZ_ERR_BAD_VALUE;
        break;
    case TRZ_FIPS_STATE:
        if (value != TRZ_FIPS_MODE_ON && value != TRZ_FIPS_MODE_OFF) return TRZ_ERR_BAD_VALUE;
        break;
    case TRZ_ZUX_FIPS_STATE:
        if (value != TRZ_ZUX_FIPS_MODE_ON && value != TRZ_ZUX_FIPS_MODE_OFF) return TRZ_ERR_BAD_VALUE;
        break;
    default:
        return TRZ_ERR_BAD_ATTRIBUTE;
    }
    recordedEnums_[id] = value;
    return TRZ_OK;
}

int Environment::setNumber(int id, int value) {
    if (initialised_) return TRZ_ERR_BAD_STATE;
    // Zero passes, and for the size and time limits it selects the default. Keeping negatives out
    // also lets init convert the cache size to an unsigned type.
    if (value < 0) return TRZ_ERR_BAD_VALUE;
    switch (id) {
    case TRZ_HTTP_CDP_MAX_RESPONSE_SIZE:
        crlMaxResponse_ = value;
        return TRZ_OK;
    case TRZ_HTTP_CDP_TIMEOUT:
        crlTimeout_ = value;
        return TRZ_OK;
    case TRZ_HTTP_CRL_CACHE_SIZE:
        crlCacheSize_ = value;
        return TRZ_OK;
    default:
        return TRZ_ERR_BAD_ATTRIBUTE;
    }
}

int Environment::setCallback(int id, const void* callback) {
    if (initialised_) return TRZ_ERR_BAD_STATE;
    switch (id) {
    case TRZ_CLIENT_CERT_CALLBACK:
        selector_ = reinterpret_cast<trz_cert_select_fn>(const_cast<void*>(callback));
        return TRZ_OK;
    case TRZ_PKCS11_CALLBACK: {
        // A null table, or one whose entries are all null, asks for nothing and is accepted; a
        // single filled entry is refused.
        const auto* table = static_cast<const trz_pkcs11_callbacks*>(callback);
        if (table != nullptr && std::any_of(std::begin(table->unused), std::end(table->unused),
                                            [](void (*entry)(void)) { return entry != nullptr; })) {
            return TRZ_ERR_UNSUPPORTED;
        }
        return TRZ_OK;
    }
    default:
        return TRZ_ERR_BAD_ATTRIBUTE;
    }
}

int Environment::getBuffer(int id, const char** bytes, int* length) const {
    switch (id) {
    case TRZ_KEYRING_FILE:
        return returnCopy(keyRingFile_, bytes, length);
    case TRZ_KEYRING_STASH_FILE:
        return returnCopy(stashFile_.empty() ? stashPathFor(keyRingFile_) : stashFile_, bytes, length);
    case TRZ_KEYRING_LABEL:
        return returnCopy(label_, bytes, length);
    default:
        return TRZ_ERR_BAD_ATTRIBUTE;
    }
}

// Reports the number as it was set, so a limit left at 0 reads as 0 although crlMaxResponseBytes
// and crlTimeoutSeconds apply a default.
int Environment::getNumber(int id, int* value) const {
    switch (id) {
    case TRZ_HTTP_CDP_MAX_RESPONSE_SIZE:
        *value = crlMaxResponse_;
        return TRZ_OK;
    case TRZ_HTTP_CDP_TIMEOUT:
        *value = crlTimeout_;
        return TRZ_OK;
    case TRZ_HTTP_CRL_CACHE_SIZE:
        *value = crlCacheSize_;
        return TRZ_OK;
    default:
        return TRZ_ERR_BAD_ATTRIBUTE;
    }
}

// An unset limit of 0 becomes 204800 bytes; a setting of 1000 stays 1000.
std::size_t Environment::crlMaxResponseBytes() const {
    return static_cast<std::size_t>(crlMaxResponse_ > 0 ? crlMaxResponse_ : kDefaultCrlMaxResponse);
}

int Environment::crlTimeoutSeconds() const { return crlTimeout_ > 0 ? crlTimeout_ : kDefaultCrlTimeoutSeconds; }

// With no list given the answer is false, in keeping with kDefaultSignatureAlgorithms, which names
// no SHA-1.
bool Environment::sha1CertificatesAllowed() const { return mentionsSha1(signatureAlgorithms_); }

std::string Environment::stashFile() const { return stashFile_.empty() ? stashPathFor(keyRingFile_) : stashFile_; }

// Sets initialised_ as its last step: after a failure the setters still work and init can be
// called again. The key ring must be loaded before configureContext, which takes the trust anchors
// and the own key from it.
int Environment::init() {
    if (initialised_) return TRZ_ERR_BAD_STATE;
    if (!context_) return TRZ_ERR_CRYPTO;
    failure_.clear();
    if (pkcs11_) {
        failure_ = "PKCS#11 tokens are not supported";
        return TRZ_ERR_PKCS11_LIBRARY_NOT_LOADED;
    }
    if (keyRingFile_.empty()) {
        failure_ = "no key ring was given";
        return TRZ_ERR_BAD_KEYFILE_PASSWORD;
    }
    int rc = keyRing_.load(keyRingFile_, stashFile(), failure_);
    if (rc != TRZ_OK) return rc;
    const KeyRingEntry* ownKey = nullptr;
    // A server looks up a key even when no label was set, and fails without one. A client without
    // a label goes on with no certificate in the context.
    if (!label_.empty() || isServer()) {
        ownKey = keyRing_.find(label_);
        if (ownKey == nullptr) {
            failure_ = "the label \"" + label_ + "\" is not in " + keyRingFile_;
            return TRZ_ERR_BAD_KEYFILE_LABEL;
        }
    }
    rc = configureContext(ownKey);
    ERR_clear_error();
    if (rc != TRZ_OK) return rc;
    for (const KeyRingEntry& entry : keyRing_.keys()) labelNodes_.push_back(trz_key_label_node{entry.label.c_str(), nullptr});
    // Links the nodes only once all are in the vector, since push_back may move them and leave
    // earlier next pointers dangling. The nodes also point into the label strings of keyRing_, so
    // the key ring must not change after this.
    for (std::size_t i = 1; i < labelNodes_.size(); ++i) labelNodes_[i - 1].next = &labelNodes_[i];
    crlCache_.setCapacity(static_cast<std::size_t>(crlCacheSize_));
    initialised_ = true;
    return TRZ_OK;
}

// Order matters here: the security level comes before the certificate, because OpenSSL checks a
// certificate's strength against the level in force when it is loaded. A null ownKey is allowed
// and leaves the context without a certificate.
int Environment::configureContext(const KeyRingEntry* ownKey) {
    SSL_CTX* context = context_.get();
    int rc = configureVersions();
    if (rc != TRZ_OK) return rc;
    const bool legacy = versions_[0] || versions_[1] || mentionsSha1(signatureAlgorithms_);
    SSL_CTX_set_security_level(context, legacy ? kLegacySecurityLevel : kSecurityLevel);
    // Set apart from the handshake level, so that chain verification keeps level 2 even when
    // legacy lowers the other one to 0.
    X509_VERIFY_PARAM_set_auth_level(SSL_CTX_get0_param(context), kSecurityLevel);
    const std::string ciphers = cipherList() + ":" + kNeverCiphers;
    const std::string signatures = signatureAlgorithms_.empty() ? kDefaultSignatureAlgorithms : signatureAlgorithms_;
    if (SSL_CTX_set_cipher_list(context, ciphers.c_str()) != 1 || SSL_CTX_set_ciphersuites(context, "") != 1) {
        failure_ = "no cipher of " + ciphers + " can be used";
        return TRZ_ERR_BAD_VALUE;
    }
    if (SSL_CTX_set1_sigalgs_list(context, signatures.c_str()) != 1 ||
        SSL_CTX_set1_client_sigalgs_list(context, signatures.c_str()) != 1 ||
        SSL_CTX_set1_groups_list(context, kGroups) != 1) {
        failure_ = "the signature algorithms " + signatures + " cannot be used";
        return TRZ_ERR_BAD_VALUE;
    }
    // Together with SSL_OP_NO_TICKET from configureVersions this keeps a server from resuming
    // sessions, so its connections go through a full handshake.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // A write may finish after part of the data, and may be repeated from a different address if
    // the content is the same; without the second mode OpenSSL fails such a repeat.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify_depth(context, kVerifyDepth);
    rc = configureTrust();
    if (rc != TRZ_OK) return rc;
    // Three outcomes: a client verifies the server, TRZ_SERVER_SESSION_WITH_CL_AUTH also fails a
    // client that sends no certificate, and TRZ_SERVER_SESSION asks for none.
    int verifyMode = SSL_VERIFY_PEER;
    if (sessionType_ == TRZ_SERVER_SESSION_WITH_CL_AUTH) verifyMode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (sessionType_ == TRZ_SERVER_SESSION) verifyMode = SSL_VERIFY_NONE;
    Connection::installCallbacks(context, verifyMode);
    if (ownKey == nullptr) return TRZ_OK;
    if (SSL_CTX_use_certificate(context, ownKey->chain.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, ownKey->key.get()) != 1) {
        failure_ = "the certificate of \"" + ownKey->label + "\" is too weak for the security level";
        return TRZ_ERR_BAD_CERTIFICATE;
    }
    // Starts at 1 because entry 0 is the own certificate loaded above; the others are sent along
    // with it. The add1 call takes its own reference, so the key ring keeps its own.
    for (std::size_t i = 1; i < ownKey->chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(context, ownKey->chain[i].get()) != 1) return TRZ_ERR_BAD_CERTIFICATE;
    }
    return TRZ_OK;
}

int Environment::configureVersions() {
    static const int versions[3] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION};
    static const uint64_t without[3] = {SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2};
    SSL_CTX* context = context_.get();
    int lowest = 0;
    int highest = 0;
    // TLS 1.3 is excluded whatever is set, so versions_ has no place for it.
    uint64_t options = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_3 | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                       SSL_OP_NO_TICKET;
    if (isServer()) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
    // The minimum and maximum alone cannot express a gap. With 1.0 and 1.2 on and 1.1 off, the
    // range is 1.0 to 1.2 and SSL_OP_NO_TLSv1_1 takes out the middle.
    for (int i = 0; i < 3; ++i) {
        if (!versions_[i]) {
            options |= without[i];
            continue;
        }
        if (lowest == 0) lowest = versions[i];
        highest = versions[i];
    }
    if (lowest == 0) {
        failure_ = "no protocol version is enabled";
        return TRZ_ERR_BAD_VALUE;
    }
    // Drops the options that OpenSSL's defaults or the machine's configuration put on the context,
    // so that exactly the set built above applies.
    SSL_CTX_clear_options(context, SSL_CTX_get_options(context));
    SSL_CTX_set_options(context, options);
    if (SSL_CTX_set_min_proto_version(context, lowest) != 1 || SSL_CTX_set_max_proto_version(context, highest) != 1) {
        return TRZ_ERR_CRYPTO;
    }
    return TRZ_OK;
}

std::string Environment::cipherList() const {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (int version = 2; version >= 0; --version) {
        if (!versions_[version]) continue;
        const std::string& given = cipherSpecs_[version];
        const std::string list = !given.empty() ? given : version == 2 ? kDefaultTls12Ciphers : kDefaultLegacyCiphers;
        for (const std::string& name : splitNames(list)) {
            if (seen.insert(name).second) names.push_back(name);
        }
    }
    return joinNames(names);
}

int Environment::configureTrust() {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return TRZ_ERR_CRYPTO;
    // The context now owns the store and frees the previous one, so the early returns below leak
    // nothing and only anchors from the key ring are trusted.
    SSL_CTX_set_cert_store(context_.get(), store);
    for (const X509Ptr& anchor : keyRing_.trusted()) {
        if (X509_STORE_add_cert(store, anchor.get()) != 1) return TRZ_ERR_CRYPTO;
        // A server sends these names when it requests a certificate, so that the client can choose
        // one from a fitting issuer.
        if (isServer() && SSL_CTX_add_client_CA(context_.get(), anchor.get()) != 1) return TRZ_ERR_CRYPTO;
    }
    return TRZ_OK;
}

// Builds the elements on the first request for a label and keeps them, so the returned pointers
// stay valid as long as the environment. The label is checked before the map is touched, so
// unknown labels add no entries.
int Environment::certificateByLabel(const std::string& label, const trz_cert_element** elements, int* count) {
    const KeyRingEntry* entry = keyRing_.find(label);
    if (entry == nullptr) return TRZ_ERR_BAD_KEYFILE_LABEL;
    // Connections share the environment, and two of them may ask for the same label at once.
    std::lock_guard<std::mutex> lock(certificatesMutex_);
    std::unique_ptr<CertElements>& held = certificatesByLabel_[label];
    if (!held) held = std::make_unique<CertElements>(entry->chain.front().get());
    *elements = held->elements();
    *count = held->count();
    return TRZ_OK;
}

}  // namespace trz
