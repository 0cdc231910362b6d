// Messages, notification settings, web-access sessions and directory-server
// requests of class "A", over the real loop.
#include "server/AdminRequests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/Packet.h"
#include "database/QebSessionsRegistry.h"
#include "database/ServerOptions.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "security/DataChangeNotifications.h"
#include "tests/server/LoopHarness.h"
#include "tests/server/LoopOverDataDirectory.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TempDir.h"

namespace {

using namespace looptest;
using testsupport::integerArgument;
using testsupport::stringArgument;
using testsupport::TempDir;

// Drives 'A' class requests through the running server loop and checks the replies, the closing of
// connections and what is left in the session registry and the log. A test opens its clients with
// client(), which connects, reads the connection id and switches messages on. It then sends
// requests and reads the replies with harness->receive(). Replies and messages share one stream
// per connection, so each packet has to be read in turn, or a later check would see the wrong one.
// Notifications and web-access sessions live in process-wide state, which the destructor clears
// for the next test.
class AdminRequests : public LoopOverDataDirectory {
protected:
    ~AdminRequests() override {
        // The harness goes first, so that the loop is gone before the state its requests use is
        // cleared.
        harness.reset();
        DataChangeNotifications::resetForTests();
        QebSessionsRegistry::getRegistry().clear();
    }

    // A connected client of that protocol that wants messages.
    std::unique_ptr<LoopClient> client(const char* user, const char* host, int minor = 7) {
        auto c = harness->connect();
        c->sendRequest('A', 'C', 5, [&](dbp_packet* p) {
            dbp_addStringArg(p, user);
            dbp_addStringArg(p, host);
            dbp_addIntegerArg(p, 10);
            // The protocol minor is the only connect argument besides user and host that a test
            // varies; the answer to the notification request depends on it.
            dbp_addIntegerArg(p, minor);
            dbp_addStringArg(p, "9.7.2.7");
        });
        PacketPtr reply = harness->receive(*c);
        EXPECT_TRUE(reply && reply->packetType == 'S');
        // Argument 0 is the connection id, which unicast() needs as recipient. The null check
        // matters because a failed EXPECT does not stop the helper, and ASSERT cannot be used in a
        // function that returns a value.
        if (reply) dbp_getIntegerArg(reply.get(), 0, &c->connId);
        c->sendRequest('A', 'Y', 2, [](dbp_packet* p) {
            dbp_addStringArg(p, "ReceiveBroadcastMessages");
            dbp_addStringArg(p, "True");
        });
        // This reply is read here so that the first packet a test receives answers its own
        // request.
        reply = harness->receive(*c);
        EXPECT_TRUE(reply && reply->packetType == 'S');
        return c;
    }

    // Only sends: the caller reads the reply from the sender and the message from the recipient.
    // The sender argument is just the client's claim, which the delivered header must not repeat.
    void unicast(LoopClient& from, const std::string& message, const char* sender, int recipient) {
        from.sendRequest('A', 'U', 3, [&](dbp_packet* p) {
            dbp_addStringArg(p, message.c_str());
            dbp_addStringArg(p, sender);
            dbp_addIntegerArg(p, recipient);
        });
    }
    void broadcast(LoopClient& from, const char* header, const std::string& message) {
        from.sendRequest('A', 'B', 2, [&](dbp_packet* p) {
            dbp_addStringArg(p, header);
            dbp_addStringArg(p, message.c_str());
        });
    }
    // The first argument is the web-access server's name and the rest are its session ids, so
    // {"web1"} alone sends an empty list.
    PacketPtr sessions(LoopClient& from, const std::vector<std::string>& arguments) {
        from.sendRequest('A', 'T', static_cast<unsigned>(arguments.size()), [&](dbp_packet* p) {
            for (const std::string& a : arguments) dbp_addStringArg(p, a.c_str());
        });
        return harness->receive(from);
    }
};

TEST_F(AdminRequests, MessagesNameTheSendingConnectionsOwnUserAndHost) {
    auto alice = client("alice", "desk");
    auto bob = client("bob", "lab");
    auto carol = client("carol", "home");

    unicast(*alice, "hello", "mallory", bob->connId);
    PacketPtr reply = harness->receive(*alice);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    PacketPtr message = harness->receive(*bob);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->packetType, 'O');
    EXPECT_EQ(stringArgument(message.get(), 0), "Message from alice@desk:") << "not the sender name the client gave";
    EXPECT_EQ(stringArgument(message.get(), 1), "hello");
    EXPECT_EQ(integerArgument(message.get(), 2), alice->connId);

    broadcast(*alice, "Message from root@server:", "to all");
    // Had the broadcast come back to alice as well, it would turn up here or at her next receive,
    // and both expect an 'S' packet.
    reply = harness->receive(*alice);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S') << "the reply, and no message, reaches the sender";
    EXPECT_EQ(reply->replyType, 'B');
    for (LoopClient* recipient : {bob.get(), carol.get()}) {
        message = harness->receive(*recipient);
        ASSERT_TRUE(message);
        EXPECT_EQ(stringArgument(message.get(), 0), "Message from alice@desk:");
        EXPECT_EQ(stringArgument(message.get(), 1), "to all");
    }

    unicast(*alice, "nobody there", "alice", 12345);
    reply = harness->receive(*alice);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S') << "an id no connection has is no error";

    // One character over the bound of 65536. Both refusals leave the connection open, since alice
    // goes on to send a message of exactly 65536.
    const std::string tooLong(65537, 'm');
    unicast(*alice, tooLong, "alice", bob->connId);
    EXPECT_EQ(stringArgument(harness->receive(*alice).get(), 0), "Message too long");
    broadcast(*alice, "h", tooLong);
    EXPECT_EQ(stringArgument(harness->receive(*alice).get(), 0), "Message too long");
    unicast(*alice, std::string(65536, 'm'), "alice", bob->connId);
    EXPECT_EQ(harness->receive(*alice)->packetType, 'S') << "at the bound";
    // Bob's next packet is the one at the bound, which also shows that neither refused message was
    // delivered to him.
    EXPECT_EQ(stringArgument(harness->receive(*bob).get(), 1).size(), 65536u);

    // Argument errors close without an answer.
    for (char type : {'B', 'U', 'g', 'v'}) {
        auto bad = client("dave", "lab");
        bad->sendRequest('A', type, 1, [](dbp_packet* p) { dbp_addIntegerArg(p, 1); });
        EXPECT_TRUE(harness->waitClosed(*bad)) << type;
        EXPECT_EQ(bad->tryReceive(), nullptr) << type;
    }
}

TEST_F(AdminRequests, NotificationStateByClientProtocol) {
    auto current = client("alice", "desk", 7);
    auto old = client("bob", "lab", 4);
    current->sendRequest('A', 'N');
    PacketPtr reply = harness->receive(*current);
    ASSERT_TRUE(reply);
    EXPECT_EQ(integerArgument(reply.get(), 1), 0) << "no producer";
    EXPECT_EQ(stringArgument(reply.get(), 2), "");

    DataChangeNotifications::createDcnProducer("tcp://127.0.0.1:1", "changes");  // stays failed
    DataChangeNotifications::enableErns();
    for (auto* c : {current.get(), old.get()}) {
        c->sendRequest('A', 'N');
        reply = harness->receive(*c);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->argCount, 4u);
        EXPECT_EQ(integerArgument(reply.get(), 0), 1);
        // With both kinds of notification set up, the client of minor 7 is told 2 and the one of
        // minor 4 is told 1; the address and topic are the same for both.
        EXPECT_EQ(integerArgument(reply.get(), 1), c == current.get() ? 2 : 1);
        EXPECT_EQ(stringArgument(reply.get(), 2), "tcp://127.0.0.1:1");
        EXPECT_EQ(stringArgument(reply.get(), 3), "changes");
    }

    // Unlike the types that close silently, a surplus argument here is answered with an error
    // before the connection closes.
    current->sendRequest('A', 'N', 1, [](dbp_packet* p) { dbp_addIntegerArg(p, 1); });
    EXPECT_EQ(stringArgument(harness->receive(*current).get(), 0), "protocol argument error");
    EXPECT_TRUE(harness->waitClosed(*current));
}

TEST_F(AdminRequests, SessionIdsAreRegisteredButNeverLogged) {
    // Logging starts before the first connection, so the search for session ids below covers the
    // whole exchange.
    Debug::Logger::getLogger().start(dir.file("server.log").c_str(), 30);  // the verbose packet trace
    QebSessionsRegistry& registry = QebSessionsRegistry::getRegistry();
    auto web = client("web", "tomcat");

    // Of the four ids, the one with a line break and the one of 1001 characters are left out,
    // while the other two are registered and the request still succeeds.
    PacketPtr reply = sessions(*web, {"web1", "secret-session-one", "secret-session-two", "bad\nsecret-session",
                                      std::string(1001, 's')});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("secret-session-one", "web1"));
    EXPECT_TRUE(registry.sessionIsRegisteredForInstance("secret-session-two", "web1"));
    EXPECT_FALSE(registry.sessionIsRegistered("bad\nsecret-session"));

    // A request replaces the server's whole list, so a name without ids removes those registered
    // before.
    reply = sessions(*web, {"web1"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packetType, 'S');
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("secret-session-one", "web1")) << "the list is emptied";

    const std::string log = TempDir::read(dir.file("server.log"));
    EXPECT_EQ(log.find("secret-session"), std::string::npos) << "no session id in the trace or the log";
    // Finding this line also proves that the log was written, without which the search above would
    // pass on an empty file.
    EXPECT_NE(log.find("web-access server web1: 2 session ids out of bounds left out"), std::string::npos);

    // Bad server names and non-string ids end the connection.
    for (const std::string& name : {std::string(), std::string("a\nb"), std::string(1001, 'w')}) {
        auto bad = client("web", "tomcat");
        EXPECT_EQ(stringArgument(sessions(*bad, {name, "s"}).get(), 0), "protocol argument error");
        EXPECT_TRUE(harness->waitClosed(*bad));
    }
    auto bad = client("web", "tomcat");
    // Built by hand because sessions() can only add string arguments.
    bad->sendRequest('A', 'T', 2, [](dbp_packet* p) {
        dbp_addStringArg(p, "web1");
        dbp_addIntegerArg(p, 7);
    });
    EXPECT_EQ(stringArgument(harness->receive(*bad).get(), 0), "protocol argument error");
    EXPECT_TRUE(harness->waitClosed(*bad));
}

TEST_F(AdminRequests, TheThousandAndFirstWebAccessServerIsRefused) {
    QebSessionsRegistry& registry = QebSessionsRegistry::getRegistry();
    std::set<std::string> none;
    // Starting at 1 leaves one place free: with a limit of 1000, web1 to web999 are 999 servers,
    // web0 takes the last place and webNew is one too many. Empty lists count too, so a name left
    // over from another test would upset the sum.
    for (std::size_t i = 1; i < MaxWebAccessServers; ++i) registry.replaceSessionsList("web" + std::to_string(i), none);
    auto web = client("web", "tomcat");
    EXPECT_EQ(sessions(*web, {"web0", "s"})->packetType, 'S') << "the thousandth";
    // The refusal keeps the connection open, as the request for web5 on the same client shows.
    EXPECT_EQ(stringArgument(sessions(*web, {"webNew", "s"}).get(), 0), "Too many web-access servers");
    EXPECT_FALSE(registry.hasSessionsList("webNew"));
    EXPECT_EQ(sessions(*web, {"web5", "s"})->packetType, 'S') << "a known server still registers";
}

TEST_F(AdminRequests, DirectoryRequestsGoToTheSecurityMonitor) {
    auto c = client("alice", "desk");
    const auto save = [&] {
        c->sendRequest('A', 'v', 3, [](dbp_packet* p) {
            dbp_addStringArg(p, "bob");
            dbp_addStringArg(p, "uid=bob");
            dbp_addStringArg(p, "attributes");
        });
        return harness->receive(*c);
    };
    c->sendRequest('A', 'g');
    EXPECT_EQ(harness->receive(*c)->packetType, 'S') << "the monitor is off";
    EXPECT_EQ(save()->packetType, 'S');

    // The setting changes under the running loop and applies to the next request, with no new
    // connection needed.
    settings["serverSecurityEnable"] = "True";  // a monitor that cannot be initialised refuses
    c->sendRequest('A', 'g');
    EXPECT_EQ(stringArgument(harness->receive(*c).get(), 0), "Access denied");
    EXPECT_EQ(stringArgument(save().get(), 0), "Access denied");
    settings.erase("serverSecurityEnable");
    EXPECT_EQ(save()->packetType, 'S') << "the connection goes on";
}

}  // namespace
