// The real tolvad taking requests as the wire brings them: several requests
// in one segment, one request a byte at a time, a request split across the
// end of one receive, a bad packet right behind a good one, and fifty
// connections that each send their requests without waiting for replies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/PacketFormat.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"

namespace {

using systemtest::TolvadServer;
using testsupport::ServerClient;
using TolvadProtocol::PacketPtr;

std::unique_ptr<ServerClient> connected(const TolvadServer& server) {
    auto client = std::make_unique<ServerClient>();
    const char* failure = client->open(server.port);
    EXPECT_EQ(failure, nullptr) << failure;
    if (failure == nullptr) {
        EXPECT_EQ(client->connect(true), "");
    }
    return client;
}

// The wire bytes of the client's next `count` light requests ("F"/"E" on a
// path), numbered as the client numbers its sends. A request is served only
// when it acknowledges every reply before it, so each acknowledges the
// replies of the requests sent ahead of it too.
std::string pipelinedRequests(ServerClient& client, int count, const std::string& path = "/") {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        PacketPtr packet(TolvadProtocol::dbp_returnPacket('F', 'E', '0', '0', 0, 0, 2));
        TolvadProtocol::dbp_addStringArg(packet.get(), path.c_str());
        TolvadProtocol::dbp_addIntegerArg(packet.get(), 1);
        packet->seq = client.seq++;
        packet->ack = client.ack + i;
        packet->connId = client.connId;
        std::string wire(TolvadProtocol::dbp_estimateArgsSize(packet.get()) + TolvadProtocol::PacketHeaderRoom, '\0');
        wire.resize(TolvadProtocol::dbp_formatPacket(packet.get(), 0, &wire[0], wire.size()));
        bytes += wire;
    }
    return bytes;
}

void sendRaw(ServerClient& client, const std::string& bytes) {
    ASSERT_EQ(ipcSendString(client.ipc, static_cast<int>(bytes.size()), bytes.data()), nullptr);
}

// The next `count` replies answer "F"/"E" requests, numbered in order from
// the first reply number.
void expectExistsReplies(ServerClient& client, int count, int firstNumber) {
    for (int i = 0; i < count; ++i) {
        std::string why;
        PacketPtr reply = client.receive(&why);
        ASSERT_TRUE(reply) << "reply " << i << ": " << why;
        EXPECT_EQ(reply->replyClass, 'F');
        EXPECT_EQ(reply->replyType, 'E');
        ASSERT_EQ(reply->seq, firstNumber + i);
    }
}

class ServingRoad : public ::testing::Test {
protected:
    ServingRoad() {
        std::filesystem::create_directories(server.dataDir() + "/proj");
        server.startServing();
    }
    ~ServingRoad() override {
        auto tool = connected(server);
        EXPECT_EQ(tool->killServer(), "");
        EXPECT_EQ(server.wait().status, 0);
    }

    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
};

TEST_F(ServingRoad, RequestsInOneSegmentAndARequestInManyAreAnsweredInOrder) {
    auto client = connected(server);
    const int first = client->ack;
    sendRaw(*client, pipelinedRequests(*client, 8));
    expectExistsReplies(*client, 8, first);

    const std::string trickled = pipelinedRequests(*client, 1);
    for (char byte : trickled) {
        sendRaw(*client, std::string(1, byte));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    expectExistsReplies(*client, 1, first + 8);
}

// Far more than one receive takes, so that requests straddle the end of a
// receive: every one is answered, in order.
TEST_F(ServingRoad, ARequestSplitAcrossTheEndOfAReceiveIsAnswered) {
    auto client = connected(server);
    const int first = client->ack;
    const int count = 6000;
    const std::string segment = pipelinedRequests(*client, count, "/proj/a-path-of-some-length");
    ASSERT_GT(segment.size(), 3u * 64u * 1024u);
    std::thread sender([&] { sendRaw(*client, segment); });
    expectExistsReplies(*client, count, first);
    sender.join();
}

TEST_F(ServingRoad, ABadPacketBehindAGoodOneEndsTheConnectionAfterTheGoodReply) {
    auto client = connected(server);
    const int first = client->ack;
    const std::string bad = "P" + std::to_string(client->connId) + "," + std::to_string(client->seq + 1) + "," +
                            std::to_string(client->ack) + ",FE00,0,0,1\nX5\n";
    sendRaw(*client, pipelinedRequests(*client, 1) + bad);
    expectExistsReplies(*client, 1, first);
    EXPECT_TRUE(client->closedByServer());
    // The server goes on serving.
    auto other = connected(server);
    sendRaw(*other, pipelinedRequests(*other, 1));
    expectExistsReplies(*other, 1, other->ack);
}

TEST_F(ServingRoad, FiftyPipeliningConnectionsGetEveryReply) {
    std::vector<std::unique_ptr<ServerClient>> clients;
    for (int i = 0; i < 50; ++i) clients.push_back(connected(server));
    const int rounds = 4;
    const int perRound = 25;
    for (int round = 0; round < rounds; ++round) {
        std::vector<int> firsts;
        for (auto& client : clients) {
            firsts.push_back(client->ack);
            sendRaw(*client, pipelinedRequests(*client, perRound));
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            SCOPED_TRACE("connection " + std::to_string(i));
            expectExistsReplies(*clients[i], perRound, firsts[i]);
        }
    }
}

}  // namespace
