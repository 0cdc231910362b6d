// The loop over real TLS connections on loopback. The server's environments
// run in the test process with the loop; each client runs in a forked child
// with client environments of its own, since accepting a connection runs its
// whole handshake on the loop's thread. Key rings come from
// scripts/make-test-keyring.
#include "server/MainLoop.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/Packet.h"
#include "database/PacketFormat.h"
#include "database/PacketReader.h"
#include "database/PacketWire.h"
#include "general/IPC.h"
#include "general/SslEnvFactory.h"
#include "server/PacketDispatch.h"
#include "server/Sequencing.h"
#include "tests/server/LoopHarness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ForkedFunction.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TolvadProtocol;
using looptest::LoopHarness;
using SSL::SslConfiguration;
using SSL::SslEnvFactory;
using testsupport::TempDir;

constexpr int32_t ClientId = 61;

const std::string& keyRings() {
    static TempDir* const dir = [] {
        auto* made = new TempDir;
        const auto result = testsupport::runProgram(TOLVA_SOURCE_DIR "/scripts/make-test-keyring", {made->path()});
        if (!result.exited || result.status != 0) throw std::runtime_error("make-test-keyring failed: " + result.err);
        return made;
    }();
    return dir->path();
}

// Registers a configuration of the kind with the key ring and starts the
// process's environments from it.
void startEnvironments(bool server, const std::string& ring) {
    SslEnvFactory::reset();
    auto* configuration = new SslConfiguration(keyRings().c_str(), server ? "on" : nullptr,
                                               (keyRings() + "/" + ring).c_str(), nullptr, "5000", nullptr, false,
                                               false, nullptr, false, server, nullptr);
    SslEnvFactory::registerConfiguration(configuration);
    configuration->validConfiguration();
    SslEnvFactory::startEnvironments();
}

std::string wireBytes(char packetType, int32_t seq, int32_t ack) {
    PacketPtr packet(dbp_returnPacket('F', packetType, '0', '0', 0, 0, 0));
    packet->seq = seq;
    packet->ack = ack;
    packet->connId = ClientId;
    std::vector<char> buffer(dbp_estimateArgsSize(packet.get()) + PacketHeaderRoom);
    const std::size_t length = dbp_formatPacket(packet.get(), 0, buffer.data(), buffer.size());
    return std::string(buffer.data(), length);
}

// The child's part: connects, sends two requests with one TLS write (so in
// one record), then waits up to five seconds for replies without sending
// anything more. The reply types received, or the failure.
std::string sendTwoRequestsInOneRecord(unsigned short port) {
    startEnvironments(false, "client.kdb");
    IPC* out = nullptr;
    if (const char* failure = ipcClientSocketNative(SslEnvFactory::getInstance(), port, "localhost", &out)) {
        return std::string("connect: ") + failure;
    }
    std::unique_ptr<IPC> client(out);
    // The second acknowledges the reply to the first, which will have been
    // sent by the time it is read.
    const std::string bytes = wireBytes('E', 0, 0) + wireBytes('E', 1, 1);
    if (const char* failure = ipcSendString(client.get(), static_cast<int>(bytes.size()), bytes.c_str())) {
        return std::string("send: ") + failure;
    }
    client->setReceiveTimeout(1);
    PacketReader reader{ServerPacketLimits};
    std::string replies;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (replies.size() < 2 && std::chrono::steady_clock::now() < end) {
        dbp_packet* reply = nullptr;
        dbp_receivePacket(client.get(), &reply, reader);
        if (reply == nullptr) continue;
        replies += static_cast<char>(reply->replyType);
        dbp_destroyPacket(reply);
    }
    return replies;
}

// Whether the connection's endpoint still held input in its TLS layer when
// each request was served.
std::vector<int> heldWhenServed;

const char* answerNotingHeldInput(dbp_packet* request, Process* connection) {
    heldWhenServed.push_back(ipcHasBufferedInput(connection->stream));
    return serverReturnPacket(dbp_successPacket(request, 0), request->packetClass, request->packetType, nullptr,
                              nullptr, 0, connection);
}

class MainLoopOverTls : public ::testing::Test {
protected:
    MainLoopOverTls() {
        heldWhenServed.clear();
        startEnvironments(true, "server.kdb");
        harness = std::make_unique<LoopHarness>(looptest::quickTimings(), SslEnvFactory::getInstance());
        replacePacketHandler('F', answerNotingHeldInput);
    }
    ~MainLoopOverTls() override {
        harness.reset();
        SslEnvFactory::reset();
        SSL::SslTrzWrapper::reset();
    }

    std::unique_ptr<LoopHarness> harness;
};

TEST_F(MainLoopOverTls, BothRequestsOfOneRecordAreAnswered) {
    ::signal(SIGPIPE, SIG_IGN);
    testsupport::ForkedFunction client([port = harness->port()] { return sendTwoRequestsInOneRecord(port); });
    // Accepting runs the handshake; the connection then gets its id, as the
    // connect handler would give it, before the loop reads from it.
    ASSERT_TRUE(harness->runUntil([] { return procs.head != nullptr; }, 1000));
    procs.head->connId = ClientId;

    ASSERT_TRUE(harness->runUntil([&] { return client.finished(); }));
    EXPECT_EQ(client.result(), "EE");
    // The second request came in the first one's record: it waited in the
    // TLS layer, where a poll of the socket does not see it.
    EXPECT_EQ(heldWhenServed, (std::vector<int>{1, 0}));
}

}  // namespace
