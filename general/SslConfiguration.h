#pragma once
// Every TLS setting of one program: where the key ring, its stash file and
// the certificate label are, whether the program is the server, which TLS
// versions, cipher lists and signature rules apply, the certificate
// revocation options and the receive time-out of secure connections. Built
// once at start-up from the settings, checked with validConfiguration and
// handed to SSL::SslEnvFactory, which owns it from then on. It also keeps the
// working state of the client certificate selection (labels of the key ring,
// each with a flag saying whether it was tried).
//
// Cipher lists and protocol texts are kept as given; the toolkit reads the
// cipher lists (OpenSSL's cipher names, see platform/TrzToolkit.h).
#include <map>
#include <string>

namespace SSL {

class SslConfiguration {
public:
    static constexpr const char* CertDbDirectory = "/certdb/";
    static constexpr const char* ServerKeyringName = "server_authentication.kdb";
    static constexpr const char* ClientKeyringName = "client_authentication.kdb";
    static constexpr const char* KeyringSuffix = ".kdb";
    static constexpr const char* StashSuffix = ".sth";
    static constexpr const char* DefaultServerLabel = "HALVEXSV1";
    static constexpr const char* DefaultClientLabel = "";
    static constexpr const char* On = "on";
    static constexpr const char* Off = "off";
    static constexpr const char* DefaultProtocols = "TLSV12";
    static constexpr int DefaultRecvTimeout = 5000;  // milliseconds
    static constexpr int MinServerRecvTimeout = 100;
    static constexpr int MaxServerRecvTimeout = 60000;

    // Text arguments may be null: the setting was not given. A null home
    // throws SecureCommsException ("TOLVAHOME is not set"). On the server
    // the secure switch enables secure mode when stringValueIsEnabled; the
    // key ring defaults to home + "/certdb/server_authentication.kdb" (client:
    // "client_authentication.kdb"), the stash is derived from the key ring's
    // name, the label defaults to "HALVEXSV1" on the server and to none on a
    // client, the receive time-out to 5000 ms and the protocol list to
    // "TLSV12", which is parsed at once.
    SslConfiguration(const char* home, const char* secureSwitch, const char* keyringFile, const char* certLabel,
                     const char* recvTimeout, const char* certStoreSwitch, bool sp800_131CompliantSecurity,
                     bool strictSha2Certificates, const char* enabledTlsProtocols, bool allowSha1Certificates,
                     bool isServer, const char* cngStoreSwitch);
    virtual ~SslConfiguration();

    // The settings by name, booleans as "True"/"False", numbers in decimal;
    // neither password is among them.
    virtual std::map<std::string, std::string> toStrings() const;

    virtual void setParentDirectory(const std::string& value);
    virtual void setKeyringFileName(const std::string& value);
    virtual void setStashFileName(const std::string& value);
    virtual void setKeyringLabel(const std::string& value);
    virtual void setKeyringPassword(const std::string& value);
    virtual void setMcsEnabled(bool value);
    virtual void setMscngEnabled(bool value);
    // Each of the three also switches PKCS#11 on.
    virtual void setPkcsDriverPath(const std::string& value);
    virtual void setPkcsTokenLabel(const std::string& value);
    virtual void setPkcsTokenPassword(const std::string& value);
    // Milliseconds as a decimal text; a text that is no number gives 0.
    virtual void setRecvTimeout(const std::string& value);

    virtual std::string getParentDirectory() const;
    virtual std::string getKeyringFileName() const;
    virtual std::string getStashFileName() const;
    virtual std::string getKeyringLabel() const;
    virtual std::string getKeyringPassword() const;
    virtual std::string getTLS10CipherSuites() const;
    virtual std::string getTLS11CipherSuites() const;
    virtual std::string getTLS12CipherSuites() const;
    virtual std::string getPkcsDriverPath() const;
    virtual std::string getPkcsTokenLabel() const;
    virtual std::string getPkcsTokenPassword() const;
    virtual int getRecvTimeout() const;
    virtual bool getMcsEnabled() const;
    virtual bool getPkcsEnabled() const;
    virtual bool getMscngEnabled() const;
    virtual bool getSp800_131CompliantSecurity() const;
    virtual bool getStrictSha2Certificates() const;
    virtual bool getTls10Enabled() const;
    virtual bool getTls11Enabled() const;
    virtual bool getTls12Enabled() const;
    virtual bool getAllowSha1Certificates() const;

    virtual void setCrlOptions(bool useHttpCrl, bool useHttpCrlCache, int httpCrlCacheSize,
                               int httpCdpMaxResponseSize, int httpCdpTimeout);
    virtual bool getUseHttpCrl() const;
    virtual bool getUseHttpCrlCache() const;
    virtual int getHttpCrlCacheSize() const;
    virtual int getHttpCdpMaxResponseSize() const;
    virtual int getHttpCdpTimeout() const;

    // True, or throws SecureCommsException naming the first setting that is
    // wrong. Certificate stores and PKCS#11 tokens are not available here and
    // are refused on both sides as an invalid configuration.
    virtual bool validConfiguration();
    // Secure mode was asked for; always false on a client.
    virtual bool secureModeEnabled();
    virtual bool isServer() const;
    // stat of the path succeeds.
    virtual bool fileExistsOnDisk(const std::string& path);

    // Client certificate selection: a map from label to a tried flag.
    virtual bool certificateSelectionInProgress();
    virtual int remainingUntriedCertificateCount();
    // The first untried label in label order, which is then marked tried;
    // null when none is left. The text stays valid until the selection is
    // replaced.
    virtual const char* getNextCertificateLabel();
    virtual void setCertificateSelection(const std::map<std::string, bool>& selection);
    // Does nothing: a selection is kept until the next one replaces it.
    virtual void clearCertificateSelection();

    void setTLS10CipherSuites(const std::string& value);
    void setTLS11CipherSuites(const std::string& value);
    void setTLS12CipherSuites(const std::string& value);
    // Switches on the versions of the comma-separated protocol list
    // ("TLSV10", "TLSV11", "TLSV12", exactly). An unknown or empty token
    // switches all three off and gives false; an empty list gives true.
    bool parseEnabledTlsProtocols();

    // The text, less one pair of surrounding double quotes, is "on" ignoring
    // case; false for null.
    static bool stringValueIsEnabled(const char* text);
    // Empty, "on" or "off", ignoring case.
    static bool stringEnabledValueIsValid(const std::string& text);

private:
    std::string parentDirectory;
    std::string keyringFileName;
    std::string stashFileName;
    std::string keyringLabel;
    std::string keyringPassword;
    bool sp800_131CompliantSecurity;
    bool strictSha2Certificates;
    std::string enabledTlsProtocols = DefaultProtocols;
    bool tls10Enabled = false;
    bool tls11Enabled = false;
    bool tls12Enabled = false;
    bool allowSha1Certificates;
    std::string tls10CipherSuites;
    std::string tls11CipherSuites;
    std::string tls12CipherSuites;
    std::string pkcsDriverPath;
    std::string pkcsTokenLabel;
    std::string pkcsTokenPassword;
    bool mcsEnabled = false;
    bool pkcsEnabled = false;
    bool mscngEnabled = false;
    bool useHttpCrl = false;
    bool useHttpCrlCache = false;
    int httpCrlCacheSize = 0;
    int httpCdpMaxResponseSize = 0;
    int httpCdpTimeout = 0;
    bool server;
    int recvTimeout = DefaultRecvTimeout;
    bool keyringGiven = false;  // the constructor was given a key ring
    bool modeEnabled = false;
    std::string secureValue;
    std::map<std::string, bool> certificateSelection;
};

// The stash file of a key ring: everything from the first ".kdb" on becomes
// ".sth"; a name without ".kdb" is taken unchanged.
std::string stashFileNameFor(const std::string& keyringFileName);

}  // namespace SSL
