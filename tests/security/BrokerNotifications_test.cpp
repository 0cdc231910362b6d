// The data change notifications over a real broker of this program's own
// (stopped and started again by the tests), with a topic subscriber
// subscribed before anything is sent: live sends, the cache while the broker
// is away, the resend pass in order, and a pass that stops at a failure.
#include "security/DataChangeNotifications.h"

#include "database/DataDirectory.h"
#include "database/ServerOptions.h"
#include "database/TokenKeywords.h"
#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "general/InternedStrings.h"
#include "general/ServerTime.h"
#include "security/XmlLibrary.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/MessagingProbes.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/XMLString.hpp>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>

namespace dcn = DataChangeNotifications;
using testsupport::BrokerProcess;
using testsupport::RecordingConsumer;
using testsupport::TempDir;

namespace {

// XMLString::transcode allocates the buffer, and the caller must give it back with
// XMLString::release, so the text is copied into a string first.
std::string transcoded(const XMLCh* text) {
    char* bytes = xercesc::XMLString::transcode(text);
    std::string value = bytes;
    xercesc::XMLString::release(&bytes);
    return value;
}

// A function-local static: one broker process is shared by the tests of this file, started by
// SetUp and stopped and started again by the tests that need it away.
BrokerProcess& broker() {
    static BrokerProcess instance;
    return instance;
}

// Sets up a producer's surroundings without the producer: broker, clock, data directory and a
// listening subscriber. A test then calls createDcnProducer and initDcnData itself, in that order,
// after it has arranged the broker or the cache file as it wants them.
class BrokerNotifications : public testing::Test {
protected:
    void SetUp() override {
        // The previous test may have left the broker stopped.
        broker().start();
        // The source reads the member at each call, so a test moves time by changing clock. It
        // captures the fixture, so TearDown has to reset it before the fixture goes.
        ServerTime::setTimeSource([this] { return clock; });
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
        dcn::resetForTests();
        static int counter = 0;
        // A new topic for each test keeps a late message of one test away from the subscriber of
        // the next.
        topic = "test.dcn." + std::to_string(++counter);
        // A topic hands a message to those subscribed at that moment, so the subscriber has to be
        // running before a test sends.
        subscriber = std::make_unique<RecordingConsumer>(broker().uri(), topic, "", true);
        subscriber->run();
        ASSERT_TRUE(subscriber->isEnabled());
    }
    void TearDown() override {
        subscriber.reset();
        dcn::resetForTests();
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = nullptr;
        ServerTime::reset();
    }

    // A missing cache file and an empty one both read as an empty string.
    std::string cache() const {
        const std::string name = dir.file("dcnCache");
        return std::filesystem::exists(name) ? TempDir::read(name) : std::string();
    }

    TempDir dir;
    int64_t clock = ::time(nullptr) + 86400;  // ahead of the clock the log already read
    std::string topic;
    std::unique_ptr<RecordingConsumer> subscriber;
};

TEST_F(BrokerNotifications, ACommitDescriptionIsDeliveredAsOneWellFormedText) {
    dcn::createDcnProducer(broker().uri(), topic);
    dcn::initDcnData();
    ASSERT_EQ(dcn::getDcnEnableState(), dcn::DcnEnabled);
    // Makes the folder /proj, which the description names below, exist under the data directory.
    dir.write("proj/keep", "");

    std::string description;
    {
        // The two end tokens close T_DcnContainer and then T_DcnMessages. close returns a string
        // that the caller has to delete, and the block ends the writer before a reader is put on
        // the text.
        TokenWriter writer(description, nullptr);
        writer.writeLn(T_DcnMessages);
        writer.writeLn(T_DcnContainer);
        writer.writeStringLn(T_Directory, "/proj");
        writer.writeStringLn(T_Uri, "doors://h/?a=1&b=\"2\"");
        writer.writeStringLn(T_Name, "A->B <'x'>");
        writer.writeStringLn(T_LinkChanges, "<link from=\"1\" to=\"2\"/>");
        writer.writeStringLn(T_ViewChanges, "<broken>");
        writer.writeEndToken();
        writer.writeEndToken();
        Str_Delete_Ex(nullptr, writer.close());
    }
    TokenReader reader(description, nullptr);
    // An empty result is success; the next test gets a non-empty one when the broker is gone.
    EXPECT_EQ(testsupport::taken(dcn::sendDcn(reader)), "");
    ASSERT_TRUE(subscriber->waitForMessages(1));
    const std::string text = subscriber->text(0);
    // The uri and the name have their special characters escaped. The link changes are well-formed
    // XML and go in as elements, while "<broken>" has no end tag and goes in as escaped text,
    // which keeps the whole message well-formed. The timestamp is the test's clock.
    EXPECT_EQ(text, "<dcmessage><dc uri=\"doors://h/?a=1&amp;b=&quot;2&quot;\" ersSequence=\"00000002\" "
                    "workingSet=\"\" ersTimestamp=\"" + std::to_string(clock) +
                        "\" ><invalidation name=\"A-&gt;B &lt;&apos;x&apos;&gt;\" /><LinkChanges>"
                        "<link from=\"1\" to=\"2\"/></LinkChanges><ViewChanges>&lt;broken&gt;</ViewChanges></dc>"
                        "</dcmessage>");
    XmlLibrary::parseXml(text.data(), text.size(), {1 << 20}, "test");
    EXPECT_EQ(cache(), "") << "nothing stored";
    // The parsed document must outlive dc, which points into it.
    XmlLibrary::ParsedXml parsed = XmlLibrary::parseXml(text.data(), text.size(), {1 << 20}, "test");
    const xercesc::DOMElement* dc = parsed.document()->getDocumentElement()->getFirstElementChild();
    ASSERT_NE(dc, nullptr);
    // Parsing undoes the escapes, so the attributes must equal the strings given to the writer.
    EXPECT_EQ(transcoded(dc->getAttribute(u"uri")), "doors://h/?a=1&b=\"2\"");
    EXPECT_EQ(transcoded(dc->getFirstElementChild()->getAttribute(u"name")), "A->B <'x'>");

    // The summary in state 1: a restart is pending once the options differ
    // from what the producer was made with.
    const std::string enabled = "Data Change Notifications are currently enabled (Broker URI = '" + broker().uri() +
                                "', Channel Name = '" + topic + "').";
    // These options equal what the producer was made with, so no restart is reported; changing the
    // channel name alone is enough to add that line.
    TolvadProtocol::settings = {{"dcnEnabled", "True"}, {"dcnBrokerUri", broker().uri()}, {"dcnChannelName", topic}};
    EXPECT_EQ(dcn::getDcnSettingsSummary(), enabled);
    TolvadProtocol::settings["dcnChannelName"] = "other";
    EXPECT_EQ(dcn::getDcnSettingsSummary(), enabled + "\nThere is a server restart pending.");
    // The options are process-wide and TearDown does not clear them.
    TolvadProtocol::settings.clear();
}

TEST_F(BrokerNotifications, TextsStoredWhileTheBrokerIsAwayAreDeliveredInOrderBeforeLiveOnes) {
    // The broker stops before the producer is made, so connecting fails and the first text goes to
    // the cache.
    broker().stop();
    dcn::createDcnProducer(broker().uri(), topic);
    dcn::initDcnData();
    ASSERT_EQ(dcn::getDcnEnableState(), dcn::DcnFailed);
    dcn::sendDcn("<one/>");
    broker().start();
    // The subscriber from SetUp lost its connection with the stop. The new one listens on the same
    // topic before anything reaches the broker.
    subscriber = std::make_unique<RecordingConsumer>(broker().uri(), topic, "", true);
    subscriber->run();
    ASSERT_TRUE(subscriber->isEnabled());
    dcn::sendDcn("<two>line\nfeed</two>");
    EXPECT_EQ(dcn::getDcnEnableState(), dcn::DcnFailed) << "no connect within 60 seconds";
    std::string error;
    // The clock has not moved, so the pass may not connect yet and sends nothing.
    EXPECT_EQ(dcn::sendFailedDcnMessages(error), 0);

    // 61 seconds is just past the 60 that must lie between two attempts to connect.
    clock += 61;
    dcn::sendDcn("<three/>");  // reconnects, and goes behind the stored ones
    EXPECT_EQ(dcn::getDcnEnableState(), dcn::DcnEnabled);
    // A record is the text in one more pair of angle brackets and a line feed. "<three/>" is
    // stored although the link is back, because sending it at once would overtake the two older
    // texts.
    EXPECT_EQ(cache(), "<<one/>>\n<<two>line\nfeed</two>>\n<<three/>>\n");
    EXPECT_EQ(dcn::sendFailedDcnMessages(error), 3);
    EXPECT_EQ(error, "");
    EXPECT_EQ(cache(), "");
    EXPECT_EQ(dcn::getNumberOfFailedDcns(), 0);
    // The cache is empty now, so this text goes out directly and arrives fourth.
    dcn::sendDcn("<four/>");
    ASSERT_TRUE(subscriber->waitForMessages(4));
    EXPECT_EQ(subscriber->text(0), "<one/>");
    EXPECT_EQ(subscriber->text(1), "<two>linefeed</two>") << "the cache drops line feeds";
    EXPECT_EQ(subscriber->text(2), "<three/>");
    EXPECT_EQ(subscriber->text(3), "<four/>");

    // The broker goes away mid-run: the next text is stored, state 2.
    subscriber.reset();
    broker().stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the client sees the connection end
    EXPECT_NE(testsupport::taken(dcn::sendDcn("<five/>")), "");
    EXPECT_EQ(dcn::getDcnEnableState(), dcn::DcnFailed);
    EXPECT_EQ(cache(), "<<five/>>\n");
}

TEST_F(BrokerNotifications, APassStopsAtAFailedSendAndKeepsTheRestInOrder) {
    // The second record cannot be sent (a text message cannot hold a zero
    // byte); the cache came from an earlier run.
    const std::string stored = std::string("<<a/>>\n<<b>") + '\0' + "</b>>\n<<c/>>\n";
    // The zero byte is added as a char, since a string literal would end at it. The file has to
    // exist before initDcnData, which counts its records.
    dir.write("dcnCache", stored);
    dcn::createDcnProducer(broker().uri(), topic);
    dcn::initDcnData();
    ASSERT_EQ(dcn::getNumberOfFailedDcns(), 3);
    std::string error;
    EXPECT_EQ(dcn::sendFailedDcnMessages(error), 1);
    // The first record, "<<a/>>" with its line feed, has 7 characters, so exactly that one is
    // gone. "<c/>" was not tried: sending it past the failed record would break the order.
    EXPECT_EQ(cache(), stored.substr(7));
    EXPECT_EQ(dcn::getNumberOfFailedDcns(), 2);
    EXPECT_EQ(dcn::getDcnEnableState(), dcn::DcnNeitherEnabledNorFailed) << "disconnected, no store failed";
    // The broker address is left out on purpose, which adds the summary's last line.
    TolvadProtocol::settings = {{"dcnEnabled", "True"}, {"dcnChannelName", topic}};
    EXPECT_EQ(dcn::getDcnSettingsSummary(),
              "Data Change Notifications are currently disabled.\nThere is a server restart pending.\n"
              "Set BrokerUri option before restart.")
        << "state 3 reads as disabled";
    TolvadProtocol::settings.clear();
    ASSERT_TRUE(subscriber->waitForMessages(1));
    EXPECT_EQ(subscriber->text(0), "<a/>");
    // No dcnCache.new may stay beside the cache after a pass that stopped halfway.
    EXPECT_FALSE(std::filesystem::exists(dir.file("dcnCache.new")));
}

}  // namespace
