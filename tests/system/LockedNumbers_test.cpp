// The real tolvad handing out locked numbers to many clients while it is
// killed and started again: no number is ever told twice.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "database/Packet.h"
#include "tests/support/ClientDriver.h"
#include "tests/support/ConnectedClient.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"

namespace {

using systemtest::connected;
using systemtest::TolvadServer;
using testsupport::ClientActor;
using testsupport::ClientDriver;
using testsupport::ServerClient;
using TolvadProtocol::dbp_packet;
using TolvadProtocol::PacketPtr;

// Sends "L" for the counter with `step` and `value`.
const char* sendNumberRequest(ServerClient& client, int value, int step) {
    // The count of 8 covers the path, `value`, `step` and the five texts of the loop. A null
    // return means the request went out; the caller still has to receive the reply.
    return client.sendRequest('D', 'L', 8, [&](dbp_packet* packet) {
        TolvadProtocol::dbp_addStringArg(packet, "/proj/absno.");
        TolvadProtocol::dbp_addIntegerArg(packet, value);
        TolvadProtocol::dbp_addIntegerArg(packet, step);
        for (const char* text : {"Number", "", "Module", "Counter", "absno.dt"}) {
            TolvadProtocol::dbp_addStringArg(packet, text);
        }
    });
}

// Advances the counter by one, again and again, and keeps every number it
// was told.
class Advancer : public ClientActor {
public:
    explicit Advancer(std::vector<int>& told) : told(told) {}
    // Starts the chain: `onReply` sends the next request only once a number has come back, so a
    // client has at most one request waiting.
    bool start(ServerClient& client) override { return sendNumberRequest(client, 0, 1) == nullptr; }
    bool onReply(ServerClient& client, PacketPtr reply) override {
        // The wording matters: the test searches each failure for "a request" to tell a refusal
        // from a connection the kill broke.
        if (reply->packetClass != 'A' || reply->packetType != 'S') {
            failure = "a request failed: " + testsupport::stringArgument(reply.get(), 0);
            return false;
        }
        told.push_back(testsupport::integerArgument(reply.get(), 0));
        return sendNumberRequest(client, 0, 1) == nullptr;
    }

private:
    // Owned by the test and shared by the Advancers of every run, so it must outlive the drivers.
    std::vector<int>& told;
};

TEST(LockedNumbers, KilledWhileClientsAdvanceACounterNoNumberIsToldTwice) {
    constexpr int Clients = 8;
    constexpr int Runs = 4;
    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    std::filesystem::create_directories(server.dataDir() + "/proj");
    server.startServing();
    {
        auto setter = connected(server);
        ASSERT_EQ(sendNumberRequest(*setter, 1, -1), nullptr);
        PacketPtr reply = setter->receive();
        ASSERT_TRUE(reply && reply->packetType == 'S');
    }

    std::vector<int> told;
    // `told` is not cleared between runs, so a number handed out before a kill and again after the
    // restart shows up as a duplicate. The runs last 400, 550, 700 and 850 ms.
    for (int run = 0; run < Runs; ++run) {
        if (run > 0) server.startServing();
        ClientDriver driver;
        for (int i = 0; i < Clients; ++i) driver.add(connected(server), std::make_unique<Advancer>(told));
        driver.run(std::chrono::milliseconds(400 + 150 * run));
        server.kill(SIGKILL);
        EXPECT_TRUE(server.wait().signalled);
        for (std::size_t i = 0; i < driver.size(); ++i) {
            // A connection the kill broke is expected; a refused request is not.
            EXPECT_EQ(driver.actor(i).failure.find("a request"), std::string::npos) << driver.actor(i).failure;
        }
    }
    // A set drops repeats: 5, 6, 6 would give 2 against 3. The check after it wants more than 8 *
    // 4 = 32 numbers, so that runs which hand out hardly any cannot pass.
    const std::set<int> distinct(told.begin(), told.end());
    EXPECT_EQ(distinct.size(), told.size()) << "a number was told twice";
    EXPECT_GT(told.size(), static_cast<std::size_t>(Clients * Runs)) << "too few numbers before the kills";
    std::printf("[ numbers  ] %zu numbers told over %d kills, none twice\n", told.size(), Runs);
}

}  // namespace
