// The broker client's cms:: classes against a real broker (one for this
// program, tests/support/BrokerProcess.h).
#include "platform/ActiveMQConnectionFactory.h"
#include "tests/support/BrokerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

// Opens started connections to the shared test broker and sends messages between them, some
// through a temporary reply queue. Received messages arrive on a reader thread, which puts copies
// into an Inbox; the test thread waits there until enough have come. The cases cover a request
// with its answer, messages that arrive before a listener is set, and the refusals after a
// connection is closed.
std::unique_ptr<cms::Connection> connect() {
    activemq::core::ActiveMQConnectionFactory factory(testsupport::BrokerProcess::shared().uri(), "", "");
    std::unique_ptr<cms::Connection> connection = factory.createConnection();
    connection->start();
    return connection;
}

// Keeps copies of the messages the reader thread hands over.
class Inbox : public cms::MessageListener {
public:
    void onMessage(const cms::Message* message) override {
        std::lock_guard<std::mutex> hold(lock);
        // The message is only lent for the duration of the call, so a copy is kept for the test
        // thread.
        messages.push_back(message->clone());
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        // The condition is checked before waiting, so messages that came earlier count too. After
        // ten seconds without enough of them the result is false and the test fails instead of
        // hanging.
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return messages.size() >= count; });
    }
    std::string text(std::size_t index) {
        std::lock_guard<std::mutex> hold(lock);
        // A message of another type gives "(not text)", and at() throws for an index that has not
        // arrived.
        const auto* message = dynamic_cast<const cms::TextMessage*>(messages.at(index).get());
        return message ? message->getText() : "(not text)";
    }

    // Guards both lists, which the reader thread fills while the test thread looks at them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::unique_ptr<cms::Message>> messages;
    std::vector<std::thread::id> threads;  // that called onMessage
};

}  // namespace

TEST(BrokerClient, TemporaryReplyQueueRoundTripsOnItsOwnConnection) {
    std::unique_ptr<cms::Connection> requesting = connect();
    std::unique_ptr<cms::Session> requests = requesting->createSession(cms::Session::AUTO_ACKNOWLEDGE);
    // The temporary queue belongs to the requesting connection, which is why the answering side
    // needs a connection of its own to show the limits on its use.
    std::unique_ptr<cms::TemporaryQueue> replyQueue = requests->createTemporaryQueue();
    std::unique_ptr<cms::MessageConsumer> replies = requests->createConsumer(replyQueue.get(), "");
    Inbox answers;
    replies->setMessageListener(&answers);

    std::unique_ptr<cms::Connection> answering = connect();
    std::unique_ptr<cms::Session> service = answering->createSession(cms::Session::AUTO_ACKNOWLEDGE);
    std::unique_ptr<cms::Queue> serviceQueue = service->createQueue("client.service");
    std::unique_ptr<cms::MessageConsumer> incoming = service->createConsumer(serviceQueue.get(), "");
    Inbox questions;
    incoming->setMessageListener(&questions);

    // Another connection may send to the temporary queue but not read it.
    EXPECT_THROW(service->createConsumer(replyQueue.get(), ""), cms::CMSException);

    std::unique_ptr<cms::MessageProducer> asking = requests->createProducer(serviceQueue.get());
    std::unique_ptr<cms::TextMessage> question = requests->createTextMessage("question");
    // The reply queue travels with the question; the service learns from the message where to
    // answer.
    question->setCMSReplyTo(replyQueue.get());
    asking->send(question.get());
    ASSERT_TRUE(questions.waitFor(1));
    const cms::Destination* replyTo = questions.messages.at(0)->getCMSReplyTo();
    ASSERT_NE(replyTo, nullptr);
    // The kind of destination must survive the trip through the broker, or the answer would go to
    // an ordinary queue.
    EXPECT_EQ(replyTo->getDestinationType(), cms::Destination::TEMPORARY_QUEUE);
    // The destination read from the message is refused for reading just like the original object.
    EXPECT_THROW(service->createConsumer(replyTo, ""), cms::CMSException);

    std::unique_ptr<cms::MessageProducer> answeringProducer = service->createProducer(replyTo);
    answeringProducer->send(service->createTextMessage("answer").get());
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.text(0), "answer");
}

TEST(BrokerClient, MessagesBeforeTheListenerAreHandedOverWhenItIsSet) {
    std::unique_ptr<cms::Connection> connection = connect();
    std::unique_ptr<cms::Session> session = connection->createSession(cms::Session::AUTO_ACKNOWLEDGE);
    std::unique_ptr<cms::Topic> topic = session->createTopic("client.early");
    // The consumer has to exist before the first send, because a topic does not keep messages for
    // later subscribers.
    std::unique_ptr<cms::MessageConsumer> consumer = session->createConsumer(topic.get(), "");
    std::unique_ptr<cms::MessageProducer> producer = session->createProducer(topic.get());
    producer->setDeliveryMode(cms::DeliveryMode::NON_PERSISTENT);
    producer->send(session->createTextMessage("early").get());
    // Gives "early" time to reach the client while no listener is set; otherwise it might arrive
    // after the listener and the kept-message path would go untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Inbox inbox;
    consumer->setMessageListener(&inbox);
    // Sent after the listener is set, so the order of the two texts shows that the kept message is
    // handed over first.
    producer->send(session->createTextMessage("late").get());
    ASSERT_TRUE(inbox.waitFor(2));
    EXPECT_EQ(inbox.text(0), "early");
    EXPECT_EQ(inbox.text(1), "late");
    EXPECT_NE(inbox.threads.at(0), std::this_thread::get_id());  // the reader's, also for a kept one

    consumer->close();
    producer->send(session->createTextMessage("after close").get());
    // Absence cannot be waited for, so the pause gives a wrongly delivered message time to show up
    // before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> hold(inbox.lock);
    EXPECT_EQ(inbox.messages.size(), 2u);
}

TEST(BrokerClient, ClosedConnectionRefusesEveryLaterOperation) {
    std::unique_ptr<cms::Connection> connection = connect();
    std::unique_ptr<cms::Session> session = connection->createSession(cms::Session::AUTO_ACKNOWLEDGE);
    std::unique_ptr<cms::Queue> queue = session->createQueue("client.closed");
    std::unique_ptr<cms::MessageProducer> producer = session->createProducer(queue.get());
    // Session, queue and producer were made while the connection was open; closing it must also
    // stop the objects that came from it.
    connection->close();
    EXPECT_THROW(producer->send(session->createTextMessage("x").get()), cms::CMSException);
    EXPECT_THROW(session->createConsumer(queue.get(), ""), cms::CMSException);
    EXPECT_THROW(connection->start(), cms::CMSException);
    EXPECT_THROW(session->createQueue(""), cms::CMSException);
}
