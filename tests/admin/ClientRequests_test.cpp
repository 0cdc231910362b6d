// The client library's single requests: the version gates and reply checks
// against a scripted peer, and one round trip each that the real tolvad
// serves.
#include "admin/ClientRequests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "admin/ClientConnection.h"
#include "database/Packet.h"
#include "general/InternedStrings.h"
#include "tests/admin/ScriptedPeer.h"
#include "tests/support/TolvadProgram.h"

using namespace TolvadProtocol;
using peertest::I;
using peertest::PeerLink;
using peertest::RawPacket;
using peertest::S;

namespace {

using peertest::AnsweringPeer;

// The connection, its sequence numbers and the server's protocol version are globals of the client
// library, so TearDown disconnects and then zeroes them. A version left over from one server could
// open or close a version gate in the next test.
class ClientRequests : public ::testing::Test {
protected:
    void TearDown() override {
        TolvadProtocol::db_client_disconnect();
        client_sequenceNumber = server_sequenceNumber = 0;
        serverproto_major = serverproto_minor = 0;
    }
    static void connect(unsigned short port) {
        // The assertion needs a function that returns void, and on failure it leaves just this
        // helper; the calling test carries on.
        ASSERT_EQ(db_client_connect(port, "127.0.0.1", "admin", "desk", -1, nullptr), nullptr);
    }
};

TEST_F(ClientRequests, OldServersAreNotAskedWhatTheyCannotServe) {
    struct Case {
        const char* name;
        int major, minor;
        std::function<const char*()> call;
        bool sent;
    };
    char* value = nullptr;
    const auto getOption = [&] { return db_getServerOption("x", &value); };
    const auto setOption = [] { return db_setClientOption("x", true); };
    const auto lockRequest = [] { return db_send_lock_request("/item", "a", "b", 1, 2, "c", 3); };
    const auto broadcast = [] { return db_sendBroadcastMsg("hello"); };
    // The rows sit on either side of each gate: 4.3 for reading an option, 9.4 for the client
    // option, 9.3 for the lock request and 9.2 for the broadcast. The 5.0 row shows that the major
    // number is compared first, since its minor 0 alone would fall short of 3.
    const Case cases[] = {
        {"option read 4.2", 4, 2, getOption, false}, {"option read 4.3", 4, 3, getOption, true},
        {"option read 5.0", 5, 0, getOption, true},  {"client option 9.3", 9, 3, setOption, false},
        {"client option 9.4", 9, 4, setOption, true}, {"lock request 9.2", 9, 2, lockRequest, false},
        {"lock request 9.3", 9, 3, lockRequest, true}, {"broadcast 9.1", 9, 1, broadcast, false},
        {"broadcast 9.2", 9, 2, broadcast, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringPeer server(c.major, c.minor, {S("value")});
        connect(server.peer.port);
        const char* error = c.call();
        if (c.sent) {
            EXPECT_EQ(error, nullptr) << error;
            // The connect exchange is not in this list, so one entry means that the call under
            // test sent exactly one packet.
            EXPECT_EQ(server.requests().size(), 1u);
        } else {
            // The refusal comes from the client itself: the list stays empty because the version
            // learnt at the connect was enough to decide.
            EXPECT_STREQ(error, "request is not supported by this database server");
            EXPECT_TRUE(server.requests().empty());
        }
        // Called by hand so that the client disconnects while this row's server still exists, and
        // the next row connects from a clean state. The framework calls it once more after the
        // loop.
        TearDown();
    }
}

TEST_F(ClientRequests, AnOptionReplyWithTwoStringsIsAProtocolError) {
    AnsweringPeer server(10, 7, {S("one"), S("two")});
    connect(server.peer.port);
    char* value = nullptr;
    EXPECT_STREQ(db_getServerOption("name", &value), "database protocol error");
    // The pointer must stay null when the reply is refused, so the caller does not pick up the
    // first of the two strings.
    EXPECT_EQ(value, nullptr);
}

TEST_F(ClientRequests, TheFullAuthorisationProbesWithAPasswordNobodyHas) {
    AnsweringPeer server(10, 7);
    connect(server.peer.port);
    EXPECT_EQ(mrv_fullauth(""), nullptr);
    EXPECT_STREQ(mrv_fullauth("secret"), "Incorrect password");
    EXPECT_STREQ(mrv_fullauth("QIMBA"), "Incorrect password");
    std::vector<std::string> passwords;
    for (const RawPacket& p : server.requests()) passwords.push_back(p.args.at(0));
    // Arguments keep their leading type letter, hence the 'S' before each password. This server
    // accepts whatever it is sent, so "secret" succeeds, but the probe "QIMBA" succeeds too, and
    // the result is "Incorrect password". When the caller's own password is "QIMBA" it would prove
    // nothing as a probe, so "UQY" is sent instead.
    EXPECT_EQ(passwords, (std::vector<std::string>{"S", "SQIMBA", "Ssecret", "SQIMBA", "SQIMBA", "SUQY"}));
}

TEST_F(ClientRequests, NotificationSettingsSetOnlyTheFlagsTheServerSays) {
    // The two numbers are states, for `ern` and then for `dcn`. State 0 leaves `ern` off, while
    // state 2 turns `dcn` on without setting `working`. The strings follow as uri and then
    // channel.
    AnsweringPeer server(10, 7, {I(0), I(2), S("tcp://broker"), S("changes")});
    connect(server.peer.port);
    bool ern = false, dcn = false, working = false;
    std::string uri, channel;
    ASSERT_EQ(db_getNotificationSettings(&ern, &dcn, &working, uri, channel), nullptr);
    EXPECT_FALSE(ern);
    EXPECT_TRUE(dcn);
    EXPECT_FALSE(working);  // state 2: the producer failed
    EXPECT_EQ(uri, "tcp://broker");
    EXPECT_EQ(channel, "changes");
}

TEST_F(ClientRequests, TolvadServesTheRequests) {
    systemtest::TolvadServer server(TOLVA_BINARY_DIR "/tolvad");
    server.startServing();
    connect(server.port);
    EXPECT_EQ(mrv_auth(nullptr), nullptr);
    char* value = nullptr;
    ASSERT_EQ(db_getServerOption("dataFormatVersion", &value), nullptr);
    EXPECT_STREQ(value, "9");
    // The server's own failure text is returned to the caller as it stands.
    EXPECT_STREQ(db_getServerOption("noSuchOption", &value), "No such option");
    EXPECT_EQ(db_setClientOption("clientFlag", true), nullptr);
    bool ern = false, dcn = false, working = false;
    std::string uri, channel;
    EXPECT_EQ(db_getNotificationSettings(&ern, &dcn, &working, uri, channel), nullptr);
    EXPECT_EQ(db_sendBroadcastMsg("maintenance at noon"), nullptr);
    // A free item: the server tells at once, then answers the request.
    std::filesystem::create_directories(server.dataDir() + "/proj/mod");
    EXPECT_EQ(db_send_lock_request("/proj/mod/treedatalock.dt", "admin", "mod", 0, 5, "", 1), nullptr);
    // Asking again after the lock request shows that the link is still in step: the packet the
    // server sent unasked was not taken for the answer to this request.
    ASSERT_EQ(db_getServerOption("dataFormatVersion", &value), nullptr);
    EXPECT_STREQ(value, "9");
    EXPECT_EQ(db_serverLogin("alice", "any password"), nullptr);
    // No administrator password is set: any password is accepted, so the
    // probe finds the caller's password cannot be checked.
    EXPECT_EQ(mrv_fullauth(""), nullptr);
    EXPECT_STREQ(mrv_fullauth("guess"), "Incorrect password");
}

}  // namespace
