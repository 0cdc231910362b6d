// TLS settings: defaults, the protocol list, validation and the certificate
// selection state.
#include "general/SslConfiguration.h"

#include "general/GeneralMessages.h"
#include "general/NumberText.h"
#include "general/SecureCommsException.h"
#include "general/StringFunctions.h"

#include <sys/stat.h>

#include <cstdio>

namespace SSL {

namespace {

// Turns start-up texts into typed TLS settings, holds them for the environments and refuses
// combinations that cannot run. The constructor fills in defaults and parses the protocol list,
// but its only check that throws is the one for a missing home, so other bad settings surface when
// validConfiguration is called. Setters store what they are given, which is why validConfiguration
// belongs after the last of them and before the environments start. SslEnvironment then reads the
// settings through the getters. The certificate selection is separate, changing state: the client
// certificate callback stores labels here and takes one per call until none is untried.
const char* boolText(bool value) { return value ? String_True_Mess_EN_PRIVATE : String_False_Mess_EN_PRIVATE; }

std::string numberText(int value) {
    // The longest 32-bit value, -2147483648, takes 11 characters plus the NUL, so 16 leave room to
    // spare.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return text;
}

// The text less one pair of surrounding double quotes, when it is longer than
// two characters and both ends are double quotes.
std::string withoutQuotes(const std::string& text) {
    // The four characters "on" with their quotes give substr(1, 2), the bare word. A text of just
    // two quotes is left as it is, so stringEnabledValueIsValid refuses it rather than taking it
    // for an empty setting.
    if (text.size() > 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

// The exception carries this helper's own file and line, so the action and the text are what tell
// one failed check from another.
[[noreturn]] void throwSocFailure(const char* action, const char* text) {
    throw SecureCommsException(__FILE__, __LINE__,
                               TolvaException::ArgsDef(Error_TREZORA_Soc_G11NID, Error_TREZORA_Soc_Mess_EN_PRIVATE,
                                                       "ACTION", action, "STRERROR", text));
}

[[noreturn]] void throwKeyFileFailure(const char* action, const char* text, const std::string& keyFile) {
    throw SecureCommsException(__FILE__, __LINE__,
                               TolvaException::ArgsDef(Error_TREZORA_G11NID, Error_TREZORA_Mess_EN_PRIVATE, "ACTION",
                                                       action, "STRERROR", text, "KDBFILENAME", keyFile));
}

constexpr const char* ValidateAction = "SslValidateConfig";
constexpr const char* ValidateKeyringAction = "SslValidateConfig:KDBexist";

}  // namespace

std::string stashFileNameFor(const std::string& keyringFileName) {
    // For keys/server.kdb the suffix is found at 11 and the result is keys/server.sth. Without the
    // suffix the key ring and the stash end up with the same name.
    const std::string::size_type suffix = keyringFileName.find(SslConfiguration::KeyringSuffix);
    if (suffix == std::string::npos) return keyringFileName;
    return keyringFileName.substr(0, suffix) + SslConfiguration::StashSuffix;
}

// The role is set in the initialiser list because nearly every default in the body depends on it.
SslConfiguration::SslConfiguration(const char* home, const char* secureSwitch, const char* keyringFile,
                                   const char* certLabel, const char* recvTimeoutText, const char* certStoreSwitch,
                                   bool sp800_131, bool strictSha2, const char* protocols, bool allowSha1,
                                   bool isServerSide, const char* cngStoreSwitch)
    : sp800_131CompliantSecurity(sp800_131),
      strictSha2Certificates(strictSha2),
      allowSha1Certificates(allowSha1),
      server(isServerSide) {
    // This must come before the assignment below, since a std::string cannot be made from a null
    // pointer. An empty home passes here and is refused later by SslEnvironment::startEnvironment.
    if (!home) throwSocFailure("", String_Secure_TolvaHomeNotSet_Mess_EN_PRIVATE);
    parentDirectory = home;

    // A server's text is kept without its quotes for the later on/off check. A client's is kept as
    // given, merely so that validConfiguration can refuse it when it is not empty; it does not
    // enable secure mode.
    if (secureSwitch) {
        secureValue = server ? withoutQuotes(secureSwitch) : secureSwitch;
        modeEnabled = server && stringValueIsEnabled(secureSwitch);
    }

    if (keyringFile) {
        keyringFileName = keyringFile;
        // Remembered because the name alone does not tell a given key ring from the default one,
        // and a given one may not be combined with a certificate store.
        keyringGiven = true;
    } else {
        keyringFileName = parentDirectory + CertDbDirectory + (server ? ServerKeyringName : ClientKeyringName);
    }
    // Derived after the key ring name is settled, so a given key ring also moves the stash: with
    // home /opt/t a server gets /opt/t/certdb/server_authentication.kdb and the .sth beside it.
    stashFileName = stashFileNameFor(keyringFileName);
    // An empty label on a client has a meaning of its own: SslEnvironment::configure then installs
    // the certificate selection callback instead of setting a label.
    keyringLabel = certLabel ? certLabel : (server ? DefaultServerLabel : DefaultClientLabel);

    mcsEnabled = stringValueIsEnabled(certStoreSwitch);
    mscngEnabled = stringValueIsEnabled(cngStoreSwitch);
    if (recvTimeoutText) setRecvTimeout(recvTimeoutText);
    if (protocols) enabledTlsProtocols = protocols;
    // The result is dropped on purpose of order: a bad list leaves the three version flags off
    // here, and validConfiguration parses the same text again and throws.
    parseEnabledTlsProtocols();
}

SslConfiguration::~SslConfiguration() = default;

std::map<std::string, std::string> SslConfiguration::toStrings() const {
    // The entries are written by hand, so a new setting stays out of the result until it is added
    // here. The map sorts them by name, whatever their order below. Passwords must stay out.
    return {
        {"isTolvaServer", boolText(server)},
        {"modeEnabled", boolText(modeEnabled)},
        {"parentDirectory", parentDirectory},
        {"keyringFileName", keyringFileName},
        {"stashFileName", stashFileName},
        {"pkcsEnabled", boolText(pkcsEnabled)},
        {"pkcsDriverPath", pkcsDriverPath},
        {"pkcsTokenLabel", pkcsTokenLabel},
        {"mcsEnabled", boolText(mcsEnabled)},
        {"keyringLabel", keyringLabel},
        {"recvTimeout", numberText(recvTimeout)},
        {"tls10CipherSuites", tls10CipherSuites},
        {"tls11CipherSuites", tls11CipherSuites},
        {"tls12CipherSuites", tls12CipherSuites},
        {"sp800_131CompliantSecurity", boolText(sp800_131CompliantSecurity)},
        {"strictSha2Certificates", boolText(strictSha2Certificates)},
        {"tls10Enabled", boolText(tls10Enabled)},
        {"tls11Enabled", boolText(tls11Enabled)},
        {"tls12Enabled", boolText(tls12Enabled)},
        {"allowSha1Certificates", boolText(allowSha1Certificates)},
        {"useHttpCrlCache", boolText(useHttpCrlCache)},
        {"httpCrlCacheSize", numberText(httpCrlCacheSize)},
        {"httpCdpMaxResponseSize", numberText(httpCdpMaxResponseSize)},
        {"httpCdpTimeout", numberText(httpCdpTimeout)},
        {"mscngEnabled", boolText(mscngEnabled)},
    };
}

// Changes the stored directory and nothing else; the key ring and stash paths built from the old
// one in the constructor keep their values.
void SslConfiguration::setParentDirectory(const std::string& value) { parentDirectory = value; }
// The stash name is not derived again, so a caller that moves the key ring has to set the stash
// file too.
void SslConfiguration::setKeyringFileName(const std::string& value) { keyringFileName = value; }
void SslConfiguration::setStashFileName(const std::string& value) { stashFileName = value; }
void SslConfiguration::setKeyringLabel(const std::string& value) { keyringLabel = value; }
void SslConfiguration::setKeyringPassword(const std::string& value) { keyringPassword = value; }
void SslConfiguration::setMcsEnabled(bool value) { mcsEnabled = value; }
void SslConfiguration::setMscngEnabled(bool value) { mscngEnabled = value; }

// Even an empty value switches PKCS#11 on, and no setter switches it off again, so
// validConfiguration refuses the configuration after any of these three calls.
void SslConfiguration::setPkcsDriverPath(const std::string& value) {
    pkcsDriverPath = value;
    pkcsEnabled = true;
}

void SslConfiguration::setPkcsTokenLabel(const std::string& value) {
    pkcsTokenLabel = value;
    pkcsEnabled = true;
}

void SslConfiguration::setPkcsTokenPassword(const std::string& value) {
    pkcsTokenPassword = value;
    pkcsEnabled = true;
}

// The range is not checked here but in validConfiguration, and there just for a server in secure
// mode.
void SslConfiguration::setRecvTimeout(const std::string& value) { strtoint(value.c_str(), &recvTimeout); }

std::string SslConfiguration::getParentDirectory() const { return parentDirectory; }
std::string SslConfiguration::getKeyringFileName() const { return keyringFileName; }
std::string SslConfiguration::getStashFileName() const { return stashFileName; }
std::string SslConfiguration::getKeyringLabel() const { return keyringLabel; }
std::string SslConfiguration::getKeyringPassword() const { return keyringPassword; }
std::string SslConfiguration::getTLS10CipherSuites() const { return tls10CipherSuites; }
std::string SslConfiguration::getTLS11CipherSuites() const { return tls11CipherSuites; }
std::string SslConfiguration::getTLS12CipherSuites() const { return tls12CipherSuites; }
std::string SslConfiguration::getPkcsDriverPath() const { return pkcsDriverPath; }
std::string SslConfiguration::getPkcsTokenLabel() const { return pkcsTokenLabel; }
std::string SslConfiguration::getPkcsTokenPassword() const { return pkcsTokenPassword; }
int SslConfiguration::getRecvTimeout() const { return recvTimeout; }
bool SslConfiguration::getMcsEnabled() const { return mcsEnabled; }
bool SslConfiguration::getPkcsEnabled() const { return pkcsEnabled; }
bool SslConfiguration::getMscngEnabled() const { return mscngEnabled; }
bool SslConfiguration::getSp800_131CompliantSecurity() const { return sp800_131CompliantSecurity; }
bool SslConfiguration::getStrictSha2Certificates() const { return strictSha2Certificates; }
bool SslConfiguration::getTls10Enabled() const { return tls10Enabled; }
bool SslConfiguration::getTls11Enabled() const { return tls11Enabled; }
bool SslConfiguration::getTls12Enabled() const { return tls12Enabled; }
bool SslConfiguration::getAllowSha1Certificates() const { return allowSha1Certificates; }

// The last four values take effect only when useCrl is true, and the cache size only when useCache
// is true as well; otherwise SslEnvironment sends a size of 0.
void SslConfiguration::setCrlOptions(bool useCrl, bool useCache, int cacheSize, int maxResponseSize,
                                     int cdpTimeout) {
    useHttpCrl = useCrl;
    useHttpCrlCache = useCache;
    httpCrlCacheSize = cacheSize;
    httpCdpMaxResponseSize = maxResponseSize;
    httpCdpTimeout = cdpTimeout;
}

bool SslConfiguration::getUseHttpCrl() const { return useHttpCrl; }
bool SslConfiguration::getUseHttpCrlCache() const { return useHttpCrlCache; }
int SslConfiguration::getHttpCrlCacheSize() const { return httpCrlCacheSize; }
int SslConfiguration::getHttpCdpMaxResponseSize() const { return httpCdpMaxResponseSize; }
int SslConfiguration::getHttpCdpTimeout() const { return httpCdpTimeout; }

// The checks run in a fixed order and the first failure ends them, so their order decides which
// message the user sees.
bool SslConfiguration::validConfiguration() {
    // An empty value is valid here and means that the server runs without secure mode.
    if (server && !stringEnabledValueIsValid(secureValue))
        throwSocFailure(ValidateAction, String_Secure_BadCLOption_Mess_EN_PRIVATE);
    if (mcsEnabled && keyringGiven) throwSocFailure(ValidateAction, String_Secure_InvalidConfig_Mess_EN_PRIVATE);
    // Neither certificate stores nor PKCS#11 tokens can be had here, on
    // either side; a client also takes no secure switch.
    if (mcsEnabled || pkcsEnabled || mscngEnabled || (!server && !secureValue.empty()))
        throwSocFailure(ValidateAction, String_Secure_InvalidConfig_Mess_EN_PRIVATE);

    // A server with secure mode off needs no key files, so their absence is no error. A client is
    // checked in any case.
    if (!server || modeEnabled) {
        if (!fileExistsOnDisk(keyringFileName))
            throwKeyFileFailure(ValidateKeyringAction, String_Secure_InvalidKeyringFile_Mess_EN_PRIVATE,
                                keyringFileName);
        if (!fileExistsOnDisk(stashFileName))
            throwKeyFileFailure(ValidateKeyringAction, String_Secure_InvalidStashfile_Mess_EN_PRIVATE, stashFileName);
    }
    // Both limits are allowed: 100 and 60000 pass, 99 and 60001 throw. No file is involved, hence
    // the empty file name.
    if (server && modeEnabled && (recvTimeout < MinServerRecvTimeout || recvTimeout > MaxServerRecvTimeout))
        throwKeyFileFailure(ValidateAction, String_Secure_TimeoutOutOfRange_Mess_EN_PRIVATE, "");

    if (!parseEnabledTlsProtocols())
        throw SecureCommsException(__FILE__, __LINE__,
                                   TolvaException::ArgsDef(ERROR_Invalid_enabledTlsProtocols_option__s_G11NID,
                                                           ERROR_Invalid_enabledTlsProtocols_option__s_Mess_EN_PRIVATE,
                                                           "s0", enabledTlsProtocols));
    // Must follow the parse, which sets the flag tested here. The list TLSV10,TLSV11 parses well
    // but is refused when SP800-131 is asked for.
    if (sp800_131CompliantSecurity && !tls12Enabled)
        throw SecureCommsException(
            __FILE__, __LINE__,
            TolvaException::ArgsDef(ERROR_enabledProtocols_must_include_TLSV12_for_SP800_compliance_G11NID,
                                    ERROR_enabledProtocols_must_include_TLSV12_for_SP800_compliance_Mess_EN_PRIVATE));
    return true;
}

// The constructor sets modeEnabled on a server alone, so the test of the role repeats that rule.
bool SslConfiguration::secureModeEnabled() { return server && modeEnabled; }
bool SslConfiguration::isServer() const { return server; }

// Tells that the path leads to something, not that it can be opened or holds a key ring.
bool SslConfiguration::fileExistsOnDisk(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// False both before a selection is stored and once every label in it was tried; in either case the
// callback reads the labels from the toolkit afresh.
bool SslConfiguration::certificateSelectionInProgress() { return remainingUntriedCertificateCount() > 0; }

int SslConfiguration::remainingUntriedCertificateCount() {
    int untried = 0;
    for (const auto& entry : certificateSelection)
        if (!entry.second) ++untried;
    return untried;
}

// With labels a and b untried, three calls give a, b and null. The pointer refers to the map's own
// key, so it must not be kept across setCertificateSelection.
const char* SslConfiguration::getNextCertificateLabel() {
    for (auto& entry : certificateSelection) {
        if (entry.second) continue;
        entry.second = true;
        return entry.first.c_str();
    }
    return nullptr;
}

void SslConfiguration::setCertificateSelection(const std::map<std::string, bool>& selection) {
    certificateSelection = selection;
}

// Emptying the map here would make the callback build the selection anew and offer the first label
// again instead of the next untried one.
void SslConfiguration::clearCertificateSelection() {}

void SslConfiguration::setTLS10CipherSuites(const std::string& value) { tls10CipherSuites = value; }
void SslConfiguration::setTLS11CipherSuites(const std::string& value) { tls11CipherSuites = value; }
void SslConfiguration::setTLS12CipherSuites(const std::string& value) { tls12CipherSuites = value; }

// Flags are only added on success, not cleared first, so the result builds on what an earlier call
// switched on.
bool SslConfiguration::parseEnabledTlsProtocols() {
    std::string::size_type start = 0;
    while (start < enabledTlsProtocols.size()) {
        std::string::size_type comma = enabledTlsProtocols.find(',', start);
        // The last token has no comma after it; the end of the text takes its place.
        if (comma == std::string::npos) comma = enabledTlsProtocols.size();
        const std::string token = enabledTlsProtocols.substr(start, comma - start);
        if (token == "TLSV10") {
            tls10Enabled = true;
        } else if (token == "TLSV11") {
            tls11Enabled = true;
        } else if (token == "TLSV12") {
            tls12Enabled = true;
        } else {
            // Versions accepted before the bad token are withdrawn too: TLSV12,tlsv11 ends with
            // all three off, since the match is case-sensitive.
            tls10Enabled = tls11Enabled = tls12Enabled = false;
            return false;
        }
        // For TLSV12 this gives 7, past the size of 6, and the loop ends. A comma at the very end
        // also ends it, with no empty token seen.
        start = comma + 1;
    }
    return true;
}

// The null test comes first because withoutQuotes takes a std::string, which cannot be made from
// null.
bool SslConfiguration::stringValueIsEnabled(const char* text) {
    return text && caseInsensitiveMatch(withoutQuotes(text), On);
}

// Quotes are not removed here; the constructor has already done so for a server's value.
bool SslConfiguration::stringEnabledValueIsValid(const std::string& text) {
    return text.empty() || caseInsensitiveMatch(text, On) || caseInsensitiveMatch(text, Off);
}

}  // namespace SSL
