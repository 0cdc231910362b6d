// Connect, disconnect and login of class "A", served by the real loop over
// loopback connections.
#include "server/ConnectPackets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/DataDirectory.h"
#include "database/Packet.h"
#include "database/ServerOptions.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "server/SettingsFile.h"
#include "server/StartupValues.h"
#include "tests/server/LoopHarness.h"
#include "tests/server/LoopOverDataDirectory.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TempDir.h"

namespace {

using namespace looptest;
using testsupport::TempDir;

// Adds the arguments of a connect request.
struct ConnectArgs {
    std::string user = "alice";
    std::string host = "desk";
    int major = 10;
    int minor = 7;
    std::string version = "9.7.2.7";
    // Sent by type 'c' alone; for the other types the value has no effect.
    int interop = 0;
};

// These counts must agree with what addConnectArgs adds, because the count is passed to
// sendRequest separately. Four arguments are common to all types, 'C' adds the version, 'a' adds
// the client text, and 'c' adds both and the interop number, which makes seven.
unsigned argCountOf(char type) {
    switch (type) {
    case 'A': return 4;
    case 'C':
    case 'a': return 5;
    default: return 7;
    }
}

// The order is part of the format: user, host, protocol major and minor, then version, client text
// and interop where the type has them. Passing another type than the one requested builds a wrong
// list on purpose, as ArgumentListsMustBeExact does.
void addConnectArgs(dbp_packet* packet, char type, const ConnectArgs& args) {
    dbp_addStringArg(packet, args.user.c_str());
    dbp_addStringArg(packet, args.host.c_str());
    dbp_addIntegerArg(packet, args.major);
    dbp_addIntegerArg(packet, args.minor);
    if (type == 'C' || type == 'c') dbp_addStringArg(packet, args.version.c_str());
    if (type == 'a' || type == 'c') dbp_addStringArg(packet, "client text");
    if (type == 'c') dbp_addIntegerArg(packet, args.interop);
}

// Refusals of a client version.
const char* const ExcludedText = "The database is configured to exclude connections from this client version.";
const char* const CardUpgradeText =
    "Card authentication is enabled on the server.\nTo connect to the server, you must upgrade your client to version "
    "9.3 or later.";
const char* const OSUserUpgradeText =
    "OS user authentication is enabled on the server.\nTo connect to the server, you must upgrade your client to "
    "version 9.3 or later.";

using testsupport::encipherLoginPassword;

std::string stringArg(const dbp_packet* packet, unsigned index) { return testsupport::stringArgument(packet, index); }
int intArg(const dbp_packet* packet, unsigned index) { return testsupport::integerArgument(packet, index); }

class ConnectTest : public LoopOverDataDirectory {
protected:
    // The loop ends before the values it used are reset.
    void TearDown() override {
        harness.reset();
        resetStartupValues();
    }

    // Sends a connect of that type and returns the reply; the client takes
    // the id it was given.
    PacketPtr connect(LoopClient& client, char type, const ConnectArgs& args = ConnectArgs()) {
        client.sendRequest('A', type, argCountOf(type), [&](dbp_packet* p) { addConnectArgs(p, type, args); });
        PacketPtr reply = harness->receive(client);
        // Argument 0 is the new id only in a success. In a refusal it is the failure text, so the
        // packet type has to be looked at first.
        if (reply && reply->packetType == 'S') client.connId = intArg(reply.get(), 0);
        return reply;
    }

    // A client that has connected.
    std::unique_ptr<LoopClient> connected(const ConnectArgs& args = ConnectArgs()) {
        auto client = harness->connect();
        PacketPtr reply = connect(*client, 'C', args);
        // A refusal is recorded as a test failure here, but the client is returned either way.
        // Callers that need the connection to exist should check what they read from it.
        EXPECT_TRUE(reply && reply->packetType == 'S');
        return client;
    }
};

TEST_F(ConnectTest, EachVariantIsAnsweredWithAnIdTheProtocolAndTheVersion) {
    for (char type : {'A', 'C', 'a', 'c'}) {
        SCOPED_TRACE(std::string(1, type));
        auto client = harness->connect();
        PacketPtr reply = connect(*client, type);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packetType, 'S');
        EXPECT_EQ(reply->replyClass, 'A');
        EXPECT_EQ(reply->replyType, type);
        // Each pass uses a new client and expects the same numbers, so they are counted per
        // connection.
        EXPECT_EQ(reply->seq, 0);
        EXPECT_EQ(reply->ack, 1);
        // The lower-case types ask for a challenge. It comes as a fifth argument after id,
        // protocol major, protocol minor and version.
        const bool challenge = type == 'a' || type == 'c';
        ASSERT_EQ(reply->argCount, challenge ? 5u : 4u);
        EXPECT_EQ(intArg(reply.get(), 1), 10);
        EXPECT_EQ(intArg(reply.get(), 2), 7);
        EXPECT_EQ(stringArg(reply.get(), 3), "9.7.2.7");
        // The id is carried twice, in the packet's own field and as argument 0, and the two must
        // agree.
        EXPECT_EQ(reply->connId, intArg(reply.get(), 0));

        // This is the server's own record of the connection, so the test can compare the stored
        // state with what the client was told.
        Process* connection = harness->connectionOf(*client);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->connId, intArg(reply.get(), 0));
        EXPECT_STREQ(connection->user, "alice");
        EXPECT_STREQ(connection->host, "desk");
        EXPECT_EQ(connection->protocolMajor, 10);
        EXPECT_EQ(connection->challengeRequired, challenge ? 1 : 0);
        EXPECT_EQ(connection->challengePending, challenge ? 1 : 0);
        // Connect replies are never cached.
        EXPECT_EQ(connection->replyCache, nullptr);
        if (challenge) {
            const std::string text = stringArg(reply.get(), 4);
            EXPECT_EQ(text, connection->challenge);
            ASSERT_EQ(text.size(), 64u);
            // isxdigit also accepts a to f, so islower is needed to insist on capitals. The cast
            // keeps a negative char from reaching isxdigit, where it would be undefined.
            for (char c : text) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c));
        }
    }
}

// The second connect goes over the same socket. It is not refused as a repeat but replaces the
// user, host and id of the existing record.
TEST_F(ConnectTest, ASecondConnectGivesANewIdAndIdentity) {
    auto client = connected();
    const int first = client->connId;
    ConnectArgs other;
    other.user = "bob";
    other.host = "laptop";
    PacketPtr reply = connect(*client, 'C', other);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->packetType, 'S');
    // Ids grow, so the new one must be greater and not merely different.
    EXPECT_GT(intArg(reply.get(), 0), first);
    Process* connection = harness->connectionOf(*client);
    EXPECT_EQ(connection->connId, intArg(reply.get(), 0));
    EXPECT_STREQ(connection->user, "bob");
    EXPECT_STREQ(connection->host, "laptop");
}

TEST_F(ConnectTest, RefusalsAreAnsweredAndCloseTheConnection) {
    // change alters the request and setUp alters the server's settings. Either may be empty, and
    // calling an empty std::function throws, so both are tested before the call.
    struct Case {
        const char* what;
        char type;
        std::function<void(ConnectArgs&)> change;
        std::function<void()> setUp;
        const char* text;
    };
    // One character over the limit, the shortest text that must be refused. The lambdas below
    // capture it by reference, so it has to outlive the list of cases.
    const std::string tooLong(ClientTextMaxLength + 1, 'u');
    const std::vector<Case> cases = {
        {"version text not a version", 'C', [](ConnectArgs& a) { a.version = "9"; }, {}, "protocol argument error"},
        {"user too long", 'C', [&](ConnectArgs& a) { a.user = tooLong; }, {}, "protocol argument error"},
        {"host too long", 'a', [&](ConnectArgs& a) { a.host = tooLong; }, {}, "protocol argument error"},
        {"protocol 9", 'C', [](ConnectArgs& a) { a.major = 9; }, {},
         "Database protocol version mismatch: check that\nyour server and client are the same version."},
        {"plain connect with the monitor on", 'C', {}, [] { settings["serverSecurityEnable"] = "True"; },
         "Client not found in the allow list"},
        {"plain management connect with the monitor on", 'A', {}, [] { settings["serverSecurityEnable"] = "True"; },
         "Client not found in the allow list"},
        {"interop client with the monitor on", 'c', [](ConnectArgs& a) { a.interop = 1; },
         [] { settings["serverSecurityEnable"] = "True"; }, "Client not found in the allow list"},
        {"below minClientVersion", 'C', [](ConnectArgs& a) { a.version = "9.5.1"; },
         [] { settings["minClientVersion"] = "9.6.0.0"; },
         ExcludedText},
        {"above maxClientVersion", 'c', [](ConnectArgs& a) { a.version = "9.7.0.1"; },
         [] { settings["maxClientVersion"] = "9.7.0.0"; },
         ExcludedText},
        {"card authentication", 'C', [](ConnectArgs& a) { a.version = "9.2.9.9"; },
         [] { settings["useCardAuthentication"] = "true"; },
         CardUpgradeText},
        {"OS user authentication", 'C', [](ConnectArgs& a) { a.version = "9.2.1.0"; },
         [] { settings["useOSUserAuthentication"] = "true"; },
         OSUserUpgradeText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The settings are shared with the running server, so options left from the previous case
        // could cause the refusal instead. The data format is put back so that the conversion rule
        // stays out of the way.
        settings.clear();
        settings["dataFormatVersion"] = "9";
        if (c.setUp) c.setUp();
        ConnectArgs args;
        if (c.change) c.change(args);
        auto client = harness->connect();
        PacketPtr reply = connect(*client, c.type, args);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packetType, 'F');
        EXPECT_EQ(reply->replyType, c.type);
        EXPECT_EQ(stringArg(reply.get(), 0), c.text);
        // The reply is read first and the close awaited afterwards: a refused client gets its text
        // before the connection ends.
        EXPECT_TRUE(harness->waitClosed(*client));
    }
}

TEST_F(ConnectTest, ArgumentListsMustBeExact) {
    struct Case {
        char type;
        unsigned count;
        std::function<void(dbp_packet*)> fill;
    };
    // The first list has an integer too many, the second lacks the version, and the third has six
    // of the seven arguments. The last has the right count, but its protocol major is the string
    // "10" instead of an integer, so the kinds are checked as well as the number.
    const std::vector<Case> cases = {
        {'A', 5, [](dbp_packet* p) { addConnectArgs(p, 'A', {}); dbp_addIntegerArg(p, 1); }},
        {'C', 4, [](dbp_packet* p) { addConnectArgs(p, 'A', {}); }},
        {'c', 6, [](dbp_packet* p) { addConnectArgs(p, 'a', {}); dbp_addStringArg(p, "x"); }},
        {'C', 5, [](dbp_packet* p) {
             dbp_addStringArg(p, "alice");
             dbp_addStringArg(p, "desk");
             dbp_addStringArg(p, "10");
             dbp_addIntegerArg(p, 7);
             dbp_addStringArg(p, "9.7");
         }},
    };
    for (const Case& c : cases) {
        auto client = harness->connect();
        // The count passed here matches what fill adds, for example 4 + 1 = 5 in the first case,
        // so the packet itself is well formed and only its content is wrong for the type.
        client->sendRequest('A', c.type, c.count, c.fill);
        PacketPtr reply = harness->receive(*client);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packetType, 'F');
        EXPECT_EQ(stringArg(reply.get(), 0), "protocol argument error");
        EXPECT_TRUE(harness->waitClosed(*client));
    }
}

TEST_F(ConnectTest, VersionBoundsAndAuthenticationModesThatAdmit) {
    settings["useOSUserAuthentication"] = "True";  // not exactly "true": off
    settings["minClientVersion"] = "not a version";
    EXPECT_TRUE(connected(ConnectArgs{"alice", "desk", 10, 7, "9.2.1.0", 0}));

    // A bound of an older major release is dropped, and the file saved.
    settings["maxClientVersion"] = "9.6.0.0";
    auto client = connected(ConnectArgs{"carol", "desk", 10, 7, "10.0", 0});
    EXPECT_EQ(settings.count("maxClientVersion"), 0u);
    // Emptying the settings in memory and reading the file back proves that the removal was saved.
    // Finding dataFormatVersion again shows that the file was really read and kept its other
    // entries.
    settings.clear();
    ASSERT_EQ(db_readSettings(), nullptr);
    EXPECT_EQ(settings.count("maxClientVersion"), 0u);
    EXPECT_EQ(settings.count("dataFormatVersion"), 1u);
}

TEST_F(ConnectTest, WithoutTheCurrentDataFormatOnlyTheFirstUserConnects) {
    settings.erase("dataFormatVersion");
    // With nobody else connected this client is admitted even without a data format. It must stay
    // in scope, because the refusals below depend on another user being connected.
    auto first = connected();
    auto second = harness->connect();
    PacketPtr reply = connect(*second, 'C');
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(stringArg(reply.get(), 0), "Connection refused: Database conversion in progress.");

    // "8+" counts as not current, just like a missing value, while "9.1" further down is accepted
    // although the other tests store "9".
    settings["dataFormatVersion"] = "8+";
    auto third = harness->connect();
    reply = connect(*third, 'a');
    ASSERT_TRUE(reply);
    EXPECT_EQ(stringArg(reply.get(), 0), "Connection refused: Database conversion in progress.");

    settings["dataFormatVersion"] = "9.1";
    EXPECT_TRUE(connected());
}

TEST_F(ConnectTest, TheConnectionLimitCountsAnsweredConnections) {
    // The first and second clients fill the limit of two and the third is refused. The idle one,
    // held open between them, would have cost the second its place if accepted sockets were
    // counted.
    connectionLimit = 2;
    auto first = connected();
    auto idle = harness->connect();  // accepted but never answered: not counted
    auto second = connected();
    auto third = harness->connect();
    PacketPtr reply = connect(*third, 'C');
    ASSERT_TRUE(reply);
    EXPECT_EQ(stringArg(reply.get(), 0), "Connection refused: Maximum number of connections reached.");
    EXPECT_TRUE(harness->waitClosed(*third));
}

TEST_F(ConnectTest, DisconnectAnswersAndEndsTheConnection) {
    auto client = connected();
    client->sendRequest('A', 'D');
    PacketPtr reply = harness->receive(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(reply->replyType, 'D');
    EXPECT_TRUE(harness->waitClosed(*client));
    // Once the client has closed its side as well, the loop drops the record, and procs becomes
    // empty.
    client->close();
    EXPECT_TRUE(harness->runUntil([] { return procs.size() == 0; }));

    auto other = connected();
    // A disconnect with an argument is malformed and gets no reply. Waiting for the close before
    // tryReceive matters: after it nothing more can arrive, so null means that no reply was sent
    // and not that it is late.
    other->sendRequest('A', 'D', 1, [](dbp_packet* p) { dbp_addIntegerArg(p, 1); });
    EXPECT_TRUE(harness->waitClosed(*other));
    EXPECT_EQ(other->tryReceive(), nullptr);
}

TEST_F(ConnectTest, Login) {
    auto client = connected();
    // The enciphered password travels as data with an explicit length, since its bytes may include
    // zeros that would cut a string short. The lambda uses the same client each time, so a failed
    // login must leave the connection open for the next.
    const auto login = [&](const std::string& block) {
        client->sendRequest('A', 'l', 2, [&](dbp_packet* p) {
            dbp_addStringArg(p, "alice");
            char* data = dbp_newData(static_cast<int>(block.size()));
            std::copy(block.begin(), block.end(), data);
            dbp_addDataArg(p, static_cast<int>(block.size()), data, 1);
        });
        return harness->receive(*client);
    };
    // With the monitor off any password is accepted.
    PacketPtr reply = login(encipherLoginPassword("any password"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(reply->replyType, 'l');

    // A block that is not whole cipher blocks, or does not decipher.
    for (const std::string& bad : {std::string("12345"), std::string(), std::string(16, 'x')}) {
        // Five bytes cannot be whole cipher blocks, while sixteen 'x' have a whole length but do
        // not decipher. The answer is the same text, so the client does not learn which step
        // failed.
        reply = login(bad);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packetType, 'F');
        EXPECT_EQ(stringArg(reply.get(), 0), "Login failed");
    }

    // The monitor on and not initialised: identification fails.
    settings["serverSecurityEnable"] = "True";
    // The block is well formed and the same kind was accepted above with the monitor off, so the
    // setting alone makes this one fail.
    reply = login(encipherLoginPassword("secret"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(stringArg(reply.get(), 0), "Login failed");
    // Turned off again so that the next request can fail only because of its arguments.
    settings.erase("serverSecurityEnable");

    // Other arguments: closed without a reply.
    client->sendRequest('A', 'l', 2, [](dbp_packet* p) {
        // The count of two is right, but the password is a string argument where a data argument
        // is expected.
        dbp_addStringArg(p, "alice");
        dbp_addStringArg(p, "password");
    });
    EXPECT_TRUE(harness->waitClosed(*client));
    EXPECT_EQ(client->tryReceive(), nullptr);
}

TEST_F(ConnectTest, ReplyTypesAndUnknownTypesCloseTheConnection) {
    // 'S' and 'F' are what the server puts in its own replies, and 'Q' is no known request. Each
    // gets a new client, because the connection does not survive the request.
    for (char type : {'F', 'S', 'Q'}) {
        auto client = connected();
        client->sendRequest('A', type);
        EXPECT_TRUE(harness->waitClosed(*client)) << type;
    }
}

}  // namespace

namespace {

TEST_F(ConnectTest, ClientTextsAreEscapedInTheLogAndTheUserListing) {
    // Both texts hold a control character, a newline in the user and byte 1 in the host. The
    // connect is still accepted: such texts are escaped where they are shown, not refused.
    auto client = connected(ConnectArgs{"ali\nce", "de\x01sk", 10, 7, "9.7.2.7", 0});
    std::vector<std::string> lines;
    int count = 0;
    serv_Users(&count, &lines);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(lines.size(), 1u);
    // The line reads id, colon, user, @, host. A control character becomes a backslash, an x and
    // two capital hex digits, so the newline, 0x0A, is shown as \x0A.
    EXPECT_EQ(lines[0], std::to_string(client->connId) + ":ali\\x0Ace@de\\x01sk");
    const std::string log = TempDir::read(dir.file("server.log"));
    EXPECT_NE(log.find("connected (ali\\x0Ace@de\\x01sk)"), std::string::npos) << log;
    // A raw newline would split one log entry into two lines.
    EXPECT_EQ(log.find("ali\nce"), std::string::npos);
}

}  // namespace

namespace {

// When several checks would refuse a connect, the first in order speaks:
// protocol, allow list, client version bounds, authentication modes, the
// connected-user rule, the connection limit.
TEST_F(ConnectTest, TheFirstCheckThatFailsGivesTheRefusal) {
    // Each case breaks two rules at once, and text names the one that must be reported. options
    // are copied into the settings, and limit becomes the connection limit.
    struct Case {
        const char* what;
        char type;
        ConnectArgs args;
        std::map<std::string, std::string> options;
        int limit;
        const char* text;
    };
    // Version 9.5 with the monitor on fails both the allow list and the bound of 9.6. Client 10.0
    // is below 11.0 and also above the old upper bound. Version 9.2 is below both 9.2.5 and the
    // 9.3 that card authentication asks for. In the last case a limit of 0 leaves no room for
    // anyone, and still the authentication text comes first.
    const std::vector<Case> cases = {
        {"protocol before the allow list", 'C', {"alice", "desk", 9, 7, "9.7.2.7", 0},
         {{"serverSecurityEnable", "True"}}, 900,
         "Database protocol version mismatch: check that\nyour server and client are the same version."},
        {"allow list before the version bounds", 'C', {"alice", "desk", 10, 7, "9.5", 0},
         {{"serverSecurityEnable", "True"}, {"minClientVersion", "9.6"}}, 900, "Client not found in the allow list"},
        {"lower bound before a stale upper bound", 'C', {"alice", "desk", 10, 7, "10.0", 0},
         {{"minClientVersion", "11.0"}, {"maxClientVersion", "9.6.0.0"}}, 900, ExcludedText},
        {"version bounds before the authentication modes", 'c', {"alice", "desk", 10, 7, "9.2", 0},
         {{"minClientVersion", "9.2.5"}, {"useCardAuthentication", "true"}}, 900, ExcludedText},
        {"card before OS user authentication", 'C', {"alice", "desk", 10, 7, "9.2", 0},
         {{"useCardAuthentication", "true"}, {"useOSUserAuthentication", "true"}}, 900,
         CardUpgradeText},
        {"authentication modes before the connection limit", 'C', {"alice", "desk", 10, 7, "9.2", 0},
         {{"useOSUserAuthentication", "true"}}, 0,
         OSUserUpgradeText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.clear();
        settings["dataFormatVersion"] = "9";
        for (const auto& [name, value] : c.options) settings[name] = value;
        // Set in every case because the limit is shared with the server and the last case lowers
        // it to 0.
        connectionLimit = c.limit;
        auto client = harness->connect();
        PacketPtr reply = connect(*client, c.type, c.args);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->packetType, 'F');
        EXPECT_EQ(stringArg(reply.get(), 0), c.text);
        // Waiting for the close keeps a refused client from lingering into the next case.
        EXPECT_TRUE(harness->waitClosed(*client));
        // A refusal before the upper bound is looked at leaves it stored.
        if (c.options.count("maxClientVersion")) {
            EXPECT_EQ(settings.count("maxClientVersion"), 1u);
        }
    }
}

// Another user is connected and the data format is not the current one:
// the version bounds are still checked first, then the conversion rule
// comes before the connection limit.
TEST_F(ConnectTest, TheConversionRuleComesAfterTheVersionBoundsAndBeforeTheLimit) {
    // Kept connected to the end: it is the other user that the conversion rule needs, and it alone
    // fills the limit of one set later.
    auto first = connected();
    settings.erase("dataFormatVersion");
    settings["minClientVersion"] = "9.6";
    auto below = harness->connect();
    // 9.5 is below the bound of 9.6 and the conversion rule would refuse this client too, so the
    // text shows which check ran first.
    PacketPtr reply = connect(*below, 'C', ConnectArgs{"bob", "desk", 10, 7, "9.5", 0});
    ASSERT_TRUE(reply);
    EXPECT_EQ(stringArg(reply.get(), 0), ExcludedText);

    connectionLimit = 1;
    auto second = harness->connect();
    reply = connect(*second, 'C');
    ASSERT_TRUE(reply);
    EXPECT_EQ(stringArg(reply.get(), 0), "Connection refused: Database conversion in progress.");
}

}  // namespace
