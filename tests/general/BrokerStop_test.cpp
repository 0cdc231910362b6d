// A broker that stops under a running consumer and producer, and comes back.
// The program has a broker of its own, since it stops it.
#include "general/GenericMessageConsumer.h"
#include "general/GenericMessageProducer.h"
#include "tests/support/BrokerProcess.h"
#include "tests/support/MessagingProbes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using TOLVAMessaging::GenericMessageProducer;
using testsupport::RecordingConsumer;
using testsupport::taken;

// Follows one consumer and one producer through the loss of their broker and its return. The first
// message proves both links work before the stop. After it the consumer must report the loss by
// itself, while the producer learns of it by a failed send, which disables it. Reconnecting takes
// an explicit setEnabled(true), tried once with the broker down and once with it back.
TEST(BrokerStop, LostConnectionSurfacesAtOnceAndANewProducerWorksWhenTheBrokerIsBack) {
    testsupport::BrokerProcess broker;
    RecordingConsumer consumer(broker.uri(), "stop.queue", "", false);
    consumer.run();
    ASSERT_TRUE(consumer.isEnabled());
    GenericMessageProducer producer(broker.uri(), "stop.queue", false, "Stopping");
    ASSERT_TRUE(producer.isEnabled());
    EXPECT_EQ(taken(producer.sendTextMessage("before")), "");
    ASSERT_TRUE(consumer.waitForMessages(1));

    broker.stop();
    ASSERT_TRUE(consumer.waitForFailure());
    // Leaves time for a second report to arrive, so that the count of one means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(consumer.failureCount(), 1u);
    EXPECT_FALSE(consumer.failures.at(0).empty());

    const auto start = std::chrono::steady_clock::now();
    const std::string failed = taken(producer.sendTextMessage("while stopped"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(failed.rfind("A CMS exception occurred sending a text message: '", 0), 0u) << failed;
    // A failed send disables the producer without marking it failed; the flag follows only when
    // re-enabling fails too.
    EXPECT_FALSE(producer.isEnabled());
    EXPECT_FALSE(producer.isFailed());
    EXPECT_NE(taken(producer.setEnabled(true)), "");  // nothing listens now
    EXPECT_TRUE(producer.isFailed());

    broker.start();
    RecordingConsumer again(broker.uri(), "stop.queue", "", false);
    again.run();
    ASSERT_TRUE(again.isEnabled());
    GenericMessageProducer fresh(broker.uri(), "stop.queue", false, "Fresh");
    ASSERT_TRUE(fresh.isEnabled());
    EXPECT_EQ(taken(fresh.sendTextMessage("after")), "");
    EXPECT_EQ(taken(producer.setEnabled(true)), "");  // re-enabling reconnects
    EXPECT_EQ(taken(producer.sendTextMessage("re-enabled")), "");
    // Both messages must reach this consumer, in sending order, though the first consumer object
    // still exists for the same queue.
    ASSERT_TRUE(again.waitForMessages(2));
    EXPECT_EQ(again.text(0), "after");
    EXPECT_EQ(again.text(1), "re-enabled");
}
