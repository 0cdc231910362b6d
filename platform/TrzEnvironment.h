#pragma once
// One toolkit environment: the attributes given before initialisation, then
// the key ring and the OpenSSL context made from them. Connections share it.
#include "platform/TrzCertElements.h"
#include "platform/TrzKeyRing.h"
#include "platform/TrzRevocation.h"
#include "platform/TrzToolkit.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Every handle begins with its kind, so that a call can tell an environment
// from a connection and refuse anything else.
struct trz_object {
    enum class Kind : std::uint32_t { Environment = 0x54525a45, Connection = 0x54525a43, Closed = 0 };
    explicit trz_object(Kind handleKind) : kind(handleKind) {}
    virtual ~trz_object() { kind = Kind::Closed; }
    trz_object(const trz_object&) = delete;
    trz_object& operator=(const trz_object&) = delete;
    Kind kind;
};

namespace trz {

class Environment {
public:
    Environment();

    // Attributes; settings are refused once the environment is initialised.
    int setBuffer(int id, const std::string& value);
    int setEnum(int id, int value);
    int setNumber(int id, int value);
    int setCallback(int id, const void* callback);
    int getBuffer(int id, const char** bytes, int* length) const;
    int getNumber(int id, int* value) const;

    // Reads the key ring and fixes every setting.
    int init();
    bool initialised() const { return initialised_; }

    // After init.
    SSL_CTX* context() const { return context_.get(); }
    bool isServer() const { return sessionType_ != TRZ_CLIENT_SESSION; }
    const KeyRing& keyRing() const { return keyRing_; }
    trz_cert_select_fn certificateSelector() const { return selector_; }
    bool strictSha2() const { return strictSha2_; }
    // The signature algorithms name SHA-1: certificates signed with it pass
    // the chain verification, which otherwise refuses them.
    bool sha1CertificatesAllowed() const;
    bool crlChecks() const { return crlChecks_; }
    CrlCache& crlCache() { return crlCache_; }
    std::size_t crlMaxResponseBytes() const;
    int crlTimeoutSeconds() const;
    const trz_key_label_node* keyLabels() const { return labelNodes_.empty() ? nullptr : &labelNodes_.front(); }
    int certificateByLabel(const std::string& label, const trz_cert_element** elements, int* count);
    // Why the last init failed, for diagnosis.
    const std::string& failure() const { return failure_; }

private:
    int checkCipherNames(const std::string& names);
    std::string cipherList() const;
    std::string stashFile() const;
    int configureContext(const KeyRingEntry* ownKey);
    int configureVersions();
    int configureTrust();

    SslCtxPtr context_;
    bool initialised_ = false;
    std::string keyRingFile_;
    std::string stashFile_;
    std::string label_;
    std::string cipherSpecs_[3];  // TLS 1.0, 1.1, 1.2
    std::string signatureAlgorithms_;
    int sessionType_ = TRZ_CLIENT_SESSION;
    bool versions_[3] = {false, false, true};  // TLS 1.0, 1.1, 1.2
    bool strictSha2_ = false;
    bool crlChecks_ = false;
    bool pkcs11_ = false;
    int crlMaxResponse_ = 0;
    int crlTimeout_ = 0;
    int crlCacheSize_ = 0;
    std::map<int, int> recordedEnums_;  // accepted and kept, without effect here
    trz_cert_select_fn selector_ = nullptr;

    KeyRing keyRing_;
    std::vector<trz_key_label_node> labelNodes_;
    CrlCache crlCache_;
    std::mutex certificatesMutex_;
    std::map<std::string, std::unique_ptr<CertElements>> certificatesByLabel_;
    std::string failure_;
};

struct EnvironmentHandle : trz_object {
    EnvironmentHandle() : trz_object(Kind::Environment), environment(std::make_shared<Environment>()) {}
    std::shared_ptr<Environment> environment;
};

}  // namespace trz
