// The management requests Authorize and KillServer, served by the real loop
// over loopback connections.
#include "server/ManagementPackets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/DataDirectory.h"
#include "database/Packet.h"
#include "database/ServerOptions.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "server/AdminPassword.h"
#include "server/ProcessTable.h"
#include "tests/server/LoopHarness.h"
#include "tests/server/LoopOverDataDirectory.h"
#include "tests/support/TempDir.h"

namespace {

using namespace looptest;
using testsupport::TempDir;

std::string textOf(const dbp_packet* packet) {
    char* text = nullptr;
    if (!dbp_getStringArgCopy(packet, 0, &text)) return "<none>";
    InternedString held(text);
    return text;
}

class ManagementTest : public LoopOverDataDirectory {
protected:
    // The loop ends before the values it used are reset.
    void TearDown() override {
        harness.reset();
        resetAdministratorPassword();
    }

    // A management tool that has connected.
    std::unique_ptr<LoopClient> tool() {
        auto client = harness->connect();
        client->sendRequest('A', 'A', 4, [](dbp_packet* p) {
            dbp_addStringArg(p, "admin");
            dbp_addStringArg(p, "console");
            dbp_addIntegerArg(p, 10);
            dbp_addIntegerArg(p, 7);
        });
        PacketPtr reply = harness->receive(*client);
        EXPECT_TRUE(reply && reply->packetType == 'S');
        int id = -1;
        if (reply) dbp_getIntegerArg(reply.get(), 0, &id);
        client->connId = id;
        return client;
    }

    PacketPtr authorize(LoopClient& client, const char* password) {
        client.sendRequest('M', 'A', 1, [&](dbp_packet* p) { dbp_addStringArg(p, password); });
        return harness->receive(client);
    }

    // Sends "K" and turns the loop a while; the reply, or null.
    PacketPtr kill(LoopClient& client) {
        client.sendRequest('M', 'K');
        return harness->receive(client, 300);
    }
};

TEST_F(ManagementTest, WithoutAPasswordAnyTextAuthorisesAndALocalToolStopsTheServer) {
    auto client = tool();
    PacketPtr reply = authorize(*client, "anything");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(reply->replyClass, 'M');
    EXPECT_EQ(harness->connectionOf(*client)->adminState, 1);

    reply = kill(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(reply->replyType, 'K');
    EXPECT_EQ(shutdownserver, 1);
    EXPECT_TRUE(harness->waitClosed(*client));
}

TEST_F(ManagementTest, WithoutAPasswordARemotePeerCannotStopTheServer) {
    auto client = tool();
    harness->connectionOf(*client)->stream->peerName.reset(Str_Save_Ex(nullptr, "10.1.2.3"));
    EXPECT_EQ(kill(*client), nullptr);
    EXPECT_EQ(shutdownserver, 0);
    EXPECT_NE(TempDir::read(dir.file("server.log")).find("KillServer refused"), std::string::npos);
    // The connection goes on, and cannot authorise either.
    PacketPtr reply = authorize(*client, "x");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(textOf(reply.get()),
              "No administrator password is set: management is accepted only from the server's own machine");
    EXPECT_EQ(harness->connectionOf(*client)->adminState, 2);
}

TEST_F(ManagementTest, WithAPasswordOnlyAnAuthorisedToolStopsTheServer) {
    ASSERT_EQ(setAdministratorPassword("s3cret"), nullptr);
    auto client = tool();
    EXPECT_EQ(kill(*client), nullptr);  // never tried: no answer at all
    EXPECT_EQ(shutdownserver, 0);

    PacketPtr reply = authorize(*client, "wrong");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(textOf(reply.get()), "Invalid password");
    EXPECT_EQ(harness->connectionOf(*client)->adminState, 2);
    EXPECT_EQ(kill(*client), nullptr);
    EXPECT_EQ(shutdownserver, 0);

    reply = authorize(*client, "s3cret");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    reply = kill(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(shutdownserver, 1);
}

TEST_F(ManagementTest, AReconnectTakesNoAdministratorRightsOver) {
    ASSERT_EQ(setAdministratorPassword("s3cret"), nullptr);
    auto first = tool();
    PacketPtr reply = authorize(*first, "s3cret");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->packetType, 'S');
    const int32_t id = first->connId;
    first->close();
    ASSERT_TRUE(harness->runUntil([&] {
        const Process* old = db_proc_from_procid(id);
        return old != nullptr && old->state == PROC_WAIT_RECONNECT;
    }));

    // Sends the reconnect naming the broken connection; the answer.
    const auto reconnect = [&](LoopClient& client) {
        client.sendRequest('A', 'R', 7, [&](dbp_packet* p) {
            dbp_addStringArg(p, "admin");
            dbp_addStringArg(p, "console");
            dbp_addIntegerArg(p, 10);
            dbp_addIntegerArg(p, 7);
            dbp_addIntegerArg(p, id);
            dbp_addIntegerArg(p, first->seq);
            dbp_addIntegerArg(p, first->ack);
        });
        return harness->receive(client);
    };

    // Another address may not take the connection over, whatever it names.
    auto elsewhere = harness->connect("127.0.0.2");
    reply = reconnect(*elsewhere);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(textOf(reply.get()), "Attempt to reconnect failed: Connection timed out.");
    EXPECT_TRUE(harness->waitClosed(*elsewhere));
    EXPECT_EQ(db_proc_from_procid(id)->state, PROC_WAIT_RECONNECT);

    // The same address takes it over, but not its rights.
    auto again = harness->connect();
    reply = reconnect(*again);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->packetType, 'S');
    again->connId = id;
    again->seq = first->seq;
    again->ack = first->ack;
    EXPECT_EQ(kill(*again), nullptr);
    EXPECT_EQ(shutdownserver, 0);
    reply = authorize(*again, "s3cret");
    ASSERT_TRUE(reply) << "the server keeps serving the connection";
    EXPECT_EQ(reply->packetType, 'S');
    reply = kill(*again);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_EQ(shutdownserver, 1);
}

TEST_F(ManagementTest, APendingLegacyResetRefusesAuthorisationAndTheStop) {
    dbpasswdvalid = true;
    dbresetpsswd = true;
    auto client = tool();
    PacketPtr reply = authorize(*client, "anything");
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(reply.get()), "Legacy-encryption password needs reset");
    reply = kill(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'F');
    EXPECT_EQ(textOf(reply.get()), "Legacy-encryption password needs reset");
    EXPECT_EQ(shutdownserver, 0);
}

TEST_F(ManagementTest, BadRequestsCloseTheConnection) {
    auto withArgument = tool();
    withArgument->sendRequest('M', 'K', 1, [](dbp_packet* p) { dbp_addIntegerArg(p, 1); });
    EXPECT_TRUE(harness->waitClosed(*withArgument));
    EXPECT_EQ(withArgument->tryReceive(), nullptr);
    EXPECT_EQ(shutdownserver, 0);

    auto noPassword = tool();
    noPassword->sendRequest('M', 'A');
    PacketPtr reply = harness->receive(*noPassword);
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(reply.get()), "protocol argument error");
    EXPECT_TRUE(harness->waitClosed(*noPassword));

    auto unknown = tool();
    unknown->sendRequest('M', 'Z');
    EXPECT_TRUE(harness->waitClosed(*unknown));
}

}  // namespace
