// The client's connection against the real tolvad: plain, with a stored
// "challengeResponse" and secure, each serving "M"/"A" after the connect;
// the TLS failures, each with its text; and a relay that cuts the link
// before and after it forwards a request, after which the request has had
// one effect, the client has its own reply and has authorised again.
#include "admin/ClientConnection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "database/Packet.h"
#include "general/SslEnvFactory.h"
#include "tests/admin/ScriptedPeer.h"
#include "tests/support/TolvadProgram.h"
#include "tests/system/KeyRings.h"

using namespace TolvadProtocol;
using systemtest::TolvadServer;

namespace {

const char* const Tolvad = TOLVA_BINARY_DIR "/tolvad";

// A request with string arguments; its reply or failure.
std::string request(char packetClass, char packetType, const std::vector<std::string>& texts = {},
                    PacketPtr* reply = nullptr) {
    dbp_packet* packet = dbp_returnPacket(packetClass, packetType, '0', '0', 0, 0, texts.size());
    for (const std::string& text : texts) dbp_addStringArg(packet, text.c_str());
    const char* error = db_client_sendAndReceivePacket(&packet);
    PacketPtr held(packet);
    if (reply) *reply = std::move(held);
    return error ? error : "";
}

// "M"/"A" with no administrator password set: the server authorises.
std::string authorise() {
    PacketPtr reply;
    const std::string error = request('M', 'A', {"any password"}, &reply);
    if (!error.empty()) return error;
    return reply->packetType == 'S' && reply->replyClass == 'M' ? "" : "not authorised";
}

int hookRuns = 0;
const char* authoriseAgain() {
    ++hookRuns;
    static std::string failure;
    failure = authorise();
    return failure.empty() ? nullptr : failure.c_str();
}

// Starts the server, demanding the challenge through its stored option
// when `challenge` is set.
void serve(TolvadServer& server, bool challenge) {
    if (challenge)
        systemtest::writeSettingsText(server.dataDir(), {{"dataFormatVersion", "9"}, {"challengeResponse", "True"}});
    server.startServing();
}

class ClientAgainstTolvad : public ::testing::Test {
protected:
    void TearDown() override {
        TolvadProtocol::db_client_disconnect();
        db_client_setReconnectHook(nullptr);
        client_sequenceNumber = server_sequenceNumber = 0;
        clientTlsSettings = ClientTlsSettings();
        SSL::SslEnvFactory::reset();
        hookRuns = 0;
    }

    static const char* connect(unsigned short port, const char* host = "127.0.0.1") {
        return db_client_connect(port, host, "admin", "desk", -1, nullptr);
    }
};

TEST_F(ClientAgainstTolvad, PlainAndWithAStoredChallengeTheConnectIsServed) {
    for (const bool challenge : {false, true}) {
        SCOPED_TRACE(challenge ? "challengeResponse" : "plain");
        TolvadServer server(Tolvad);
        serve(server, challenge);
        ASSERT_EQ(connect(server.port), nullptr);
        EXPECT_EQ(serverproto_major, 10);
        EXPECT_EQ(authorise(), "");
        EXPECT_EQ(TolvadProtocol::db_client_disconnect(), 0);
        EXPECT_FALSE(db_client_connected());
    }
}

TEST_F(ClientAgainstTolvad, SecureTheConnectIsServedOverTls) {
    TolvadServer server(Tolvad);
    server.startServing(systemtest::secureServerArguments());
    clientTlsSettings.keyRing = systemtest::keyRings().file("client.kdb");
    ASSERT_EQ(connect(server.port, "localhost"), nullptr);
    EXPECT_TRUE(SSL::SslEnvFactory::isInitialised());
    EXPECT_EQ(authorise(), "");
}

TEST_F(ClientAgainstTolvad, TlsFailuresEndTheConnectWithTheirText) {
    struct Case {
        const char* name;
        const char* serverRing;
        const char* clientRing;
        const char* host;
        const char* text;  // in the failure text
    };
    const Case cases[] = {
        {"a host the certificate does not name", "server.kdb", "client.kdb", "127.0.0.1", "CN discrepancy"},
        {"an untrusted server", "untrusted.kdb", "client.kdb", "localhost", "not trusted"},
        {"an expired server certificate", "expired.kdb", "client.kdb", "localhost", "has expired"},
        {"no key of our own", "server.kdb", "nocert.kdb", "localhost", "user certificate could not be found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TolvadServer server(Tolvad);
        server.startServing({"-secure", "on", "-keyDB", systemtest::keyRings().file(c.serverRing)});
        clientTlsSettings.keyRing = systemtest::keyRings().file(c.clientRing);
        const char* error = connect(server.port, c.host);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error).find(c.text), std::string::npos) << error;
        EXPECT_FALSE(db_client_connected());
        SSL::SslEnvFactory::reset();
    }
}

// A rename runs once whatever the link does: run twice, the second would
// fail for want of its source.
TEST_F(ClientAgainstTolvad, ACutLinkIsTakenOverAndTheRequestHasOneEffect) {
    for (const bool challenge : {false, true}) {
        SCOPED_TRACE(challenge ? "challengeResponse" : "plain");
        TolvadServer server(Tolvad);
        serve(server, challenge);
        peertest::Relay relay(server.port);
        systemtest::writeFile(server.dataDir() + "/one", "moved");
        db_client_setReconnectHook(authoriseAgain);
        hookRuns = 0;
        ASSERT_EQ(connect(relay.port), nullptr);
        ASSERT_EQ(authorise(), "");

        relay.cutNext(peertest::Relay::Cut::BeforeForwarding);
        EXPECT_EQ(request('F', 'N', {"/one", "/two"}), "");
        EXPECT_EQ(relay.cuts(), 1);
        EXPECT_EQ(hookRuns, 1);

        relay.cutNext(peertest::Relay::Cut::AfterForwarding);
        EXPECT_EQ(request('F', 'N', {"/two", "/three"}), "");
        EXPECT_EQ(relay.cuts(), 2);
        EXPECT_EQ(hookRuns, 2);
        EXPECT_EQ(relay.links(), 3);

        EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/one"));
        EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/two"));
        EXPECT_EQ(systemtest::readFile(server.dataDir() + "/three"), "moved");
        // The link goes on as before.
        EXPECT_EQ(authorise(), "");
        TolvadProtocol::db_client_disconnect();
        client_sequenceNumber = server_sequenceNumber = 0;
    }
}

}  // namespace
