// The broker producer and consumer against a real broker (one for this
// program, tests/support/BrokerProcess.h).
#include "general/GenericMessageConsumer.h"
#include "general/GenericMessageProducer.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "platform/ActiveMQConnectionFactory.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/MessagingProbes.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using TOLVAMessaging::GenericMessageConsumer;
using TOLVAMessaging::GenericMessageProducer;
using testsupport::CapturedLog;
using testsupport::RecordingConsumer;
using testsupport::taken;

namespace {

// The tests share one broker, so they are kept apart by their channel names alone.
std::string brokerUri() { return testsupport::BrokerProcess::shared().uri(); }

// A fresh channel name per use, so no test sees another's messages.
std::string channelName(const std::string& stem) {
    // One counter serves all stems, so even two calls with the same stem give different names,
    // such as test.queue.1 and test.queue.2.
    static int counter = 0;
    return "test." + stem + "." + std::to_string(++counter);
}

// A null or a message of another kind gives a fixed text, so the comparison fails readably and
// nothing is dereferenced. The body is copied by its range, which keeps zero bytes.
std::string bodyOf(const cms::Message* message) {
    const auto* bytes = dynamic_cast<const cms::BytesMessage*>(message);
    if (bytes == nullptr) return "(not a bytes message)";
    const std::vector<unsigned char>& body = bytes->getBodyBytes();
    return std::string(body.begin(), body.end());
}

// Returns the full set, so a comparison also finds properties that nobody asked for.
std::map<std::string, std::string> propertiesOf(const cms::Message* message) {
    std::map<std::string, std::string> properties;
    for (const std::string& name : message->getPropertyNames()) properties[name] = message->getStringProperty(name);
    return properties;
}

}  // namespace

TEST(BrokerMessaging, QueueCarriesTextAndBytesMessagesWithTheirProperties) {
    const std::string queue = channelName("queue");
    RecordingConsumer consumer(brokerUri(), queue, "", false);
    // The consumer subscribes only in run, not in its constructor, so isEnabled is asked after it.
    consumer.run();
    ASSERT_TRUE(consumer.isEnabled());
    EXPECT_FALSE(consumer.getUsingTopic());

    GenericMessageProducer producer(brokerUri(), queue, false, "Tests");
    ASSERT_TRUE(producer.isEnabled());
    EXPECT_FALSE(producer.isFailed());
    EXPECT_TRUE(producer.getUsingQueue());

    // Holds each byte value once, including zero and the line ends, which a transfer treating the
    // body as text would damage.
    std::string every;
    for (int value = 0; value < 256; ++value) every += static_cast<char>(value);
    const std::string big(1024 * 1024, '\0');
    std::string large = big;
    // 7 and 256 have no common factor, so the values 0, 7, 14 and so on pass through all 256
    // before they repeat. Lost or moved bytes in the 1 MiB body therefore show up.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7) % 256);
    // Colons, backslashes and line ends, in names as well as values, have to arrive unchanged.
    const std::map<std::string, std::string> awkward = {
        {"colon:name", "a:b"}, {"backslash", "c:\\d\\"}, {"lines", "one\ntwo\r\nthree"}, {"Type", "SSS"}};

    // The send functions return the text of a failure, and an empty text means that none was
    // reported.
    EXPECT_EQ(taken(producer.sendTextMessage("hello, broker")), "");
    EXPECT_EQ(taken(producer.sendByteMessage(reinterpret_cast<const unsigned char*>(every.data()),
                                             static_cast<unsigned>(every.size()), awkward)),
              "");
    EXPECT_EQ(taken(producer.sendByteMessage(reinterpret_cast<const unsigned char*>(large.data()),
                                             static_cast<unsigned>(large.size()))),
              "");
    // Delivery runs alongside the test, so it waits here. The ASSERT keeps the lines below from
    // asking for messages that never came.
    ASSERT_TRUE(consumer.waitForMessages(3));

    EXPECT_EQ(consumer.text(0), "hello, broker");
    EXPECT_EQ(bodyOf(consumer.message(1)), every);
    EXPECT_EQ(propertiesOf(consumer.message(1)), awkward);
    EXPECT_EQ(bodyOf(consumer.message(2)), large);
    // A send without properties still carries HasHandler with "false". The message before it,
    // which was given its own properties, does not get it.
    EXPECT_EQ(propertiesOf(consumer.message(2)), (std::map<std::string, std::string>{{"HasHandler", "false"}}));
    // Three messages were sent, but the count covers text messages alone.
    EXPECT_EQ(producer.getNumberOfTextMessages(), 1);
}

TEST(BrokerMessaging, TopicReachesEverySubscriber) {
    const std::string topic = channelName("topic");
    RecordingConsumer first(brokerUri(), topic, "", true);
    RecordingConsumer second(brokerUri(), topic, "", true);
    // Both subscribe before the send, because a topic passes a message to those subscribed at that
    // moment and keeps none for later.
    first.run();
    second.run();
    ASSERT_TRUE(first.isEnabled() && second.isEnabled());
    EXPECT_TRUE(first.getUsingTopic());

    // The name may be null.
    GenericMessageProducer producer(brokerUri(), topic, true, nullptr);
    ASSERT_TRUE(producer.isEnabled());
    EXPECT_TRUE(producer.getUsingTopic());
    EXPECT_EQ(taken(producer.sendTextMessage("to all")), "");
    ASSERT_TRUE(first.waitForMessages(1));
    ASSERT_TRUE(second.waitForMessages(1));
    EXPECT_EQ(first.text(0), "to all");
    EXPECT_EQ(second.text(0), "to all");
}

TEST(BrokerMessaging, SelectorPassesOnePropertyValueAndDropsAnother) {
    const std::string queue = channelName("selector");
    RecordingConsumer consumer(brokerUri(), queue, "Type = 'SSS'", false);
    consumer.run();
    ASSERT_TRUE(consumer.isEnabled());

    GenericMessageProducer producer(brokerUri(), queue, false, "Selector");
    const unsigned char body[] = {'x'};
    // Two messages should pass and two should not: one with another value of Type and one without
    // the property. The property n tells the two that pass apart.
    EXPECT_EQ(taken(producer.sendByteMessage(body, 1, {{"Type", "OTHER"}})), "");
    EXPECT_EQ(taken(producer.sendByteMessage(body, 1, {{"Type", "SSS"}, {"n", "1"}})), "");
    EXPECT_EQ(taken(producer.sendByteMessage(body, 1, {})), "");
    EXPECT_EQ(taken(producer.sendByteMessage(body, 1, {{"Type", "SSS"}, {"n", "2"}})), "");
    ASSERT_TRUE(consumer.waitForMessages(2));
    EXPECT_EQ(consumer.message(0)->getStringProperty("n"), "1");
    EXPECT_EQ(consumer.message(1)->getStringProperty("n"), "2");
    // The last message sent is one that passes. Once it is here, the broker has dealt with those
    // before it, so a count of 2 shows that they were dropped and are not just late.
    EXPECT_EQ(consumer.messageCount(), 2u);
}

TEST(BrokerMessaging, RequestWithANamedReplyQueueIsAnsweredThere) {
    const std::string requests = channelName("requests");
    const std::string replies = channelName("replies");
    RecordingConsumer responder(brokerUri(), requests, "", false);
    responder.run();
    ASSERT_TRUE(responder.isEnabled());

    GenericMessageProducer requester(brokerUri(), requests, false, "Requester");
    requester.setReplyDestination(replies, false);
    // The caller owns the returned destination, hence the unique_ptr.
    std::unique_ptr<cms::Destination> replyTo(requester.getReplyDestination());
    ASSERT_NE(replyTo, nullptr);
    EXPECT_EQ(replyTo->getDestinationType(), cms::Destination::QUEUE);
    // The consumer takes over the destination it is given, so it gets a clone and replyTo keeps
    // its own.
    cms::Destination* given = replyTo->clone().release();
    RecordingConsumer replyConsumer(brokerUri(), given, "");
    // The constructor takes the pointer by reference and clears it, so the caller can't free what
    // the consumer now owns.
    EXPECT_EQ(given, nullptr);
    replyConsumer.run();
    ASSERT_TRUE(replyConsumer.isEnabled());

    EXPECT_EQ(taken(requester.sendTextMessage("question")), "");
    ASSERT_TRUE(responder.waitForMessages(1));
    // The responder learns the reply queue from the message alone. The pointer belongs to that
    // message, so it is used while the responder still holds it.
    const auto* asked = dynamic_cast<const cms::Queue*>(responder.message(0)->getCMSReplyTo());
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->getQueueName(), replies);

    GenericMessageProducer answerer(brokerUri(), asked->getQueueName(), false, "Answerer");
    EXPECT_EQ(taken(answerer.sendTextMessage("answer")), "");
    ASSERT_TRUE(replyConsumer.waitForMessages(1));
    EXPECT_EQ(replyConsumer.text(0), "answer");
}

TEST(BrokerMessaging, TemporaryReplyQueueTakesAnswersButOnlyItsConnectionMayReadIt) {
    const std::string requests = channelName("temprequests");
    RecordingConsumer responder(brokerUri(), requests, "", false);
    responder.run();
    ASSERT_TRUE(responder.isEnabled());

    GenericMessageProducer requester(brokerUri(), requests, false, "Requester");
    requester.setTemporaryReplyDestination(false);
    std::unique_ptr<cms::Destination> replyTo(requester.getReplyDestination());
    ASSERT_NE(replyTo, nullptr);
    EXPECT_EQ(replyTo->getDestinationType(), cms::Destination::TEMPORARY_QUEUE);

    // Another connection cannot read the producer's temporary queue.
    CapturedLog log(10);
    cms::Destination* given = replyTo->clone().release();
    // The stranger has a connection of its own, and a temporary queue can be read only through the
    // connection that made it.
    RecordingConsumer stranger(brokerUri(), given, "");
    stranger.run();
    EXPECT_FALSE(stranger.isEnabled());
    EXPECT_NE(log.text().find("A CMS exception occurred initialising a message consumer: 'a temporary destination "
                              "can be consumed only by the connection that made it'"),
              std::string::npos)
        << log.text();

    // The responder answers to it through the broker.
    EXPECT_EQ(taken(requester.sendTextMessage("question")), "");
    ASSERT_TRUE(responder.waitForMessages(1));
    const cms::Destination* asked = responder.message(0)->getCMSReplyTo();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->getDestinationType(), cms::Destination::TEMPORARY_QUEUE);
    // The answer goes out through a plain connection and session, since createProducer accepts the
    // destination object straight from the message and no queue name is needed.
    activemq::core::ActiveMQConnectionFactory factory(brokerUri());
    std::unique_ptr<cms::Connection> connection = factory.createConnection();
    std::unique_ptr<cms::Session> session = connection->createSession(cms::Session::AUTO_ACKNOWLEDGE);
    std::unique_ptr<cms::MessageProducer> answerer = session->createProducer(asked);
    // Checks that sending to another connection's temporary queue is allowed, whereas reading from
    // it was refused above. The answer itself is not read back.
    EXPECT_NO_THROW(answerer->send(session->createTextMessage("answer").get()));
}

TEST(BrokerMessaging, ConsumerOverATemporaryTopicIsATopicConsumer) {
    GenericMessageProducer producer(brokerUri(), channelName("temptopic"), false, "Producer");
    producer.setTemporaryReplyDestination(true);
    cms::Destination* given = producer.getReplyDestination();
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->getDestinationType(), cms::Destination::TEMPORARY_TOPIC);
    // No flag is passed: the consumer sees from the destination's type that it is a topic. An
    // empty broker address selects the default one, and as run is never called, no broker has to
    // be there.
    RecordingConsumer consumer("", given, "");
    EXPECT_TRUE(consumer.getUsingTopic());
    EXPECT_EQ(consumer.getBrokerUri(), "tcp://127.0.0.1:61616?socket.tcpNoDelay=true");
    RecordingConsumer byName("", "channel", "", false);
    EXPECT_EQ(byName.getBrokerUri(), "tcp://127.0.0.1:61616?socket.tcpNoDelay=true");
    EXPECT_FALSE(byName.isEnabled());
}

TEST(BrokerMessaging, UnreachableBrokerLeavesTheProducerFailedAndSilent) {
    CapturedLog log(10);
    // Nothing listens on a free port, so the connection is refused.
    const std::string nowhere = "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    GenericMessageProducer producer(nowhere, "anything", false, "Lost");
    EXPECT_TRUE(producer.isFailed());
    EXPECT_FALSE(producer.isEnabled());
    // A producer that is not enabled drops the message and returns an empty text. The return value
    // alone therefore does not show that a message went out, so isEnabled has to be asked as well.
    EXPECT_EQ(taken(producer.sendTextMessage("not sent")), "");
    const unsigned char body[] = {1, 2};
    EXPECT_EQ(taken(producer.sendByteMessage(body, 2)), "");
    EXPECT_EQ(producer.getNumberOfTextMessages(), 0);
    EXPECT_NE(log.text().find("A CMS exception occurred initialising a message producer: 'cannot connect to the "
                              "broker at 127.0.0.1:"),
              std::string::npos)
        << log.text();

    // Clears the failed flag without connecting, so the check after the next attempt shows that
    // this attempt set it again.
    producer.setDCNSentSuccess(true);
    EXPECT_FALSE(producer.isFailed());
    const std::string again = taken(producer.setEnabled(true));
    // rfind with position 0 tests whether the text starts this way. The rest of it holds the port,
    // which differs from run to run.
    EXPECT_EQ(again.rfind("A CMS exception occurred initialising a message producer: 'cannot connect", 0), 0u)
        << again;
    EXPECT_TRUE(producer.isFailed());

    RecordingConsumer consumer(nowhere, "anything", "", false);
    consumer.run();
    EXPECT_FALSE(consumer.isEnabled());
}

TEST(BrokerMessaging, EnablingTwiceChangesNothingAndReenablingConnectsAgain) {
    const std::string queue = channelName("reenable");
    RecordingConsumer consumer(brokerUri(), queue, "", false);
    consumer.run();
    GenericMessageProducer producer(brokerUri(), queue, false, "Again");
    ASSERT_TRUE(producer.isEnabled());
    // Serves as a marker: it belongs to the current session, so it shows below whether the session
    // was kept or replaced.
    producer.setReplyDestination("somewhere", false);
    EXPECT_EQ(taken(producer.setEnabled(true)), "");
    EXPECT_TRUE(producer.isEnabled());
    // The reply destination is still set, so the second enabling did not clean up and connect
    // again. The temporary unique_ptr frees the returned object.
    EXPECT_NE(std::unique_ptr<cms::Destination>(producer.getReplyDestination()), nullptr);

    // Disabling gives up the session and the reply destination with it. After enabling again, the
    // destination has to be set anew.
    EXPECT_EQ(taken(producer.setEnabled(false)), "");
    EXPECT_FALSE(producer.isEnabled());
    EXPECT_EQ(taken(producer.sendTextMessage("while disabled")), "");
    EXPECT_EQ(producer.getReplyDestination(), nullptr);
    producer.setReplyDestination("ignored", false);  // no session: nothing happens
    EXPECT_EQ(producer.getReplyDestination(), nullptr);

    EXPECT_EQ(taken(producer.setEnabled(true)), "");
    ASSERT_TRUE(producer.isEnabled());
    EXPECT_EQ(producer.getReplyDestination(), nullptr);  // cleared by the cleanup
    EXPECT_EQ(taken(producer.sendTextMessage("after")), "");
    ASSERT_TRUE(consumer.waitForMessages(1));
    // "after" is the first message to arrive, so the one sent while disabled was dropped and not
    // kept for later.
    EXPECT_EQ(consumer.text(0), "after");
    EXPECT_FALSE(producer.isFailed());
}

TEST(BrokerMessaging, BlankTextsAreNotSentAndTheCleanupLineCountsTextMessages) {
    const std::string queue = channelName("blank");
    RecordingConsumer consumer(brokerUri(), queue, "", false);
    consumer.run();
    CapturedLog log(10);
    {
        // The block ends the producer's life before the log is read, because the cleanup line is
        // written when it is destroyed.
        GenericMessageProducer producer(brokerUri(), queue, false, "  ");
        EXPECT_EQ(taken(producer.sendTextMessage("")), "");
        // A text of blanks, tabs and line ends counts as empty: it is neither sent nor counted,
        // and no failure is reported.
        EXPECT_EQ(taken(producer.sendTextMessage(" \t\r\n ")), "");
        EXPECT_EQ(producer.getNumberOfTextMessages(), 0);
        // The check for blank content applies to texts alone, so a bytes message holding a single
        // zero byte does go out.
        const unsigned char body[] = {0};
        EXPECT_EQ(taken(producer.sendByteMessage(body, 1)), "");
        EXPECT_EQ(taken(producer.sendTextMessage("first")), "");
        EXPECT_EQ(taken(producer.sendTextMessage("second")), "");
        EXPECT_EQ(producer.getNumberOfTextMessages(), 2);
        ASSERT_TRUE(consumer.waitForMessages(3));
    }
    // The bytes message is first, which shows that the two blank texts before it never reached the
    // queue.
    EXPECT_EQ(bodyOf(consumer.message(0)), std::string(1, '\0'));
    EXPECT_EQ(consumer.text(1), "first");
    const std::string text = log.text();
    EXPECT_NE(text.find("Initialising message producer (broker="), std::string::npos) << text;  // blank name: none
    EXPECT_NE(text.find("Message producer was cleaned up after sending 2 text messages"), std::string::npos) << text;
    EXPECT_NE(text.find("Message size: 1"), std::string::npos) << text;
}

TEST(BrokerMessaging, RefusedSendsReturnTheirTextAndDisableTheProducer) {
    const std::string queue = channelName("refused");
    GenericMessageProducer producer(brokerUri(), queue, false, "Refused");
    ASSERT_TRUE(producer.isEnabled());
    const unsigned char body[] = {'x'};
    // A property may not take the name of a header that the broker uses itself.
    const std::string reserved = taken(producer.sendByteMessage(body, 1, {{"destination", "/queue/elsewhere"}}));
    EXPECT_EQ(reserved,
              "A CMS exception occurred sending a byte message: ''destination' is a broker header and cannot be a "
              "message property'");
    EXPECT_FALSE(producer.isEnabled());
    EXPECT_FALSE(producer.isFailed());  // a failed send leaves the flag

    // The refused send disabled the producer. Without enabling it again the next send would be
    // dropped with an empty text, and its refusal would never be seen.
    EXPECT_EQ(taken(producer.setEnabled(true)), "");
    // The length 3 is needed, since a string built from the pointer alone would end at the zero
    // byte and hold just "a".
    const std::string zero = taken(producer.sendTextMessage(std::string("a\0b", 3)));
    EXPECT_EQ(zero, "A CMS exception occurred sending a text message: 'a text message cannot hold a zero byte'");
    EXPECT_FALSE(producer.isEnabled());
}

TEST(BrokerMessaging, SelectorTheBrokerRefusesLeavesTheConsumerUnsubscribed) {
    CapturedLog log(10);
    // The selector is no valid expression. The broker is the one to refuse it, so run has to wait
    // for its answer before isEnabled means anything.
    RecordingConsumer consumer(brokerUri(), channelName("badselector"), "Type = = (", false);
    consumer.run();
    EXPECT_FALSE(consumer.isEnabled());
    EXPECT_NE(log.text().find("A CMS exception occurred initialising a message consumer: 'Type = = ('"),
              std::string::npos)
        << log.text();
}

TEST(BrokerMessaging, TextMessagesCarryUtf8AndControlBytesUnchanged) {
    const std::string queue = channelName("utf8");
    RecordingConsumer consumer(brokerUri(), queue, "", false);
    consumer.run();
    GenericMessageProducer producer(brokerUri(), queue, false, "Texts");
    // Bytes 1 to 31. Zero is left out because a text message refuses it.
    std::string controls;
    for (int value = 1; value < 32; ++value) controls += static_cast<char>(value);
    // The first literal is split before the "e" because a hex escape takes as many hex digits as
    // follow, and e is one of them. The last text ends in a newline, which must not be trimmed on
    // the way.
    const std::string texts[] = {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC", controls + "\x7F",
                                 std::string(100000, 'w') + "\n"};
    for (const std::string& text : texts) EXPECT_EQ(taken(producer.sendTextMessage(text)), "");
    ASSERT_TRUE(consumer.waitForMessages(3));
    // The texts are compared by position, so this also checks that they arrive in the order they
    // were sent.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(consumer.text(i), texts[i]) << i;
}
