// The real tolvad taking requests as the wire brings them: several requests
// in one segment, one request a byte at a time, a request split across the
// end of one receive, a bad packet right behind a good one, and fifty
// connections that each send their requests without waiting for replies;
// clients that never read a long stream, before and after a reconnect, and
// a client trickling a long packet, while another client is served.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/PacketFormat.h"
#include "tests/support/ConnectedClient.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"

namespace {

using systemtest::connected;
using systemtest::TolvadServer;
using testsupport::ServerClient;
using TolvadProtocol::PacketPtr;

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

// The longest wait of `count` light requests, one after the other.
std::chrono::milliseconds slowestOf(ServerClient& client, int count) {
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int expected = client.ack;
        sendRaw(client, pipelinedRequests(client, 1));
        std::string why;
        PacketPtr reply = client.tryReceive(5000, &why);
        EXPECT_TRUE(reply) << why;
        if (!reply) return std::chrono::milliseconds(5000);
        EXPECT_EQ(reply->seq, expected);
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start));
    }
    return slowest;
}

// A small receive buffer, so that a client that does not read fills it soon.
void shrinkReceiveBuffer(ServerClient& client) {
    int size = 4096;
    ASSERT_EQ(::setsockopt(client.descriptor(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
}

// A client opens a continuous stream of a large file, reads part of it
// without acknowledging any block and stops reading, so that the server
// holds its replies and the socket stays full; then it reconnects, which
// resends every cached block, and again never reads.
// Another client is answered within a second all the while.
TEST_F(ServingRoad, ClientsThatNeverReadHoldNobodyUp) {
    std::string content(24u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 253);
    systemtest::writeFile(server.dataDir() + "/proj/large.dt", content);
    auto other = connected(server);

    auto victim = connected(server);
    // What the server holds before the stream, against which its growth is
    // measured (the sanitised build's own share varies from build to build).
    const long before = server.peakMemoryKiB();
    const int firstBlock = victim->ack;
    ASSERT_EQ(victim->sendRequest('F', 'S', 4, ServerClient::openArguments("/proj/large.dt", "rb", -1, 0)), nullptr);
    // It reads 16 MiB of blocks without acknowledging any, so that the
    // server holds them all for a resend, then stops reading.
    for (int block = 0; block < 2730; ++block) {
        std::string why;
        PacketPtr reply = victim->tryReceive(5000, &why);
        ASSERT_TRUE(reply) << why;
        ASSERT_EQ(ServerClient::expectSuccess(reply), "");
    }
    EXPECT_LT(slowestOf(*other, 20).count(), 1000);

    // The reconnect comes on a new connection from the same address.
    ServerClient again;
    ASSERT_EQ(again.open(server.port), nullptr);
    shrinkReceiveBuffer(again);
    const std::string user = "alice", host = "desk";
    ASSERT_EQ(again.sendRequest('A', 'R', 7, [&](TolvadProtocol::dbp_packet* p) {
        TolvadProtocol::dbp_addStringArg(p, user.c_str());
        TolvadProtocol::dbp_addStringArg(p, host.c_str());
        TolvadProtocol::dbp_addIntegerArg(p, 10);
        TolvadProtocol::dbp_addIntegerArg(p, 7);
        TolvadProtocol::dbp_addIntegerArg(p, victim->connId);
        TolvadProtocol::dbp_addIntegerArg(p, victim->seq);
        TolvadProtocol::dbp_addIntegerArg(p, firstBlock);
    }), nullptr);
    {
        std::string why;
        PacketPtr taken = again.tryReceive(3000, &why);
        ASSERT_TRUE(taken) << why;
        ASSERT_EQ(ServerClient::expectSuccess(taken), "");
    }
    victim->close();
    EXPECT_LT(slowestOf(*other, 20).count(), 1000);
    // The server holds far less than the file for the two of them.
    EXPECT_LT(server.peakMemoryKiB() - before, static_cast<long>(2 * content.size() / 1024));
}

// A packet of 30 MiB that comes a piece at a time never keeps the one
// thread from another client for long.
TEST_F(ServingRoad, ATricklingLongPacketDelaysNobody) {
    auto other = connected(server);
    auto sender = connected(server);
    const long before = server.peakMemoryKiB();
    const std::size_t length = 15u << 20;
    std::string header = "P" + std::to_string(sender->connId) + "," + std::to_string(sender->seq) + "," +
                         std::to_string(sender->ack) + ",FW00,0,0,3\nI1\nD" + std::to_string(length) + "\n";
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        sendRaw(*sender, header);
        const std::string piece(256u << 10, 'x');
        for (std::size_t sent = 0; sent < length && !done; sent += piece.size()) {
            sendRaw(*sender, piece.substr(0, std::min(piece.size(), length - sent)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sendRaw(*sender, "\nD" + std::to_string(length) + "\n");
        for (std::size_t sent = 0; sent < length && !done; sent += piece.size()) {
            sendRaw(*sender, piece.substr(0, std::min(piece.size(), length - sent)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_LT(slowestOf(*other, 40).count(), 500);
    done = true;
    trickle.join();
    // The packet's two arguments are held once at most.
    EXPECT_LT(server.peakMemoryKiB() - before, static_cast<long>(2 * 2 * length / 1024));
}

}  // namespace
