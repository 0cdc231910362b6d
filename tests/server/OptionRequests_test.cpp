// The option requests of class "A" over the real loop: who may change which
// server option, the bounds of names, values and their number, and the
// connection's own options.
#include "server/OptionRequests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "database/Packet.h"
#include "database/ServerOptions.h"
#include "general/FileReplacement.h"
#include "general/InternedStrings.h"
#include "server/AdminPassword.h"
#include "server/OptionRules.h"
#include "server/SettingsFile.h"
#include "tests/server/LoopHarness.h"
#include "tests/server/LoopOverDataDirectory.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TempDir.h"

namespace {

using namespace looptest;
using testsupport::stringArgument;
using testsupport::TempDir;

// The test walks this list and asks isProtectedOption about each name. It is kept apart from the
// server's own rules, so a newly protected option is covered only after it is added here as well.
const char* const Protected[] = {
    "challengeResponse",        "serverSecurityEnable",     "serverSecurityBrokerHost", "serverSecurityBrokerPort",
    "serverSecurityAuthentication", "useCardAuthentication", "useOSUserAuthentication", "useHttpCrl",
    "useHttpCrlCache",          "httpCrlCacheSize",         "httpCdpMaxResponseSize",   "httpCdpTimeout",
    "dcnEnabled",               "dcnBrokerUri",             "dcnChannelName",           "ernEnabled",
    "minClientVersion",         "maxClientVersion",         "dataFormatVersion",        "pwvUserFilterLimit",
    "pwvGroupFilterLimit",
};

// Requests go through the loop, and their effect is checked in three places: the reply, the
// settings map of the running server, and the file on disk. The helpers turn a reply into a string
// so that a test can compare one value per request.
class OptionRequests : public LoopOverDataDirectory {
protected:
    // Writes the current options out first, so that a test has a file to compare against before
    // its first change.
    OptionRequests() { EXPECT_EQ(db_saveSettings(), nullptr); }
    ~OptionRequests() override {
        // The harness goes first, so no connection is left when the password and the write fault
        // are cleared. The fault is cleared here too, in case a test stopped before doing so
        // itself.
        harness.reset();
        resetAdministratorPassword();
        setReplacementFault(nullptr);
    }

    // A connected client; one from another peer is no administrator while
    // no password is set.
    std::unique_ptr<LoopClient> client(bool remote) {
        auto c = harness->connect();
        c->sendRequest('A', 'C', 5, [](dbp_packet* p) {
            dbp_addStringArg(p, "alice");
            dbp_addStringArg(p, "desk");
            dbp_addIntegerArg(p, 10);
            dbp_addIntegerArg(p, 7);
            dbp_addStringArg(p, "9.7.2.7");
        });
        PacketPtr reply = harness->receive(*c);
        EXPECT_TRUE(reply && reply->packetType == 'S');
        // The server assigns the id in its reply. It is kept because a connection that has an id
        // refuses packets that carry another.
        if (reply) dbp_getIntegerArg(reply.get(), 0, &c->connId);
        // The name is replaced after the connect has been answered, so the connect itself still
        // ran as a local one. The stream's holder takes over the newly allocated string.
        if (remote) harness->connectionOf(*c)->stream->peerName.reset(Str_Save_Ex(nullptr, "10.1.2.3"));
        return c;
    }

    // The value is a pointer so that an empty value and no value stay different: an empty string
    // is still sent as a second argument, while null sends the name alone.
    PacketPtr call(LoopClient& c, char type, const std::string& name, const std::string* value = nullptr) {
        c.sendRequest('A', type, value != nullptr ? 2 : 1, [&](dbp_packet* p) {
            dbp_addStringArg(p, name.c_str());
            if (value != nullptr) dbp_addStringArg(p, value->c_str());
        });
        return harness->receive(c);
    }
    // Empty for success, else the failure text.
    std::string set(LoopClient& c, const std::string& name, const std::string& value, char type = 'E') {
        // Type 'E' changes an option of the server, 'Y' one of the connection's own. The same
        // pairing holds for removal with 'L' and 'Z' and for reading with 'G' and 'X'.
        PacketPtr reply = call(c, type, name, &value);
        if (!reply) return "no reply";
        return reply->packetType == 'S' ? std::string() : stringArgument(reply.get(), 0);
    }
    std::string remove(LoopClient& c, const std::string& name, char type = 'L') {
        PacketPtr reply = call(c, type, name);
        if (!reply) return "no reply";
        return reply->packetType == 'S' ? std::string() : stringArgument(reply.get(), 0);
    }
    // Returns the first argument whether the request succeeded or failed, so a missing option
    // shows up as the text "No such option" in place of a value.
    std::string get(LoopClient& c, const std::string& name, char type = 'G') { return stringArgument(call(c, type, name).get(), 0); }

    std::string file() const { return TempDir::read(dir.file("server_settings.dtc")); }
    // The options the file holds, as the next start loads them.
    std::map<std::string, std::string> stored() {
        // Loading fills the global map, so the running options are set aside and put back
        // afterwards. The map is emptied first; otherwise an entry that is absent from the file
        // would still seem to be stored.
        std::map<std::string, std::string> running = settings;
        settings.clear();
        EXPECT_EQ(db_readSettings(), nullptr);
        std::map<std::string, std::string> read = settings;
        settings = running;
        return read;
    }
};

TEST_F(OptionRequests, ProtectedOptionsChangeOnlyForAnAdministrator) {
    // Neither client has given a password. What separates them is the peer name: the one that
    // looks remote is refused, the local one counts as administrator.
    auto plain = client(true);
    auto administrator = client(false);
    for (const char* name : Protected) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isProtectedOption(name));
        const std::string before = file();
        EXPECT_EQ(set(*plain, name, "False"), "Only an administrator can carry out this operation");
        EXPECT_EQ(remove(*plain, name), "Only an administrator can carry out this operation");
        EXPECT_EQ(file(), before) << "unchanged byte for byte";

        EXPECT_EQ(set(*administrator, name, "False"), "");
        EXPECT_EQ(stored()[name], "False");
        EXPECT_EQ(get(*plain, name), "False") << "every option reads for all";
        // The removal is left out for this one name, and the check after the loop relies on its
        // entry still being in the file.
        if (std::string(name) != "dataFormatVersion") {
            EXPECT_EQ(remove(*administrator, name), "");
        }
    }
    EXPECT_EQ(stored().count("dataFormatVersion"), 1u);

    // The options the clients own, and any other name, are open to all.
    for (const char* name : {"connectionTimeout", "tomcatTimeout", "anyNameAtAll"}) {
        EXPECT_EQ(set(*plain, name, "5"), "") << name;
        EXPECT_EQ(stored()[name], "5");
        EXPECT_EQ(remove(*plain, name), "") << name;
    }

    // With a password in force, only an authorised connection is an
    // administrator, wherever it comes from.
    ASSERT_EQ(setAdministratorPassword("s3cret"), nullptr);
    // The same local connection that changed everything above is now refused, and gets the right
    // back by sending the password over this very connection.
    EXPECT_EQ(set(*administrator, "dcnEnabled", "True"), "Only an administrator can carry out this operation");
    administrator->sendRequest('M', 'A', 1, [](dbp_packet* p) { dbp_addStringArg(p, "s3cret"); });
    PacketPtr authorised = harness->receive(*administrator);
    ASSERT_TRUE(authorised && authorised->packetType == 'S');
    EXPECT_EQ(set(*administrator, "dcnEnabled", "True"), "");
}

TEST_F(OptionRequests, NamesAndValuesOutOfBoundsAreRefused) {
    auto c = client(true);
    const std::string before = file();
    // The cases are an empty name, one byte over the limit of 128, a line feed and the control
    // bytes 0x01 and 0x7f. The literals are split before the "b" because a hex escape takes in
    // every hex digit that follows: "\x01b" would be the single byte 0x1b.
    const std::string badNames[] = {"", std::string(129, 'n'), "line\nfeed", std::string("a\x01") + "b", "a\x7f" "b"};
    for (const std::string& name : badNames) {
        EXPECT_EQ(set(*c, name, "v"), "Invalid option name") << name;
        EXPECT_EQ(set(*c, name, "v", 'Y'), "Invalid option name") << name;
    }
    // 65537 is one byte over the limit; below, a name of 128 and a value of 65536 bytes are
    // accepted together.
    EXPECT_EQ(set(*c, "big", std::string(65537, 'v')), "Invalid option value");
    EXPECT_EQ(set(*c, "big", std::string(65537, 'v'), 'Y'), "Invalid option value");
    EXPECT_EQ(file(), before);

    EXPECT_EQ(set(*c, std::string(128, 'n'), std::string(65536, 'v')), "") << "at the bounds";
    EXPECT_EQ(stored()[std::string(128, 'n')], std::string(65536, 'v'));
}

TEST_F(OptionRequests, AnyValueIsKeptByteForByte) {
    auto c = client(true);
    std::string every;
    // Zero is left out because values are added to the packet as C strings, which end at the first
    // zero byte.
    for (int byte = 1; byte < 256; ++byte) every += static_cast<char>(byte);
    const std::string values[] = {"line\nfeed\ttab <angle> back\\slash", "\r\n\r", every, ""};
    for (const std::string& value : values) {
        ASSERT_EQ(set(*c, "kept", value), "");
        // Checked twice: through the file, where line feeds and control bytes have to survive
        // writing and reading, and through a request to the running server.
        EXPECT_EQ(stored()["kept"], value) << "as the next start reads it";
        EXPECT_EQ(get(*c, "kept"), value);
    }
}

TEST_F(OptionRequests, TheThousandAndFirstNameIsRefused) {
    // The map is filled directly, which is quicker than one request per name. Counting starts at
    // its present size: with 3 options present, filler3 is the first name added and the map ends
    // at exactly MaxOptions. "filler5", used below, exists only if no more than five options were
    // there at the start.
    for (std::size_t i = settings.size(); i < OptionLimits::MaxOptions; ++i) settings["filler" + std::to_string(i)] = "x";
    ASSERT_EQ(db_saveSettings(), nullptr);
    auto c = client(true);
    const std::string before = file();
    EXPECT_EQ(set(*c, "oneTooMany", "x"), "Too many options");
    EXPECT_EQ(file(), before);
    EXPECT_EQ(set(*c, "filler5", "changed"), "") << "an existing name still changes";
    EXPECT_EQ(remove(*c, "filler5"), "");
    EXPECT_EQ(set(*c, "oneTooMany", "x"), "") << "room again";

    // The server's map is full again at this point, yet the connection can still store MaxOptions
    // names of its own, so the two are counted separately.
    for (std::size_t i = 0; i < OptionLimits::MaxOptions; ++i) {
        ASSERT_EQ(set(*c, "own" + std::to_string(i), "x", 'Y'), "");
    }
    EXPECT_EQ(set(*c, "ownTooMany", "x", 'Y'), "Too many options");
}

TEST_F(OptionRequests, AFailedWriteChangesNothing) {
    auto c = client(true);
    ASSERT_EQ(set(*c, "kept", "1"), "");
    // From here each replacement of the file reports this text as its error. A change, a new name
    // and a removal all have to pass it on and leave both the map and the file as they were.
    setReplacementFault([](const char*, const char*) -> const char* { return "injected failure"; });
    EXPECT_EQ(set(*c, "kept", "2"), "injected failure");
    EXPECT_EQ(set(*c, "fresh", "1"), "injected failure");
    EXPECT_EQ(remove(*c, "kept"), "injected failure");
    setReplacementFault(nullptr);
    EXPECT_EQ(get(*c, "kept"), "1");
    EXPECT_EQ(get(*c, "fresh"), "No such option");
    EXPECT_EQ(stored(), settings);
}

TEST_F(OptionRequests, ReadsOfMissingOptionsGoOnAndArgumentErrorsClose) {
    auto c = client(true);
    EXPECT_EQ(get(*c, "missing"), "No such option");
    EXPECT_EQ(remove(*c, "missing"), "No such option");
    EXPECT_EQ(get(*c, "missing", 'X'), "No such option");
    EXPECT_EQ(remove(*c, "missing", 'Z'), "No such option");
    EXPECT_EQ(get(*c, "missing"), "No such option") << "the connection goes on";

    // Three arguments are more than any of these requests takes. Each type needs a new client
    // because the error closes the connection, unlike a missing option, after which the connection
    // goes on.
    for (char type : {'E', 'G', 'L', 'X', 'Y', 'Z'}) {
        auto bad = client(true);
        bad->sendRequest('A', type, 3, [](dbp_packet* p) {
            dbp_addStringArg(p, "a");
            dbp_addStringArg(p, "b");
            dbp_addStringArg(p, "c");
        });
        EXPECT_EQ(stringArgument(harness->receive(*bad).get(), 0), "protocol argument error") << type;
        EXPECT_TRUE(harness->waitClosed(*bad)) << type;
    }
}

TEST_F(OptionRequests, AConnectionsOwnOptionsAreItsAlone) {
    auto first = client(true);
    auto second = client(true);
    EXPECT_EQ(set(*first, "mine", "", 'Y'), "");
    EXPECT_EQ(get(*first, "mine", 'X'), "") << "an empty value is a value";
    EXPECT_EQ(get(*second, "mine", 'X'), "No such option");
    // The same name is refused to this remote client as a server option; as its own option it
    // touches nothing that others see.
    EXPECT_EQ(set(*first, "dcnEnabled", "x", 'Y'), "") << "no name is protected among its own";
    EXPECT_EQ(remove(*first, "mine", 'Z'), "");
    EXPECT_EQ(get(*first, "mine", 'X'), "No such option");
    EXPECT_EQ(settings.count("mine"), 0u);
}

}  // namespace
