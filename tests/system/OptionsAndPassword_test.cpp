// The real tolvad keeps what its option and password requests change across
// a restart, and a kill amid option changes leaves a settings file that
// loads whole.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"

namespace {

using systemtest::TolvadServer;
using testsupport::ServerClient;
using TolvadProtocol::dbp_packet;
using TolvadProtocol::PacketPtr;

// A client connected over plain TCP.
std::unique_ptr<ServerClient> connected(const TolvadServer& server, const char* user = "alice") {
    // The checks are EXPECT and not ASSERT because GoogleTest's ASSERT macros return without a
    // value, which a function returning a client cannot do.
    auto client = std::make_unique<ServerClient>();
    EXPECT_EQ(client->open(server.port), nullptr);
    EXPECT_EQ(client->connect(false, user, "desk"), "");
    return client;
}

// Waits for the reply and gives an empty string on success, otherwise the failure text, so callers
// compare with "".
std::string setOption(ServerClient& client, const std::string& name, const std::string& value) {
    return ServerClient::expectSuccess(client.call('A', 'E', 2, [&](dbp_packet* p) {
        TolvadProtocol::dbp_addStringArg(p, name.c_str());
        TolvadProtocol::dbp_addStringArg(p, value.c_str());
    }));
}

// The option's value, or the failure text.
std::string getOption(ServerClient& client, const std::string& name) {
    // The reply's kind is not checked: its first string is returned either way, so a refusal shows
    // up as a mismatch in the caller's comparison.
    PacketPtr reply = client.call('A', 'G', 1, [&](dbp_packet* p) { TolvadProtocol::dbp_addStringArg(p, name.c_str()); });
    return testsupport::stringArgument(reply.get(), 0);
}

TEST(TolvadOptions, AnOptionSetIsReadAfterARestart) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    server.startServing();
    // Newline, tab, angle brackets and backslash are characters a text settings file could mangle;
    // the value must come back byte for byte.
    const std::string value = "line\nfeed\ttab <angle> back\\slash";
    {
        auto client = connected(server);
        EXPECT_EQ(setOption(*client, "clientSetting", value), "");
        EXPECT_EQ(client->killServer(), "");  // no password: a loopback tool stops it
    }
    // An ASSERT, since the restart below proves nothing unless the first process has ended
    // normally and left its settings behind.
    ASSERT_EQ(server.wait().status, 0);

    server.startServing();
    auto client = connected(server);
    EXPECT_EQ(getOption(*client, "clientSetting"), value);
    EXPECT_EQ(getOption(*client, "dataFormatVersion"), "9");
    EXPECT_EQ(client->killServer(), "");
    EXPECT_EQ(server.wait().status, 0);
}

TEST(TolvadOptions, ANewAdministratorPasswordAloneAuthorisesAfterARestart) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    server.startServing();
    {
        auto tool = connected(server, "admin");
        // With no password set, an arbitrary text is accepted here; the same text must be refused
        // after the restart.
        EXPECT_EQ(tool->authorize("anything"), "") << "no password yet, a loopback tool";
        EXPECT_EQ(ServerClient::expectSuccess(tool->call(
                      'M', 'P', 1, [](dbp_packet* p) { TolvadProtocol::dbp_addStringArg(p, "n3w secret"); })),
                  "");
        EXPECT_EQ(tool->killServer(), "") << "still authorised";
    }
    ASSERT_EQ(server.wait().status, 0);
    EXPECT_EQ(server.logText().find("n3w secret"), std::string::npos) << "the password is never logged";

    server.startServing();
    auto wrong = connected(server, "admin");
    EXPECT_EQ(wrong->authorize("anything"), "Invalid password");
    // Sent without waiting for success, because the expected outcome is silence: no reply within
    // 500 ms. The next connection then shows that the server still runs.
    wrong->sendRequest('M', 'K');
    EXPECT_EQ(wrong->tryReceive(500), nullptr) << "an unauthorised tool cannot stop the server";
    auto tool = connected(server, "admin");
    EXPECT_EQ(tool->authorize("n3w secret"), "");
    EXPECT_EQ(tool->killServer(), "");
    EXPECT_EQ(server.wait().status, 0);
}

TEST(TolvadOptions, AKillAmidOptionChangesLeavesASettingsFileThatLoadsWhole) {
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    server.startServing();
    std::vector<std::unique_ptr<ServerClient>> clients;
    for (int i = 0; i < 10; ++i) clients.push_back(connected(server));

    // Rounds of changes from every client; the last round is still in
    // flight when the server is killed.
    const std::string padding(4000, 'p');
    // Each client changes its own option, "option0" to "option9", and all ten send before any
    // reply is read, so the server has several changes at hand at once.
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const std::string name = "option" + std::to_string(i);
            const std::string value = "round " + std::to_string(round) + padding;
            clients[i]->sendRequest('A', 'E', 2, [&](dbp_packet* p) {
                TolvadProtocol::dbp_addStringArg(p, name.c_str());
                TolvadProtocol::dbp_addStringArg(p, value.c_str());
            });
        }
        // Leaves before the replies are read, so the kill can fall before, between or after the
        // ten last changes.
        if (round == 19) break;
        for (auto& client : clients) ASSERT_EQ(ServerClient::expectSuccess(client->receive()), "");
    }
    server.kill(SIGKILL);
    server.wait();
    clients.clear();

    // Read straight from the data directory before the restart, so the check sees what the kill
    // left and not something the new process wrote.
    const auto stored = systemtest::readServerOptions(server.dataDir());
    EXPECT_EQ(stored.at("dataFormatVersion"), "9");
    for (std::size_t i = 0; i < 10; ++i) {
        const std::string value = stored.at("option" + std::to_string(i));
        // Either of the last two rounds may have been stored, so only the end is compared: "round
        // 18" takes 8 characters, and the 4000 after them must all be padding. A value shorter
        // than the padding makes `substr` throw, which fails the test too.
        EXPECT_EQ(value.substr(value.size() - padding.size()), padding) << "each value whole";
    }

    server.startServing();
    auto first = connected(server);
    auto second = connected(server, "bob") ;  // refused if the data format were lost
    EXPECT_EQ(getOption(*second, "dataFormatVersion"), "9");
    EXPECT_EQ(first->killServer(), "");
    EXPECT_EQ(server.wait().status, 0);
}

}  // namespace
