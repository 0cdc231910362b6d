// TLS settings: defaults, the stash name, the protocol list, the report of
// the settings, validation (a table of settings and the error each gives)
// and the client certificate selection.
#include "general/GeneralMessages.h"
#include "general/SecureCommsException.h"
#include "general/SslConfiguration.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using SSL::SslConfiguration;
using testsupport::TempDir;

namespace {

// The constructor's arguments, null where a setting is not given.
struct Settings {
    // The fields follow the constructor's order after the home directory, and the validation table
    // fills them by position: {"on", ring, nullptr, "99"} puts 99 into the time-out. A field added
    // in the middle would shift the values of the rows.
    const char* secure = nullptr;
    const char* keyDB = nullptr;
    const char* certName = nullptr;
    const char* timeout = nullptr;
    const char* certStore = nullptr;
    bool sp800 = false;
    bool strictSha2 = false;
    const char* protocols = nullptr;
    bool allowSha1 = false;
    // True by default, so a row describes a server unless it spells out its values up to this
    // tenth field.
    bool server = true;
    const char* cngStore = nullptr;
};

// The texts go on as bare pointers. In the table they are literals or come from strings of the
// fixture and the test, which outlive the configuration made from them.
std::unique_ptr<SslConfiguration> make(const std::string& home, const Settings& s) {
    return std::make_unique<SslConfiguration>(home.c_str(), s.secure, s.keyDB, s.certName, s.timeout, s.certStore,
                                              s.sp800, s.strictSha2, s.protocols, s.allowSha1, s.server, s.cngStore);
}

// The brief text validConfiguration throws, or "" when it passes.
std::string validationError(SslConfiguration& configuration) {
    // EXPECT_TRUE does not end the function: a false return is recorded as a failure and "" still
    // goes back to the caller. An exception of an unrelated type passes through to the test.
    try {
        EXPECT_TRUE(configuration.validConfiguration());
        return "";
    } catch (const SecureCommsException& exception) {
        return exception.what();
    }
}

// An empty action leaves two blanks in a row, which is the form MissingHomeThrows expects:
// "Trezora  failed: ...".
std::string socText(const char* action, const char* text) {
    return std::string("Trezora ") + action + " failed: " + text;
}

// The key file part is added even when the name is empty, so a time-out error ends with "(Trezora
// key file=)" on its second line.
std::string keyFileText(const char* action, const char* text, const std::string& file) {
    return socText(action, text) + "\n(Trezora key file=" + file + ")";
}

TEST(SslConfigurationTest, DefaultsOfServerAndClient) {
    SslConfiguration server("/opt/tolva", nullptr, nullptr, nullptr, nullptr, nullptr, false, false, nullptr, false,
                            true, nullptr);
    // With no key ring given, the name is built below the home directory and depends on the role:
    // server_authentication here, client_authentication for the client further down.
    EXPECT_EQ("/opt/tolva/certdb/server_authentication.kdb", server.getKeyringFileName());
    EXPECT_EQ("/opt/tolva/certdb/server_authentication.sth", server.getStashFileName());
    EXPECT_EQ("HALVEXSV1", server.getKeyringLabel());
    EXPECT_EQ(5000, server.getRecvTimeout());
    // A null protocol list means TLS 1.2 alone. That differs from an empty list, which
    // ProtocolLists expects to enable nothing.
    EXPECT_TRUE(server.getTls12Enabled());
    EXPECT_FALSE(server.getTls10Enabled() || server.getTls11Enabled());
    EXPECT_FALSE(server.secureModeEnabled());

    SslConfiguration client("/home/u", "on", nullptr, nullptr, "250", nullptr, false, false, nullptr, false, false,
                            nullptr);
    EXPECT_EQ("/home/u/certdb/client_authentication.kdb", client.getKeyringFileName());
    // The client gets no default label. The environment tests show the effect: a client without a
    // label registers the certificate selection callback instead of sending a label.
    EXPECT_EQ("", client.getKeyringLabel());
    EXPECT_EQ(250, client.getRecvTimeout());
    EXPECT_FALSE(client.secureModeEnabled());  // never on a client
}

TEST(SslConfigurationTest, MissingHomeThrows) {
    try {
        // The temporary is never completed, because the constructor itself throws. FAIL is reached
        // just when it does not.
        SslConfiguration(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false, nullptr, false, true,
                         nullptr);
        FAIL() << "no exception";
    } catch (const SecureCommsException& exception) {
        EXPECT_STREQ("Trezora  failed: TOLVAHOME is not set", exception.what());
    }
}

TEST(SslConfigurationTest, StashNameComesFromTheFirstKdb) {
    const struct {
        const char* keyring;
        const char* stash;
    } cases[] = {
        {"/k/keys.kdb", "/k/keys.sth"},
        {"/k/keys.kdb.bak", "/k/keys.sth"},
        {"/k/keys.p12", "/k/keys.p12"},
        {"/k.kdb/keys.kdb", "/k.sth"},
    };
    // The name is cut at the first ".kdb" and ".sth" is put there, dropping the rest. So
    // "/k/keys.kdb.bak" gives "/k/keys.sth", and a directory called "/k.kdb" is already the place
    // of the cut. A name without ".kdb" comes back unchanged.
    for (const auto& c : cases) {
        SslConfiguration configuration("/h", nullptr, c.keyring, nullptr, nullptr, nullptr, false, false, nullptr,
                                       false, true, nullptr);
        EXPECT_EQ(c.stash, configuration.getStashFileName()) << c.keyring;
    }
}

TEST(SslConfigurationTest, ProtocolLists) {
    const struct {
        const char* list;
        bool valid, tls10, tls11, tls12;
    } cases[] = {
        {"TLSV12", true, false, false, true},
        {"TLSV11,TLSV12,", true, false, true, true},
        {"TLSV10,TLSV11", true, true, true, false},
        {"", true, false, false, false},
        {"TLSV11, TLSV12", false, false, false, false},
        {"tlsv12", false, false, false, false},
        {"TLSV12,,TLSV11", false, false, false, false},
        {"TLSV13", false, false, false, false},
    };
    // Names are separated by single commas and compared with their case; one comma at the end is
    // accepted, a blank or an empty name in between is not. A rejected list leaves the three flags
    // false, even for "TLSV12,,TLSV11", where the first name alone would be valid.
    for (const auto& c : cases) {
        SslConfiguration configuration("/h", nullptr, nullptr, nullptr, nullptr, nullptr, false, false, c.list, false,
                                       true, nullptr);
        EXPECT_EQ(c.valid, configuration.parseEnabledTlsProtocols()) << c.list;
        EXPECT_EQ(c.tls10, configuration.getTls10Enabled()) << c.list;
        EXPECT_EQ(c.tls11, configuration.getTls11Enabled()) << c.list;
        EXPECT_EQ(c.tls12, configuration.getTls12Enabled()) << c.list;
    }
}

TEST(SslConfigurationTest, SwitchTexts) {
    EXPECT_TRUE(SslConfiguration::stringValueIsEnabled("ON"));
    // A surrounding pair of quotes is ignored, as is the case of the letters; a single quote at
    // the front makes the text count as not enabled.
    EXPECT_TRUE(SslConfiguration::stringValueIsEnabled("\"On\""));
    EXPECT_FALSE(SslConfiguration::stringValueIsEnabled("\"on"));
    EXPECT_FALSE(SslConfiguration::stringValueIsEnabled("yes"));
    EXPECT_FALSE(SslConfiguration::stringValueIsEnabled(nullptr));
    // Validity is a separate question from being enabled: an empty text and "OFF" are valid though
    // neither switches anything on, while the quoted "on" is refused here although
    // stringValueIsEnabled accepts it.
    EXPECT_TRUE(SslConfiguration::stringEnabledValueIsValid(""));
    EXPECT_TRUE(SslConfiguration::stringEnabledValueIsValid("OFF"));
    EXPECT_FALSE(SslConfiguration::stringEnabledValueIsValid("\"on\""));
}

TEST(SslConfigurationTest, ReportHoldsEverySettingButThePasswords) {
    SslConfiguration configuration("/h", "on", nullptr, "mylabel", "1500", nullptr, true, true, "TLSV11,TLSV12", false,
                                   true, nullptr);
    // Both passwords contain "secret", so the one search in the loop below finds either of them in
    // whatever entry it might appear.
    configuration.setKeyringPassword("secret1");
    configuration.setPkcsTokenPassword("secret2");
    // The arguments are the revocation switch, the cache switch, the cache size, the largest
    // response and the time-out, as the values checked below show.
    configuration.setCrlOptions(true, false, 7, 1024, 9);
    configuration.setTLS12CipherSuites("ECDHE-RSA-AES128-GCM-SHA256");
    const auto values = configuration.toStrings();
    // The report has a fixed number of entries, so adding or removing a setting there means
    // changing this count as well.
    EXPECT_EQ(25u, values.size());
    for (const auto& entry : values) {
        EXPECT_EQ(std::string::npos, entry.second.find("secret")) << entry.first;
    }
    // at() throws for a key that is absent, so a renamed entry ends the test here instead of being
    // compared as an empty text.
    EXPECT_EQ("True", values.at("isTolvaServer"));
    EXPECT_EQ("True", values.at("modeEnabled"));
    EXPECT_EQ("True", values.at("pkcsEnabled"));
    EXPECT_EQ("mylabel", values.at("keyringLabel"));
    EXPECT_EQ("1500", values.at("recvTimeout"));
    EXPECT_EQ("False", values.at("tls10Enabled"));
    EXPECT_EQ("True", values.at("tls11Enabled"));
    EXPECT_EQ("False", values.at("useHttpCrlCache"));
    // The report keeps the size as it was set even with the cache switched off. The environment
    // behaves differently: it then sends the toolkit a size of 0, as RevocationOptions checks.
    EXPECT_EQ("7", values.at("httpCrlCacheSize"));
    EXPECT_EQ("1024", values.at("httpCdpMaxResponseSize"));
    EXPECT_EQ("9", values.at("httpCdpTimeout"));
    EXPECT_EQ("ECDHE-RSA-AES128-GCM-SHA256", values.at("tls12CipherSuites"));
}

class SslValidationTest : public ::testing::Test {
protected:
    // One ring has its stash beside it and the other does not. The contents are placeholders: the
    // passing rows of the table show that validation accepts them, so no usable key is needed
    // here.
    SslValidationTest() {
        keyring = dir.write("keys.kdb", "tolva-keyring 1\n");
        stash = dir.write("keys.sth", "password\n");
        noStash = dir.write("lonely.kdb", "tolva-keyring 1\n");
    }
    TempDir dir;
    std::string keyring, stash, noStash;
};

TEST_F(SslValidationTest, TableOfSettingsAndTheirErrors) {
    // Errors about the settings name the first action, and errors about a key ring or stash that
    // is not there name the second.
    const char* const validate = "SslValidateConfig";
    const char* const exists = "SslValidateConfig:KDBexist";
    const std::string missing = dir.file("missing.kdb");
    // The home directory of the rows is the temporary directory, in which no certdb is made. A
    // client without a key ring setting therefore looks for this file and fails.
    const std::string defaultClientRing = dir.path() + "/certdb/client_authentication.kdb";
    const std::string invalidConfig = socText(validate, String_Secure_InvalidConfig_Mess_EN_PRIVATE);
    const std::string badTimeout = keyFileText(validate, String_Secure_TimeoutOutOfRange_Mess_EN_PRIVATE, "");
    // Protocol errors come without the "Trezora ... failed" frame, so neither this text nor
    // badProtocols goes through socText.
    const std::string sp800 = ERROR_enabledProtocols_must_include_TLSV12_for_SP800_compliance_Mess_EN_PRIVATE;
    // The message quotes the complete list as it was given, not the name that was refused.
    const auto badProtocols = [](const std::string& list) {
        return "Invalid 'enabledTlsProtocols' option: '" + list +
               "'.\n\nExample valid usage: '-enabledTlsProtocols TLSV11,TLSV12'";
    };

    struct Case {
        const char* name;
        Settings settings;
        // Runs between construction and validation, for the PKCS#11 settings, which have setters
        // but no constructor argument.
        std::function<void(SslConfiguration&)> adjust;
        std::string error;
    };
    // Conflicting settings share one error text. Time-outs from 100 to 60000 pass, and 99 and
    // 60001 fail, but the range matters just for a server in secure mode: with the mode off, or on
    // a client, 99 passes. Likewise a server with the mode off may name a missing key ring, while
    // a client may not. An empty protocol list passes until SP800-131 asks for TLS 1.2.
    const std::vector<Case> cases = {
        {"secure server", {"on", keyring.c_str()}, {}, ""},
        {"quoted ON", {"\"ON\"", keyring.c_str()}, {}, ""},
        {"secure off, nothing on disk", {"off", missing.c_str()}, {}, ""},
        {"secure switch yes", {"yes", keyring.c_str()}, {},
         socText(validate, String_Secure_BadCLOption_Mess_EN_PRIVATE)},
        {"store with a key ring", {nullptr, keyring.c_str(), nullptr, nullptr, "on"}, {}, invalidConfig},
        {"store on the server", {nullptr, nullptr, nullptr, nullptr, "on"}, {}, invalidConfig},
        {"CNG store on the server",
         {nullptr, keyring.c_str(), nullptr, nullptr, nullptr, false, false, nullptr, false, true, "on"}, {},
         invalidConfig},
        {"PKCS#11 on the server", {"on", keyring.c_str()},
         [](SslConfiguration& c) { c.setPkcsDriverPath("/usr/lib/pkcs11.so"); }, invalidConfig},
        {"PKCS#11 on a client",
         {nullptr, keyring.c_str(), nullptr, nullptr, nullptr, false, false, nullptr, false, false},
         [](SslConfiguration& c) { c.setPkcsTokenLabel("token"); }, invalidConfig},
        {"store on a client", {nullptr, nullptr, nullptr, nullptr, "on", false, false, nullptr, false, false}, {},
         invalidConfig},
        {"secure switch on a client",
         {"on", keyring.c_str(), nullptr, nullptr, nullptr, false, false, nullptr, false, false}, {}, invalidConfig},
        {"client without its key ring", {nullptr, nullptr, nullptr, nullptr, nullptr, false, false, nullptr, false, false},
         {}, keyFileText(exists, String_Secure_InvalidKeyringFile_Mess_EN_PRIVATE, defaultClientRing)},
        {"secure server without its key ring", {"on", missing.c_str()}, {},
         keyFileText(exists, String_Secure_InvalidKeyringFile_Mess_EN_PRIVATE, missing)},
        {"secure server without its stash", {"on", noStash.c_str()}, {},
         keyFileText(exists, String_Secure_InvalidStashfile_Mess_EN_PRIVATE, dir.file("lonely.sth"))},
        {"time-out 99", {"on", keyring.c_str(), nullptr, "99"}, {}, badTimeout},
        {"time-out 100", {"on", keyring.c_str(), nullptr, "100"}, {}, ""},
        {"time-out 60000", {"on", keyring.c_str(), nullptr, "60000"}, {}, ""},
        {"time-out 60001", {"on", keyring.c_str(), nullptr, "60001"}, {}, badTimeout},
        {"time-out not a number", {"on", keyring.c_str(), nullptr, "5s"}, {}, badTimeout},
        {"time-out 99, secure mode off", {"off", keyring.c_str(), nullptr, "99"}, {}, ""},
        {"client time-out 99", {nullptr, keyring.c_str(), nullptr, "99", nullptr, false, false, nullptr, false, false},
         {}, ""},
        {"final comma", {"on", keyring.c_str(), nullptr, nullptr, nullptr, false, false, "TLSV11,TLSV12,"}, {}, ""},
        {"blank after comma", {"on", keyring.c_str(), nullptr, nullptr, nullptr, false, false, "TLSV11, TLSV12"}, {},
         badProtocols("TLSV11, TLSV12")},
        {"lower case", {"on", keyring.c_str(), nullptr, nullptr, nullptr, false, false, "tlsv12"}, {},
         badProtocols("tlsv12")},
        {"empty list", {"on", keyring.c_str(), nullptr, nullptr, nullptr, false, false, ""}, {}, ""},
        {"empty list with SP800-131", {"on", keyring.c_str(), nullptr, nullptr, nullptr, true, false, ""}, {}, sp800},
        {"SP800-131 without TLS 1.2", {"on", keyring.c_str(), nullptr, nullptr, nullptr, true, false, "TLSV11"}, {},
         sp800},
        {"SP800-131 with TLS 1.2", {"on", keyring.c_str(), nullptr, nullptr, nullptr, true, true, "TLSV11,TLSV12"}, {},
         ""},
    };
    for (const Case& c : cases) {
        auto configuration = make(dir.path(), c.settings);
        // Rows that need no adjustment hold an empty function; calling that would throw
        // std::bad_function_call.
        if (c.adjust) c.adjust(*configuration);
        EXPECT_EQ(c.error, validationError(*configuration)) << c.name;
    }
}

TEST(SslSelectionTest, LabelsAreTriedInOrderOnce) {
    SslConfiguration configuration("/h", nullptr, nullptr, nullptr, nullptr, nullptr, false, false, nullptr, false,
                                   false, nullptr);
    EXPECT_FALSE(configuration.certificateSelectionInProgress());
    // Before a selection is set there is nothing to hand out, and null is the answer instead of an
    // error.
    EXPECT_EQ(nullptr, configuration.getNextCertificateLabel());
    // The flag tells whether a label was already tried. "mid" starts as tried, so two of the three
    // labels remain and it is never handed out. The others come in label order, not in the order
    // written here.
    configuration.setCertificateSelection({{"zeta", false}, {"alpha", false}, {"mid", true}});
    EXPECT_EQ(2, configuration.remainingUntriedCertificateCount());
    EXPECT_STREQ("alpha", configuration.getNextCertificateLabel());
    // In progress means that a label was handed out and another is still untried. It turns false
    // with the last label, before the null that ends the list.
    EXPECT_TRUE(configuration.certificateSelectionInProgress());
    EXPECT_STREQ("zeta", configuration.getNextCertificateLabel());
    EXPECT_FALSE(configuration.certificateSelectionInProgress());
    EXPECT_EQ(nullptr, configuration.getNextCertificateLabel());
}

}  // namespace
