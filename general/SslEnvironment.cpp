// Starting one TLS toolkit environment from the configuration, and the client
// certificate selection.
#include "general/SslEnvironment.h"

#include "general/GeneralMessages.h"
#include "general/Logger.h"
#include "general/ProductLogger.h"
#include "general/SecureCommsException.h"
#include "general/SslEnvFactory.h"
#include "general/SslError.h"

#include <map>
#include <vector>

namespace SSL {

namespace {

// Opens a toolkit environment, sets its attributes from an SslConfiguration, initialises it and
// later closes it; for clients without a fixed label it also picks the certificate of each
// connection. The order is open, configure, init: a failure after the open closes the handle again
// and rethrows, so an environment is either fully started or holds nothing. Attribute calls go
// through Trezora, which turns a bad return code into an exception. The file names and the label
// of the latest start are shared by all environments, and the callback finds its state through
// SslEnvFactory, as it has no environment object of its own.
constexpr unsigned LogToolkitCalls = 3;

// One set for the process, overwritten by each start. The factory starts the server and the client
// from the same configuration, so both leave the same values here.
std::string staticKeyringFileName;
std::string staticStashFileName;
std::string staticKeyringLabel;

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

// Takes the caller's file and line, so that the exception points to the failed call and not to
// this helper.
[[noreturn]] void throwToolkitFailure(const char* sourceFile, int line, const std::string& action, const char* text,
                                      const std::string& keyFile) {
    throw TolvaException(sourceFile, line,
                         TolvaException::ArgsDef(Error_TREZORA_G11NID, Error_TREZORA_Mess_EN_PRIVATE, "ACTION",
                                                 action, "STRERROR", text, "KDBFILENAME", keyFile));
}

// The PKCS#11 callback table: the toolkit takes one with every entry empty.
const trz_pkcs11_callbacks EmptyPkcs11Callbacks = {};

}  // namespace

// Stores the handle but does not close it; SslEnvironment does that and drops this object along
// with the handle.
Trezora::Trezora(SslTrzWrapper& table, trz_handle environmentHandle, const std::string& keyring)
    : trz(table), environment(environmentHandle), keyringFileName(keyring) {}

// Names the key ring in a failure message. The overload with keyFile is for values that concern
// another file, such as the stash.
void Trezora::setBuffer(int id, const std::string& value, const std::string& action) {
    setBuffer(id, value, action, keyringFileName);
}

void Trezora::setBuffer(int id, const std::string& value, const std::string& action, const std::string& keyFile) {
    check(trz.attribute_set_buffer(environment, id, value.c_str(), 0), action, keyFile);
}

void Trezora::setNumber(int id, int value, const std::string& action) {
    check(trz.attribute_set_numeric_value(environment, id, value), action, keyringFileName);
}

void Trezora::setEnum(int id, int enumValue, const std::string& action) {
    check(trz.attribute_set_enum(environment, id, enumValue), action, keyringFileName);
}

// The state is added to the action, so a failure reads, for example, TRZ attr set: enable MSCNG:
// TRZ_TRUE.
void Trezora::setBoolEnum(int id, bool value, const std::string& action) {
    setEnum(id, value ? TRZ_TRUE : TRZ_FALSE, action + (value ? ": TRZ_TRUE" : ": TRZ_FALSE"));
}

// The one place where an attribute failure becomes an exception, so callers need no checks and the
// first bad attribute ends the set-up. The file and line are the same for each of them; the action
// text tells which attribute failed.
void Trezora::check(int code, const std::string& action, const std::string& keyFile) const {
    if (code != TRZ_OK) throwToolkitFailure(__FILE__, __LINE__, action, trz.strerror(code), keyFile);
}

// Opens nothing yet; the handle comes from startEnvironment.
SslEnvironment::SslEnvironment(bool isServerSide) : server(isServerSide), trz(SslTrzWrapper::getInstance()) {}

// After stopEnvironment or a failed start the handle is null and this does nothing.
SslEnvironment::~SslEnvironment() { closeHandle(); }

// Clearing the handle makes a second call harmless, which the failure path of startEnvironment
// followed by the destructor relies on.
void SslEnvironment::closeHandle() {
    if (handle) trz.environment_close(&handle);
    handle = nullptr;
}

// Expects an environment that is not started, because the open writes straight into the handle;
// SslEnvFactory makes a new object for each start.
void SslEnvironment::startEnvironment(SslConfiguration* configuration) {
    if (!configuration)
        throw TolvaException(__FILE__, __LINE__,
                             TolvaException::ArgsDef(Error_SslConfigurationNull_G11NID,
                                                     Error_SslConfigurationNull_Mess_EN_PRIVATE));
    // Set before the first toolkit call, so the failure messages below can name the key ring. They
    // keep these values even when the start fails.
    staticKeyringFileName = configuration->getKeyringFileName();
    staticStashFileName = configuration->getStashFileName();
    staticKeyringLabel = configuration->getKeyringLabel();
    if (configuration->getParentDirectory().empty())
        throw TolvaException(__FILE__, __LINE__,
                             TolvaException::ArgsDef(Fatal_HomeDir_Not_Set__s_G11NID,
                                                     Fatal_HomeDir_Not_Set__s_Mess_EN_PRIVATE, "s0",
                                                     String_HOME_Mess_EN_PRIVATE));

    programLog().writeLn(LogToolkitCalls, "Calling trz.environment_open");
    int code = trz.environment_open(&handle);
    programLog().writeLn(LogToolkitCalls, "Returned [%s]", trz.strerror(code));
    if (code != TRZ_OK) {
        // Whatever the failed open left in the handle must not reach environment_close through the
        // destructor.
        handle = nullptr;
        throwToolkitFailure(__FILE__, __LINE__, "trz.environment_open", trz.strerror(code), staticKeyringFileName);
    }

    // From here on the handle is open, so each way out by exception has to close it.
    try {
        setter = std::make_unique<Trezora>(trz, handle, staticKeyringFileName);
        // The attributes have to be in place before environment_init, which puts them into effect.
        configure(*configuration, *setter);

        programLog().writeLn(LogToolkitCalls, "Calling trz.environment_init");
        code = trz.environment_init(handle);
        programLog().writeLn(LogToolkitCalls, "Returned [%s]", trz.strerror(code));
        // Tested before the general case, so that a caller can tell a wrong token password from
        // other failures by the exception's type.
        if (code == TRZ_ERR_PKCS11_BAD_PASSWORD) throw BadPkcs11TokenPasswordException(__FILE__, __LINE__);
        if (code != TRZ_OK)
            throwToolkitFailure(__FILE__, __LINE__, "Env Initialisation", SslError::trzErrorString(code),
                                staticKeyringFileName);
    } catch (...) {
        // A half-set-up environment serves nothing: give its handle back.
        setter.reset();
        // The setter goes first because it holds a copy of this handle.
        closeHandle();
        mcsInUse = pkcsInUse = mscngInUse = false;
        throw;
    }

    programLog().writeLn(Debug::Logger::LogMinimal, "Initialised SSL %s environment", server ? "server" : "client");
    // Set last, so stopEnvironment acts on a complete start and on nothing less.
    started = true;
}

void SslEnvironment::configure(SslConfiguration& configuration, ITrezora& set) {
    const std::string keyringFile = configuration.getKeyringFileName();
    const std::string stashFile = configuration.getStashFileName();
    const std::string label = configuration.getKeyringLabel();

    // A certificate store takes precedence over CNG, and CNG over the key ring file.
    // SslConfiguration::validConfiguration refuses the first two, so a configuration that passed
    // it unchanged takes the last branch.
    if (configuration.getMcsEnabled()) {
        set.setBuffer(TRZ_KEYRING_FILE, "TRZ_MS_CERTIFICATE_STORE", "TRZ attr set: Keyring Name");
        mcsInUse = true;
    } else if (configuration.getMscngEnabled()) {
        set.setBoolEnum(TRZ_MSCNG, true, "TRZ attr set: enable MSCNG");
        mscngInUse = true;
    } else {
        set.setBuffer(TRZ_KEYRING_FILE, keyringFile, "TRZ attr set: Keyring Name");
    }
    // Sent whichever key source was chosen above; the last argument makes a failure name the stash
    // file instead of the key ring.
    set.setBuffer(TRZ_KEYRING_STASH_FILE, stashFile, "TRZ attr set: Stash File", stashFile);

    // A client without a label leaves the choice to the callback, which is asked during the
    // connection. A server sets its label even when it is empty.
    if (!server && label.empty()) {
        // The cast hides the function's type from the compiler, so a change to the callback's
        // signature must be matched against the toolkit by hand.
        const int code = trz.attribute_set_callback(handle, TRZ_CLIENT_CERT_CALLBACK,
                                                    reinterpret_cast<const void*>(&clientCertificateSelectionCallback));
        if (code != TRZ_OK)
            throwToolkitFailure(__FILE__, __LINE__, "TRZ attr set: Client Cert Callback", trz.strerror(code),
                                keyringFile);
    } else {
        set.setBuffer(TRZ_KEYRING_LABEL, label, "TRZ attr set: Cert Label", stashFile);
    }
    if (server) set.setEnum(TRZ_SESSION_TYPE, TRZ_SERVER_SESSION_WITH_CL_AUTH, "TRZ attr set: Session Type");

    set.setBoolEnum(TRZ_CBC_PADBYTES, true, "TRZ attr set: enable CBCPADBYTES");
    // Not taken from the configuration: no setting can bring SSL V3 back.
    set.setEnum(TRZ_PROTOCOL_SSLV3, TRZ_PROTOCOL_DISABLE, "TRZ attr set: disable SSL V3");
    // Each version is set explicitly, off as well as on, so the toolkit's defaults play no part.
    // The list TLSV12 gives false, false and true for the three calls.
    set.setBoolEnum(TRZ_PROTOCOL_TLSV10, configuration.getTls10Enabled(), "TRZ attr set: disable TLS V1.0");
    set.setBoolEnum(TRZ_PROTOCOL_TLSV11, configuration.getTls11Enabled(), "TRZ attr set: disable TLS V1.1");
    set.setBoolEnum(TRZ_PROTOCOL_TLSV12, configuration.getTls12Enabled(), "TRZ attr set: enable TLS V1.2");

    // Without SP800-131 the signature settings of the configuration are not read, and the
    // toolkit's own list stays in force.
    if (configuration.getSp800_131CompliantSecurity()) {
        std::string algorithms = Sha2SignatureAlgorithms;
        if (configuration.getAllowSha1Certificates())
            algorithms = std::string(Sha1SignatureAlgorithms) + "," + algorithms;
        set.setBuffer(TRZ_TLS_SIGNATURE_ALGORITHMS, algorithms, "TRZ attr set: signature algorithms");
        // Strict checking is left out when SHA-1 is allowed, as the list above then holds SHA-1
        // algorithms too.
        if (configuration.getStrictSha2Certificates() && !configuration.getAllowSha1Certificates())
            set.setEnum(TRZ_STRICT_SIGALG, TRZ_TRUE, "TRZ attr set: TRZ_STRICT_SIGALG ON");
    }

    // Both FIPS switches are set for every environment, and a toolkit that refuses either one
    // makes the start fail.
    set.setEnum(TRZ_FIPS_STATE, TRZ_FIPS_MODE_ON, "TRZ attr set: SSL FIPS mode ON");
    set.setEnum(TRZ_ZUX_FIPS_STATE, TRZ_ZUX_FIPS_MODE_ON, "TRZ attr set: ZUX FIPS mode ON");

    const struct {
        int id;
        // A std::string and not a pointer, because the getters return temporaries whose text would
        // be gone before the loop below reads it.
        std::string ciphers;
        const char* action;
    } cipherSpecs[] = {
        {TRZ_TLSV10_CIPHER_SPECS, configuration.getTLS10CipherSuites(), "TRZ attr set: Cipher Spec for TLS v1.0"},
        {TRZ_TLSV11_CIPHER_SPECS, configuration.getTLS11CipherSuites(), "TRZ attr set: Cipher Spec for TLS v1.1"},
        {TRZ_TLSV12_CIPHER_SPECS, configuration.getTLS12CipherSuites(), "TRZ attr set: Cipher Spec for TLS v1.2"},
    };
    // An empty list is skipped, so the toolkit keeps its own ciphers for that version. A list for
    // a version that is switched off is still sent.
    for (const auto& spec : cipherSpecs)
        if (!spec.ciphers.empty()) set.setBuffer(spec.id, spec.ciphers, spec.action);

    if (configuration.getPkcsEnabled()) {
        set.setBuffer(TRZ_PKCS11_DRIVER_PATH, configuration.getPkcsDriverPath(), "TRZ attr set: PKCS driver path");
        set.setBuffer(TRZ_PKCS11_TOKEN_LABEL, configuration.getPkcsTokenLabel(), "TRZ attr set: PKCS token label");
        // The action text ends up in exceptions, so it names the attribute and must not hold the
        // password.
        set.setBuffer(TRZ_PKCS11_TOKEN_PWD, configuration.getPkcsTokenPassword(), "TRZ attr set: PKCS token password");
        // The toolkit gets the address of the table, which is a constant of this file and so
        // outlives the environment.
        const int code = trz.attribute_set_callback(handle, TRZ_PKCS11_CALLBACK, &EmptyPkcs11Callbacks);
        if (code != TRZ_OK)
            throwToolkitFailure(__FILE__, __LINE__, "TRZ: setting PKCS11 callbacks", trz.strerror(code), keyringFile);
        set.setEnum(TRZ_CC_MODE_DISABLE_PKCS11, TRZ_CC_MODE_DISABLE_PKCS11_OFF,
                    "TRZ attr set: TRZ_CC_MODE_DISABLE_PKCS11_OFF");
        pkcsInUse = true;
    }

    applyCrlRevocationCheckOptions(programLog(), set, configuration);
}

// Works on its arguments alone and touches no member, so the logger and the setter can be replaced
// by others.
void SslEnvironment::applyCrlRevocationCheckOptions(Debug::ILogger& logger, ITrezora& set,
                                                    SslConfiguration& configuration) {
    // With checking off no revocation attribute is set, whatever the cache and size settings say.
    if (!configuration.getUseHttpCrl()) {
        logger.writeLn(LogToolkitCalls, "CRL revocation checks are not enabled");
        return;
    }
    logger.writeLn(LogToolkitCalls, "Enabling CRL revocation checking");
    logger.writeLn(LogToolkitCalls, "\tTRZ_LDAP_SERVER: URI (CRL via HTTP enabled)");
    // The value is the literal word URI, not the address of a server.
    set.setBuffer(TRZ_LDAP_SERVER, "URI", "TRZ_LDAP_SERVER");
    // Without a cache a 0 is sent explicitly: a configured size of 50 with the cache off still
    // gives 0.
    if (configuration.getUseHttpCrlCache()) {
        logger.writeLn(LogToolkitCalls, "\tTRZ_HTTP_CRL_CACHE_SIZE: %d", configuration.getHttpCrlCacheSize());
        set.setNumber(TRZ_HTTP_CRL_CACHE_SIZE, configuration.getHttpCrlCacheSize(), "TRZ_HTTP_CRL_CACHE_SIZE");
    } else {
        logger.writeLn(LogToolkitCalls, "\tTRZ_HTTP_CRL_CACHE_SIZE: zero (no cache)");
        set.setNumber(TRZ_HTTP_CRL_CACHE_SIZE, 0, "TRZ_HTTP_CRL_CACHE_SIZE: 0");
    }
    logger.writeLn(LogToolkitCalls, "\tTRZ_HTTP_CDP_MAX_RESPONSE_SIZE: %d", configuration.getHttpCdpMaxResponseSize());
    set.setNumber(TRZ_HTTP_CDP_MAX_RESPONSE_SIZE, configuration.getHttpCdpMaxResponseSize(),
                  "TRZ_HTTP_CDP_MAX_RESPONSE_SIZE");
    logger.writeLn(LogToolkitCalls, "\tTRZ_HTTP_CDP_TIMEOUT: %d", configuration.getHttpCdpTimeout());
    set.setNumber(TRZ_HTTP_CDP_TIMEOUT, configuration.getHttpCdpTimeout(), "TRZ_HTTP_CDP_TIMEOUT");
}

// Does nothing before a start, after a failed one or on a second call. A failed close is logged
// but not thrown, and the environment counts as stopped all the same.
void SslEnvironment::stopEnvironment() {
    if (!started) return;
    programLog().writeLn(LogToolkitCalls, "Calling trz.environment_close");
    const int code = trz.environment_close(&handle);
    programLog().writeLn(LogToolkitCalls, "Returned [%s]", trz.strerror(code));
    // Cleared so that the destructor, which runs after this in SslEnvFactory::reset, does not
    // close the handle again.
    handle = nullptr;
    setter.reset();
    started = false;
}

// Needs a started environment, whose handle is passed on, and looks up the label of the latest
// start in the process.
std::string SslEnvironment::getCertificateDN() {
    programLog().writeLn(LogToolkitCalls, "Calling trz.get_cert_by_label with %s", staticKeyringLabel.c_str());
    const trz_cert_element* elements = nullptr;
    int count = 0;
    const int code = trz.get_cert_by_label(handle, staticKeyringLabel.c_str(), &elements, &count);
    programLog().writeLn(LogToolkitCalls, "Returned [%s], %d, %d", trz.strerror(code), elements != nullptr, count);
    if (code != TRZ_OK)
        throwToolkitFailure(__FILE__, __LINE__, "getCertificateDN: trz.get_cert_by_label", trz.strerror(code),
                            staticKeyringFileName);
    std::string dn;
    // The first matching element wins, whereas SslCertificate takes the one nearest the end. A
    // null array skips the loop and gives an empty name.
    for (int i = 0; elements && i < count; ++i) {
        if (elements[i].data_id != TRZ_CERT_DN_PRINTABLE) continue;
        // A std::string cannot be built from null, so an element without a value gives an empty
        // name, just like a certificate without the element.
        dn = elements[i].value ? elements[i].value : "";
        break;
    }
    programLog().writeLn(LogToolkitCalls, "SslEnvironment::getCertificateDN returning %s", dn.c_str());
    return dn;
}

// These three give the names as they were at the latest start; later changes to the configuration
// do not show.
std::string SslEnvironment::getKeyringFileName() { return staticKeyringFileName; }
std::string SslEnvironment::getStashFileName() { return staticStashFileName; }
std::string SslEnvironment::getKeyringLabel() { return staticKeyringLabel; }

namespace {

// The labels of the connection's key ring, in the toolkit's order; logged.
std::vector<std::string> supportedKeyLabels(SslTrzWrapper& trz, trz_handle connection) {
    programLog().writeLn(LogToolkitCalls, "Calling trz.attribute_get_data with TRZ_DATA_ID_SUPPORTED_KEYS");
    const trz_key_label_node* list = nullptr;
    const int code = trz.attribute_get_data(connection, TRZ_DATA_ID_SUPPORTED_KEYS, &list);
    std::vector<std::string> labels;
    // A failed call skips the loop, so the caller sees an empty vector and not an exception. The
    // texts are copied, and a node without a label still counts, as an empty one.
    for (const trz_key_label_node* node = list; code == TRZ_OK && node; node = node->next)
        labels.push_back(node->label ? node->label : "");
    programLog().writeLn(LogToolkitCalls, "Returned [%s], %d", trz.strerror(code), static_cast<int>(labels.size()));
    for (std::size_t i = 0; i < labels.size(); ++i)
        programLog().writeLn(LogToolkitCalls, "Certificate %d label: %s", static_cast<int>(i), labels[i].c_str());
    return labels;
}

}  // namespace

// Called by the toolkit with the connection's handle, so the label is set on that connection and
// not on the environment. For a key ring with labels b and a, the first call uses a, the next b,
// and a third reads the key ring again. That progress lives in the configuration and is thus
// shared by the process's connections.
int SslEnvironment::clientCertificateSelectionCallback(trz_handle connection) {
    SslTrzWrapper& trz = SslTrzWrapper::getInstance();
    programLog().writeLn(LogToolkitCalls, "Started clientCertificateSelectionCallback");
    int returnCode = TRZ_OK;
    try {
        SslConfiguration* configuration = SslEnvFactory::getConfiguration();
        std::string label;
        if (configuration && configuration->certificateSelectionInProgress()) {
            // Cannot be null here, since the condition above has found at least one untried label;
            // assigning null to the string would be an error.
            label = configuration->getNextCertificateLabel();
        } else {
            const std::vector<std::string> labels = supportedKeyLabels(trz, connection);
            // A single certificate leaves nothing to choose, so no selection is stored and each
            // call offers it again.
            if (labels.size() == 1) {
                label = labels.front();
            } else if (labels.size() > 1 && configuration) {
                std::map<std::string, bool> selection;
                // The map sorts the labels and merges equal ones, so they are tried in label order
                // rather than the toolkit's.
                for (const std::string& each : labels) selection[each] = false;
                configuration->setCertificateSelection(selection);
                label = configuration->getNextCertificateLabel();
            }
        }
        programLog().writeLn(LogToolkitCalls, "selectedKeyLabel: %s", label.c_str());
        // With no label found nothing is set, and the callback still reports TRZ_OK.
        if (!label.empty()) {
            programLog().writeLn(LogToolkitCalls, "Calling trz.attribute_set_buffer with TRZ_KEYRING_LABEL, %s, %d",
                          label.c_str(), static_cast<int>(label.size()));
            returnCode = trz.attribute_set_buffer(connection, TRZ_KEYRING_LABEL, label.c_str(),
                                                  static_cast<int>(label.size()));
            programLog().writeLn(LogToolkitCalls, "Returned [%s]", trz.strerror(returnCode));
        }
    } catch (...) {
        // No exception may leave this function, because its caller is the toolkit and has no
        // handler for it.
        programLog().writeLn(LogToolkitCalls, "Caught exception in clientCertificateSelectionCallback. returnCode: %s",
                      trz.strerror(returnCode));
        Debug::logDebugEvent("Exception in clientCertificateSelectionCallback.");
        // A failure code from the toolkit is kept. If the exception came while the code was still
        // TRZ_OK, returning it would report success, so it is replaced.
        if (returnCode == TRZ_OK) {
            programLog().writeLn(LogToolkitCalls, "Changed returnCode to TRZ_ERROR_UNKNOWN_ERROR");
            returnCode = TRZ_ERROR_UNKNOWN_ERROR;
        }
    }
    return returnCode;
}

}  // namespace SSL
