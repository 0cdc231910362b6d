// TLS environments: what each start asks of the toolkit (through a recording
// table in place of the toolkit), the factory's order of starts, the client
// certificate selection, and starts with real key rings.
#include "general/GeneralMessages.h"
#include "general/SecureCommsException.h"
#include "general/SslEnvFactory.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using SSL::SslConfiguration;
using SSL::SslEnvFactory;
using SSL::SslEnvironment;
using SSL::SslTrzWrapper;
using testsupport::TempDir;

namespace {

// What the recording table saw: one entry per attribute set, in order.
struct Setting {
    int id;
    std::string value;  // a buffer's text, or a number in decimal
};

struct Recorder {
    std::vector<std::string> events;  // "open", "init", "close"
    std::vector<Setting> settings;
    // Read at each initialisation, so a test can let one start succeed and the next one fail by
    // changing it in between.
    int initCode = TRZ_OK;
    std::vector<std::string> keyLabels;
    // Storage of the list given to the code under test. Each label points into keyLabels and each
    // link into this vector, so neither may change while the list is being read.
    std::vector<trz_key_label_node> nodes;
    // Opened minus closed environments; 0 after a failed start proves that the handle was
    // returned.
    int handles = 0;
};

// The toolkit's table holds plain function pointers, which can carry no state, so the fakes reach
// the current test's record through this global. It is null outside a RecordingTest, and the fakes
// must not run then.
Recorder* recorder = nullptr;
// A recognisable non-null value. No object lies at that address, so it may be passed around and
// compared but not dereferenced.
trz_object* const FakeEnvironment = reinterpret_cast<trz_object*>(0x1000);

int fakeOpen(trz_handle* environment) {
    recorder->events.push_back("open");
    *environment = FakeEnvironment;
    ++recorder->handles;
    return TRZ_OK;
}
int fakeInit(trz_handle) {
    recorder->events.push_back("init");
    // A failure code leaves the handle open and counted; closing it is the business of the code
    // that opened it.
    return recorder->initCode;
}
int fakeClose(trz_handle* environment) {
    recorder->events.push_back("close");
    *environment = nullptr;
    --recorder->handles;
    return TRZ_OK;
}
int fakeSetBuffer(trz_handle, int id, const void* bytes, int length) {
    const char* text = static_cast<const char*>(bytes);
    // Length 0 stands for a text that ends with a zero byte, so bytes must not be null in that
    // case. With another length exactly that many bytes are taken and no terminator is needed.
    recorder->settings.push_back({id, length ? std::string(text, static_cast<std::size_t>(length)) : text});
    return TRZ_OK;
}
// Serves both the enum and the numeric entry of the table, so the record does not tell which of
// the two was called, just the id and the value.
int fakeSetNumber(trz_handle, int id, int value) {
    recorder->settings.push_back({id, std::to_string(value)});
    return TRZ_OK;
}
int fakeSetCallback(trz_handle, int id, const void*) {
    // The address of the callback is not kept; tests can see that one was registered, not which
    // one.
    recorder->settings.push_back({id, "callback"});
    return TRZ_OK;
}
int fakeGetData(trz_handle, int, const trz_key_label_node** list) {
    recorder->nodes.clear();
    // The nodes are linked in a second pass because push_back may move the vector's contents,
    // which would leave earlier links pointing to freed memory.
    for (const std::string& label : recorder->keyLabels) recorder->nodes.push_back({label.c_str(), nullptr});
    // Starts at 1 and links backwards: with two labels, node 0 gets node 1 as its next and node 1
    // keeps null as the end. With no label or one label the loop does nothing.
    for (std::size_t i = 1; i < recorder->nodes.size(); ++i) recorder->nodes[i - 1].next = &recorder->nodes[i];
    *list = recorder->nodes.empty() ? nullptr : &recorder->nodes.front();
    return TRZ_OK;
}

class RecordingTest : public ::testing::Test {
protected:
    RecordingTest() {
        // The record has to be reachable before the fakes are put into the table, since each of
        // them writes through this pointer.
        recorder = &record;
        SslTrzWrapper& trz = SslTrzWrapper::getInstance();
        trz.environment_open = fakeOpen;
        trz.environment_init = fakeInit;
        trz.environment_close = fakeClose;
        trz.attribute_set_buffer = fakeSetBuffer;
        trz.attribute_set_enum = fakeSetNumber;
        trz.attribute_set_numeric_value = fakeSetNumber;
        trz.attribute_set_callback = fakeSetCallback;
        trz.attribute_get_data = fakeGetData;
    }
    ~RecordingTest() override {
        // The order matters: the factory goes first, while the fakes and the record are still in
        // place for any environment that is closed with it. Then the table is given up, and the
        // pointer is cleared last.
        SslEnvFactory::reset();
        SslTrzWrapper::reset();
        recorder = nullptr;
    }

    static SslConfiguration* configuration(bool server, const char* label = nullptr, bool sp800 = false,
                                           bool strict = false, bool sha1 = false) {
        // The secure switch is given just to a server, because on a client it is an invalid
        // setting. The paths need not exist: the fakes record the names without opening anything.
        return new SslConfiguration("/h", server ? "on" : nullptr, "/h/keys.kdb", label, nullptr, nullptr, sp800,
                                    strict, "TLSV11,TLSV12", sha1, server, nullptr);
    }

    // The settings of one environment start.
    std::vector<Setting> start(SslConfiguration* config, bool server) {
        // Without this, the settings of an earlier start in the same test would be found again by
        // find().
        record.settings.clear();
        SslEnvironment environment(server);
        environment.startEnvironment(config);
        EXPECT_TRUE(environment.isStarted());
        // A copy is returned, so the caller can hold the settings of several starts side by side.
        // The environment ends with this function, before the caller's configuration does.
        return record.settings;
    }

    // Gives the first entry with the id. The pointer leads into the vector passed in and is valid
    // just as long as that vector is.
    static const Setting* find(const std::vector<Setting>& settings, int id) {
        const auto found =
            std::find_if(settings.begin(), settings.end(), [id](const Setting& s) { return s.id == id; });
        return found == settings.end() ? nullptr : &*found;
    }

    Recorder record;
};

TEST_F(RecordingTest, ServerEnvironmentSettings) {
    std::unique_ptr<SslConfiguration> config(configuration(true));
    config->setTLS12CipherSuites("ECDHE-RSA-AES256-GCM-SHA384");
    const auto settings = start(config.get(), true);
    // The whole sequence is compared, order included. The missing label has become the server's
    // default, the stash name comes from the key ring name, and TLS 1.0 is sent as 0 because the
    // list names just 1.1 and 1.2.
    const std::vector<std::pair<int, std::string>> expected = {
        {TRZ_KEYRING_FILE, "/h/keys.kdb"},
        {TRZ_KEYRING_STASH_FILE, "/h/keys.sth"},
        {TRZ_KEYRING_LABEL, "HALVEXSV1"},
        {TRZ_SESSION_TYPE, "594"},
        {TRZ_CBC_PADBYTES, "1"},
        {TRZ_PROTOCOL_SSLV3, "513"},
        {TRZ_PROTOCOL_TLSV10, "0"},
        {TRZ_PROTOCOL_TLSV11, "1"},
        {TRZ_PROTOCOL_TLSV12, "1"},
        {TRZ_FIPS_STATE, "573"},
        {TRZ_ZUX_FIPS_STATE, "575"},
        {TRZ_TLSV12_CIPHER_SPECS, "ECDHE-RSA-AES256-GCM-SHA384"},
    };
    // Must stop the test on a mismatch, as the loop indexes both vectors by the expected size.
    ASSERT_EQ(expected.size(), settings.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, settings[i].id) << i;
        EXPECT_EQ(expected[i].second, settings[i].value) << i;
    }
    // These are static and still answer after the environment made inside start() is gone.
    EXPECT_EQ("/h/keys.kdb", SslEnvironment::getKeyringFileName());
    EXPECT_EQ("HALVEXSV1", SslEnvironment::getKeyringLabel());
}

TEST_F(RecordingTest, ClientWithoutLabelRegistersTheSelection) {
    std::unique_ptr<SslConfiguration> config(configuration(false));
    const auto settings = start(config.get(), false);
    // Without a label the choice is left to the callback; with one, as in the second half, the
    // label is sent and no callback is registered. A client sends no session type either way.
    EXPECT_NE(nullptr, find(settings, TRZ_CLIENT_CERT_CALLBACK));
    EXPECT_EQ(nullptr, find(settings, TRZ_KEYRING_LABEL));
    EXPECT_EQ(nullptr, find(settings, TRZ_SESSION_TYPE));

    std::unique_ptr<SslConfiguration> labelled(configuration(false, "mine"));
    const auto withLabel = start(labelled.get(), false);
    EXPECT_EQ(nullptr, find(withLabel, TRZ_CLIENT_CERT_CALLBACK));
    ASSERT_NE(nullptr, find(withLabel, TRZ_KEYRING_LABEL));
    EXPECT_EQ("mine", find(withLabel, TRZ_KEYRING_LABEL)->value);
}

TEST_F(RecordingTest, SignatureRules) {
    const std::string sha2 = SslEnvironment::Sha2SignatureAlgorithms;
    // Strictness has no effect without SP800-131. With it, the SHA-2 list is sent, and the strict
    // attribute too if asked for. Allowing SHA-1 puts its two names before the list and keeps the
    // strict attribute from being sent, even when strict is set.
    const struct {
        bool sp800, strict, sha1;
        std::string algorithms;  // empty: none sent
        bool strictSent;
    } cases[] = {
        {false, true, false, "", false},
        {true, false, false, sha2, false},
        {true, true, false, sha2, true},
        {true, true, true, "RSA+SHA1,ECDSA+SHA1," + sha2, false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<SslConfiguration> config(configuration(true, nullptr, c.sp800, c.strict, c.sha1));
        const auto settings = start(config.get(), true);
        const Setting* algorithms = find(settings, TRZ_TLS_SIGNATURE_ALGORITHMS);
        // An attribute that was not sent is compared as an empty text, which matches the first
        // row.
        EXPECT_EQ(c.algorithms, algorithms ? algorithms->value : "");
        const Setting* strict = find(settings, TRZ_STRICT_SIGALG);
        EXPECT_EQ(c.strictSent ? "1" : "(none)", strict ? strict->value : "(none)");
    }
}

TEST_F(RecordingTest, RevocationOptions) {
    std::unique_ptr<SslConfiguration> config(configuration(true));
    EXPECT_EQ(nullptr, find(start(config.get(), true), TRZ_LDAP_SERVER));

    config->setCrlOptions(true, false, 16, 4096, 3);
    auto settings = start(config.get(), true);
    ASSERT_NE(nullptr, find(settings, TRZ_LDAP_SERVER));
    EXPECT_EQ("URI", find(settings, TRZ_LDAP_SERVER)->value);
    // The cache is switched off, so 0 is sent in place of the configured 16. The other two limits
    // do not depend on that switch.
    EXPECT_EQ("0", find(settings, TRZ_HTTP_CRL_CACHE_SIZE)->value);
    EXPECT_EQ("4096", find(settings, TRZ_HTTP_CDP_MAX_RESPONSE_SIZE)->value);
    EXPECT_EQ("3", find(settings, TRZ_HTTP_CDP_TIMEOUT)->value);

    // The same configuration is started again: its options are read at each start, and with the
    // cache on the 16 goes through.
    config->setCrlOptions(true, true, 16, 4096, 3);
    settings = start(config.get(), true);
    EXPECT_EQ("16", find(settings, TRZ_HTTP_CRL_CACHE_SIZE)->value);
}

TEST_F(RecordingTest, FailedInitialisationThrowsAndGivesTheHandleBack) {
    std::unique_ptr<SslConfiguration> config(configuration(true));
    SslEnvironment environment(true);
    record.initCode = TRZ_ERR_BAD_KEYFILE_LABEL;
    try {
        environment.startEnvironment(config.get());
        FAIL() << "no exception";
    } catch (const TolvaException& exception) {
        EXPECT_EQ(std::string("Trezora Env Initialisation failed: ") + String_Secure_BadKeyfileLabel_Mess_EN_PRIVATE +
                      "\n(Trezora key file=/h/keys.kdb)",
                  exception.what());
    }
    // The handle was opened before the initialisation failed, so the failing start has to close it
    // and leave the object as not started. The same object is then used for the further attempts.
    EXPECT_FALSE(environment.isStarted());
    EXPECT_EQ(0, record.handles);

    record.initCode = TRZ_ERR_PKCS11_BAD_PASSWORD;
    // This code has an exception type of its own, so a caller can tell a wrong token password from
    // other failures without reading the text.
    EXPECT_THROW(environment.startEnvironment(config.get()), BadPkcs11TokenPasswordException);
    EXPECT_THROW(environment.startEnvironment(nullptr), TolvaException);
    // The record still holds the failing PKCS#11 code. Getting the text about HOME instead shows
    // that the directory is checked before the toolkit is initialised.
    config->setParentDirectory("");
    try {
        environment.startEnvironment(config.get());
        FAIL() << "no exception";
    } catch (const TolvaException& exception) {
        EXPECT_STREQ("'HOME' is not set", exception.what());
    }
}

TEST_F(RecordingTest, FactoryStartsServerFirstAndClientAlways) {
    SslEnvFactory::registerConfiguration(configuration(true));
    SslEnvFactory::startEnvironments();
    EXPECT_TRUE(SslEnvFactory::isInitialised());
    ASSERT_NE(nullptr, SslEnvFactory::getServerEnvironment());
    ASSERT_NE(nullptr, SslEnvFactory::getClientEnvironment());
    EXPECT_TRUE(SslEnvFactory::getServerEnvironment()->isServer());
    EXPECT_FALSE(SslEnvFactory::getClientEnvironment()->isServer());
    // Two starts; the session type belongs to the first.
    std::vector<int> ids;
    // Both starts send a key ring, but just the server sends a session type. Its place between the
    // two key rings proves the order; a client started first would give two key rings in a row.
    for (const Setting& s : record.settings)
        if (s.id == TRZ_KEYRING_FILE || s.id == TRZ_SESSION_TYPE) ids.push_back(s.id);
    EXPECT_EQ((std::vector<int>{TRZ_KEYRING_FILE, TRZ_SESSION_TYPE, TRZ_KEYRING_FILE}), ids);

    SslEnvFactory::reset();
    // Drops the events of the first part, so that the list compared below holds nothing but the
    // client's single start.
    record.events.clear();
    SslEnvFactory::registerConfiguration(configuration(false));
    SslEnvFactory::startEnvironments();
    EXPECT_EQ(nullptr, SslEnvFactory::getServerEnvironment());
    EXPECT_NE(nullptr, SslEnvFactory::getClientEnvironment());
    EXPECT_EQ((std::vector<std::string>{"open", "init"}), record.events);

    SslEnvFactory::reset();
    record.initCode = TRZ_ERR_BAD_KEYFILE_PASSWORD;
    SslEnvFactory::registerConfiguration(configuration(true));
    EXPECT_THROW(SslEnvFactory::startEnvironments(), TolvaException);
    EXPECT_FALSE(SslEnvFactory::isInitialised());
    // After a failed start the server environment still exists in the factory but is not started,
    // so a non-null pointer does not mean that it can be used. isInitialised() gives the answer
    // for the whole.
    ASSERT_NE(nullptr, SslEnvFactory::getServerEnvironment());
    EXPECT_FALSE(SslEnvFactory::getServerEnvironment()->isStarted());
}

TEST_F(RecordingTest, SelectionTriesTwoKeysInLabelOrder) {
    SslEnvFactory::registerConfiguration(configuration(false));
    trz_object* const connection = reinterpret_cast<trz_object*>(0x2000);
    const auto selected = [&] {
        // The callback reports its choice by setting an attribute, so after clearing the record
        // the last entry is the chosen label. The callback gets just the connection; the
        // configuration was registered with the factory beforehand.
        record.settings.clear();
        EXPECT_EQ(TRZ_OK, SslEnvironment::clientCertificateSelectionCallback(connection));
        return record.settings.empty() ? std::string("(none)") : record.settings.back().value;
    };
    // Listed in reverse to show that the choice goes by label and not by the toolkit's order.
    record.keyLabels = {"client-b", "client-a"};
    EXPECT_EQ("client-a", selected());
    EXPECT_EQ("client-b", selected());
    EXPECT_EQ("client-a", selected());  // a new round

    // A fresh configuration drops the round begun above, in which "client-b" was still untried.
    SslEnvFactory::registerConfiguration(configuration(false));
    record.keyLabels = {"only"};
    EXPECT_EQ("only", selected());
    // A single key uses up its round at once, so nothing is left in progress after the first call.
    EXPECT_FALSE(SslEnvFactory::getConfiguration()->certificateSelectionInProgress());
    record.keyLabels.clear();
    // Having no key is not an error for the callback: it returns TRZ_OK and sets no label.
    EXPECT_EQ("(none)", selected());
}

// Key rings made by the project's script, once for the program.
const TempDir& keyRings() {
    // A static initialiser runs once, on the first call. If it throws, the variable stays
    // uninitialised and the next call runs the script again. The directory is never deleted by
    // this code, so the reference stays good to the end of the program.
    static TempDir* const dir = [] {
        auto* made = new TempDir;
        const auto result = testsupport::runProgram(TOLVA_SOURCE_DIR "/scripts/make-test-keyring", {made->path()});
        // The status counts just if the program ended by itself, so that is asked first; the
        // script's error output goes into the exception.
        if (!result.exited || result.status != 0) throw std::runtime_error("make-test-keyring failed: " + result.err);
        return made;
    }();
    return *dir;
}

class RealKeyRingTest : public ::testing::Test {
protected:
    // The reset waits until the test is over because startWith leaves its environments running,
    // and a test may still question them, as for the certificate name.
    ~RealKeyRingTest() override { SslEnvFactory::reset(); }

    // The brief text of a start's failure, or "" when both environments
    // started.
    static std::string startWith(const std::string& ring, const char* label, const std::string& stash = "",
                                 bool sp800 = false, bool strict = false, bool sha1 = false) {
        auto* config = new SslConfiguration(keyRings().path().c_str(), "on", ring.c_str(), label, nullptr, nullptr,
                                            sp800, strict, nullptr, sha1, true, nullptr);
        // An empty stash argument keeps the name derived from the key ring.
        if (!stash.empty()) config->setStashFileName(stash);
        SslEnvFactory::registerConfiguration(config);
        try {
            config->validConfiguration();
            SslEnvFactory::startEnvironments();
            return SslEnvFactory::isInitialised() ? "" : "not initialised";
        } catch (const TolvaException& exception) {
            return exception.what();
        }
    }
};

TEST_F(RealKeyRingTest, StartsAndReportsLabelAndStashFailures) {
    const std::string server = keyRings().file("server.kdb");
    EXPECT_EQ("", startWith(server, nullptr));
    EXPECT_EQ("CN=localhost", SslEnvFactory::getServerEnvironment()->getCertificateDN());

    EXPECT_EQ(std::string("Trezora Env Initialisation failed: ") + String_Secure_BadKeyfileLabel_Mess_EN_PRIVATE +
                  "\n(Trezora key file=" + server + ")",
              startWith(server, "nobody"));
    // The key ring itself is named as the stash. That file exists, so validation lets it pass, and
    // the failure comes later, from the toolkit, as a wrong password.
    EXPECT_EQ(std::string("Trezora Env Initialisation failed: ") + String_Secure_BadKeyfilePassword_Mess_EN_PRIVATE +
                  "\n(Trezora key file=" + server + ")",
              startWith(server, nullptr, keyRings().file("server.kdb")));
}

TEST_F(RealKeyRingTest, SignatureListsAreTheToolkitsNames) {
    const std::string server = keyRings().file("server.kdb");
    // The recording fakes accept any text, so SignatureRules cannot notice a misspelt algorithm.
    // Here the real toolkit reads the list, first with SHA-2 alone and then with the SHA-1 names
    // in front.
    EXPECT_EQ("", startWith(server, nullptr, "", true, true, false));
    EXPECT_EQ("", startWith(server, nullptr, "", true, true, true));
}

}  // namespace
