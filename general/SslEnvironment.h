#pragma once
// One started TLS toolkit environment carrying the settings of the
// registered SSL::SslConfiguration: key ring, stash, certificate label,
// session type, protocol versions, signature rules, FIPS settings, cipher
// lists and revocation checks. SSL::Trezora sets one attribute of it and
// turns a failing code into an exception.
#include "general/SslTrzWrapper.h"

#include <memory>
#include <string>

namespace Debug {
class ILogger;
}

namespace SSL {

class SslConfiguration;

// Sets attributes of one toolkit handle; a failing code throws
// TolvaException "Trezora <action> failed: <text>\n(Trezora key file=<file>)".
class ITrezora {
public:
    virtual void setBuffer(int id, const std::string& value, const std::string& action) = 0;
    virtual void setBuffer(int id, const std::string& value, const std::string& action,
                           const std::string& keyFile) = 0;
    virtual void setNumber(int id, int value, const std::string& action) = 0;
    virtual void setEnum(int id, int enumValue, const std::string& action) = 0;
    // TRZ_TRUE or TRZ_FALSE, the action followed by ": TRZ_TRUE" or ": TRZ_FALSE".
    virtual void setBoolEnum(int id, bool value, const std::string& action) = 0;

protected:
    ~ITrezora() = default;
};

class Trezora final : public ITrezora {
public:
    Trezora(SslTrzWrapper& table, trz_handle environment, const std::string& keyringFileName);

    void setBuffer(int id, const std::string& value, const std::string& action) override;
    void setBuffer(int id, const std::string& value, const std::string& action, const std::string& keyFile) override;
    void setNumber(int id, int value, const std::string& action) override;
    void setEnum(int id, int enumValue, const std::string& action) override;
    void setBoolEnum(int id, bool value, const std::string& action) override;

private:
    void check(int code, const std::string& action, const std::string& keyFile) const;

    SslTrzWrapper& trz;
    trz_handle environment;
    std::string keyringFileName;
};

class SslEnvironment {
public:
    // The signature algorithms of SP800-131 mode, in OpenSSL's names; with
    // SHA-1 certificates allowed the SHA-1 pair comes first.
    static constexpr const char* Sha2SignatureAlgorithms =
        "RSA+SHA224,RSA+SHA256,RSA+SHA384,RSA+SHA512,ECDSA+SHA224,ECDSA+SHA256,ECDSA+SHA384,ECDSA+SHA512";
    static constexpr const char* Sha1SignatureAlgorithms = "RSA+SHA1,ECDSA+SHA1";

    explicit SslEnvironment(bool isServer);
    // Releases a toolkit handle that is still held; environments normally
    // live until the process ends.
    ~SslEnvironment();
    SslEnvironment(const SslEnvironment&) = delete;
    SslEnvironment& operator=(const SslEnvironment&) = delete;

    // Opens a toolkit environment, sets every attribute the configuration
    // asks for and initialises it. Throws TolvaException (a failing setting or
    // initialisation, a null configuration, an empty parent directory) or
    // BadPkcs11TokenPasswordException; the environment is then not started
    // and holds no handle.
    void startEnvironment(SslConfiguration* configuration);
    // Closes the toolkit environment when it was started.
    void stopEnvironment();

    bool isServer() const { return server; }
    bool isStarted() const { return started; }
    trz_handle getEnvironmentHandle() const { return handle; }
    bool getMcsEnabled() const { return mcsInUse; }
    bool getPkcsEnabled() const { return pkcsInUse; }
    bool getMscngEnabled() const { return mscngInUse; }

    // The printable distinguished name of the configured label's
    // certificate; empty when it has none. Throws TolvaException when the
    // toolkit cannot give the certificate.
    std::string getCertificateDN();

    // The configuration's values at the last environment start.
    static std::string getKeyringFileName();
    static std::string getStashFileName();
    static std::string getKeyringLabel();

    // Registered on a client environment without a label: picks the label of
    // the key to present, trying the key ring's keys one after another in
    // label order on successive connections.
    static int clientCertificateSelectionCallback(trz_handle connection);

private:
    void configure(SslConfiguration& configuration, ITrezora& setter);
    void applyCrlRevocationCheckOptions(Debug::ILogger& logger, ITrezora& setter,
                                        SslConfiguration& configuration);
    void closeHandle();

    bool server;
    bool started = false;
    bool mcsInUse = false;
    bool pkcsInUse = false;
    bool mscngInUse = false;
    std::unique_ptr<Trezora> setter;
    SslTrzWrapper& trz;
    trz_handle handle = nullptr;
};

}  // namespace SSL
