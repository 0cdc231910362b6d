// The real tolvad with data change notifications on a real broker, a topic
// subscriber subscribed first: a cache commit with a description gives one
// notification, and the cache file is the server's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "database/TokenKeywords.h"
#include "database/TokenWriter.h"
#include "general/InternedStrings.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/MessagingProbes.h"
#include "tests/support/ServerClient.h"
#include "tests/support/TolvadServer.h"

namespace {

using systemtest::TolvadServer;
using testsupport::BrokerProcess;
using testsupport::RecordingConsumer;
using testsupport::ServerClient;
using TolvadProtocol::PacketPtr;

// Builds the change description as token text: a messages block holding one container with the
// directory, the URI and the name "n". The URI goes in raw, so any XML escaping seen in the
// notification is done later.
std::string description(const std::string& directory, const std::string& uri) {
    std::string text;
    TokenWriter writer(text, nullptr);
    writer.writeLn(T_DcnMessages);
    writer.writeLn(T_DcnContainer);
    writer.writeStringLn(T_Directory, directory);
    writer.writeStringLn(T_Uri, uri);
    writer.writeStringLn(T_Name, "n");
    // Blocks close in reverse order: this end token ends the container, the next one the messages
    // block.
    writer.writeEndToken();
    writer.writeEndToken();
    Str_Delete_Ex(nullptr, writer.close());
    return text;
}

TEST(BrokerDcn, ACacheCommitWithADescriptionGivesOneNotification) {
    BrokerProcess& broker = BrokerProcess::shared();
    // A topic does not keep messages for a plain subscriber that joins later, so this one has to
    // be listening before the commit.
    RecordingConsumer subscriber(broker.uri(), "tolvad.changes", "", true);
    subscriber.run();
    ASSERT_TRUE(subscriber.isEnabled());

    TolvadServer server{TOLVA_BINARY_DIR "/tolvad"};
    std::filesystem::create_directories(server.dataDir() + "/proj");
    // The channel name must equal the topic subscribed to above, or the notification would go
    // where nobody listens.
    server.startServing({"-dcnEnable", "-dcnBrokerUri", broker.uri(), "-dcnChannelName", "tolvad.changes"});
    ServerClient client;
    ASSERT_EQ(client.open(server.port), nullptr);
    ASSERT_EQ(client.connect(true), "");

    PacketPtr opened = client.call('F', 'O', 4, ServerClient::openArguments("/proj/x.dt", "wb", 1, 1));
    ASSERT_EQ(ServerClient::expectSuccess(opened), "");
    // The open reply carries the file handle as its first argument; the write and the close below
    // both need it.
    const int handle = testsupport::integerArgument(opened.get(), 0);
    ASSERT_EQ(ServerClient::expectSuccess(client.call('F', 'W', 2, ServerClient::handleAndData(handle, "x"))), "");
    ASSERT_EQ(ServerClient::expectSuccess(client.call('F', 'C', 2, ServerClient::handleAndData(handle, ""))), "");
    const std::string changes = description("/proj", "doors://h/x?a=1&b=2");
    ASSERT_EQ(ServerClient::expectSuccess(client.call('C', 'C', 2, [&](TolvadProtocol::dbp_packet* p) {
                  TolvadProtocol::dbp_addIntegerArg(p, 1);
                  TolvadProtocol::dbp_addStringArg(p, changes.c_str());
              })),
              "");

    ASSERT_TRUE(subscriber.waitForMessages(1)) << server.logText();
    const std::string text = subscriber.text(0);
    // rfind with position 0 matches only at the start of the text. The "&" of the URI must arrive
    // as "&amp;". The ersSequence value is left unchecked: this prefix stops at its opening quote
    // and the next check begins at its closing one.
    EXPECT_EQ(text.rfind("<dcmessage><dc uri=\"doors://h/x?a=1&amp;b=2\" ersSequence=\"", 0), 0u) << text;
    EXPECT_NE(text.find("\" ><invalidation name=\"n\" /></dc></dcmessage>"), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::exists(server.dataDir() + "/proj/version9.ver"));
    // The wait above is met by the first message; a duplicate received by now would make this 2.
    EXPECT_EQ(subscriber.messageCount(), 1u);
    EXPECT_FALSE(std::filesystem::exists(server.dataDir() + "/dcnCache")) << "sent, not stored";

    // The cache is the server's own.
    PacketPtr refused = client.call('F', 'O', 4, ServerClient::openArguments("/dcnCache", "r", -1, 0));
    // expectSuccess gives an empty string for a granted request and the refusal text otherwise.
    // The check above expects no dcnCache on disk, so the refusal must come from the name, not
    // from finding the file.
    EXPECT_EQ(ServerClient::expectSuccess(refused), "Access to a file of the server itself is not allowed");
}

}  // namespace
