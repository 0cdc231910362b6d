// Broker messaging figures, run by hand against a private broker that it
// starts (tests/support/BrokerProcess.h):
//   named     - request/reply round trips as the security monitor makes them:
//               a bytes request with "Type" = "SSS" on "QEB.INTEROP" through
//               the producer, its reply-to the named queue "KESTRO.SERVER",
//               answered by a stand-in service and received by a consumer over
//               the producer's reply destination;
//   temporary - the same round trips with a temporary reply queue (consumed on
//               the requesting connection itself, as temporary queues must be);
//   one way   - 1 KiB bytes messages per second from 1 producer, then from 10
//               producers on 10 threads, to one consumer.
// It prints each figure and the ratios temporary/named and 10/1 producers.
//
//   bench_BrokerRoundTrip [--round-trips N] [--messages M]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/CommandLine.h"
#include "general/GenericMessageConsumer.h"
#include "general/GenericMessageProducer.h"
#include "platform/ActiveMQConnectionFactory.h"
#include "tests/support/BrokerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The connection is started before it is handed back, so a consumer made on it can be given
// messages as soon as it has a listener.
std::unique_ptr<cms::Connection> connect(const std::string& uri) {
    activemq::core::ActiveMQConnectionFactory factory(uri, "", "");
    std::unique_ptr<cms::Connection> connection = factory.createConnection();
    connection->start();
    return connection;
}

// Counts what arrives; the main thread waits for a count.
class Counter {
public:
    // Called on the thread that delivers messages; the lock makes the new count visible to the
    // waiting thread.
    void arrived() {
        std::lock_guard<std::mutex> hold(lock_);
        ++count_;
        changed_.notify_all();
    }
    // The count is never reset, so callers pass a running total and not a number of further
    // messages. The condition is tested before sleeping, so arrivals that came before the call are
    // not missed. False means that 30 seconds passed with the count still short.
    bool waitFor(long count) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return count_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    long count_ = 0;
};

class CountingConsumer : public TOLVAMessaging::GenericMessageConsumer {
public:
    CountingConsumer(const std::string& uri, cms::Destination*& destination, Counter& counter)
        : GenericMessageConsumer(uri, destination, ""), counter_(counter) {}
    CountingConsumer(const std::string& uri, const std::string& queue, Counter& counter)
        : GenericMessageConsumer(uri, queue, "", false), counter_(counter) {}
    // The cleanup is called here, while counter_ and this class's onMessage still exist; once the
    // base destructor runs, the overrides of this class are no longer reached.
    ~CountingConsumer() override { cleanup(); }
    void onMessage(const cms::Message* message) override {
        // This override frees the message it is given, unlike the cms::MessageListener classes
        // here, which leave theirs alone. It does so before counting, so the waiting thread
        // resumes with that message already gone.
        delete message;
        counter_.arrived();
    }
    // The counter is not told, so a thread in waitFor goes on until its count is reached or its 30
    // seconds are over.
    void onException(const cms::CMSException& exception) override {
        std::fprintf(stderr, "consumer lost its connection: %s\n", exception.getMessage().c_str());
    }

private:
    Counter& counter_;
};

// The security service's part: answers every request on its reply-to.
class StandInService : public cms::MessageListener {
public:
    StandInService(const std::string& uri, const std::string& queue)
        : connection_(connect(uri)), session_(connection_->createSession(cms::Session::AUTO_ACKNOWLEDGE)) {
        queue_ = session_->createQueue(queue);
        consumer_ = session_->createConsumer(queue_.get(), "Type = 'SSS'");
        // Set last: the connection is already started, so onMessage may run from here on. The
        // selector above leaves messages without "Type" = "SSS" on the queue.
        consumer_->setMessageListener(this);
    }
    // Closing the consumer first ends deliveries before the members go; they are destroyed in
    // reverse order, beginning with producer_, which onMessage uses.
    ~StandInService() override { consumer_->close(); }

    void onMessage(const cms::Message* message) override {
        const cms::Destination* replyTo = message->getCMSReplyTo();
        // A request without a reply-to gets no answer.
        if (replyTo == nullptr) return;
        std::unique_ptr<cms::MessageProducer>& producer = producerFor(*replyTo);
        const unsigned char answer[] = "<answer/>";
        // The size leaves out the terminating zero: the array has 10 bytes and 9 are sent.
        std::unique_ptr<cms::BytesMessage> reply = session_->createBytesMessage(answer, sizeof answer - 1);
        reply->setStringProperty("Type", "SSS");
        producer->send(reply.get());
    }

private:
    // Keeps one producer for the latest reply destination and replaces it only when the
    // destination changes, so a run of 1000 requests with the same reply-to makes one producer,
    // not 1000. The destination is cloned because the one passed in belongs to the message, while
    // replyTo_ is compared with later requests.
    std::unique_ptr<cms::MessageProducer>& producerFor(const cms::Destination& destination) {
        if (!replyTo_ || !replyTo_->equals(destination)) {
            replyTo_ = destination.clone();
            producer_ = session_->createProducer(replyTo_.get());
            producer_->setDeliveryMode(cms::DeliveryMode::NON_PERSISTENT);
        }
        return producer_;
    }

    std::unique_ptr<cms::Connection> connection_;
    std::unique_ptr<cms::Session> session_;
    std::unique_ptr<cms::Queue> queue_;
    std::unique_ptr<cms::MessageConsumer> consumer_;
    std::unique_ptr<cms::Destination> replyTo_;
    std::unique_ptr<cms::MessageProducer> producer_;
};

// Both kinds of round trip send this same body, so their ratio is not affected by the request's
// size.
const std::string RequestBody = "<ServerSecurityMessage name=\"AccessCheckRequest\"><param name=\"id\">1</param>"
                                "</ServerSecurityMessage>";

// Round trips with the named reply queue; the time of one in microseconds.
double namedRoundTrips(const std::string& uri, int count) {
    StandInService service(uri, "QEB.INTEROP");
    TOLVAMessaging::GenericMessageProducer producer(uri, "QEB.INTEROP", false, "Server Side Security");
    producer.setReplyDestination("KESTRO.SERVER", false);
    Counter replies;
    cms::Destination* replyDestination = producer.getReplyDestination();
    // Declared after the counter and the producer, and so destroyed before them: it counts into
    // the one and reads from the other's reply destination.
    CountingConsumer consumer(uri, replyDestination, replies);
    consumer.run();
    // Checked before the clock starts, so that a missing link ends the run instead of being timed.
    if (!producer.isEnabled() || !consumer.isEnabled()) throw std::runtime_error("no broker link");
    const auto* body = reinterpret_cast<const unsigned char*>(RequestBody.data());
    const Clock::time_point start = Clock::now();
    for (int i = 1; i <= count; ++i) {
        // A null result means sent; otherwise it is the text of the failure.
        if (const char* failure = producer.sendByteMessage(body, RequestBody.size(), {{"Type", "SSS"}})) {
            throw std::runtime_error(failure);
        }
        // One request is under way at a time: the next is sent only when the total of replies has
        // reached i.
        if (!replies.waitFor(i)) throw std::runtime_error("no reply");
    }
    // For example, 1000 trips in 0.5 seconds give 500 microseconds each. The count must be above
    // zero.
    return secondsSince(start) * 1e6 / count;
}

// Round trips with a temporary reply queue of the requesting connection.
double temporaryRoundTrips(const std::string& uri, int count) {
    StandInService service(uri, "QEB.INTEROP");
    std::unique_ptr<cms::Connection> connection = connect(uri);
    std::unique_ptr<cms::Session> session = connection->createSession(cms::Session::AUTO_ACKNOWLEDGE);
    std::unique_ptr<cms::Queue> requests = session->createQueue("QEB.INTEROP");
    std::unique_ptr<cms::TemporaryQueue> replyQueue = session->createTemporaryQueue();
    std::unique_ptr<cms::MessageProducer> producer = session->createProducer(requests.get());
    producer->setDeliveryMode(cms::DeliveryMode::NON_PERSISTENT);
    std::unique_ptr<cms::MessageConsumer> consumer = session->createConsumer(replyQueue.get(), "");
    Counter replies;
    struct Listener : cms::MessageListener {
        explicit Listener(Counter& c) : counter(c) {}
        void onMessage(const cms::Message*) override { counter.arrived(); }
        Counter& counter;
    } listener(replies);
    consumer->setMessageListener(&listener);
    const auto* body = reinterpret_cast<const unsigned char*>(RequestBody.data());
    const Clock::time_point start = Clock::now();
    for (int i = 1; i <= count; ++i) {
        std::unique_ptr<cms::BytesMessage> request =
            session->createBytesMessage(body, static_cast<int>(RequestBody.size()));
        request->setStringProperty("Type", "SSS");
        request->setCMSReplyTo(replyQueue.get());
        producer->send(request.get());
        if (!replies.waitFor(i)) throw std::runtime_error("no reply");
    }
    // Taken before the close, so that closing the consumer is not part of the figure.
    const double perTrip = secondsSince(start) * 1e6 / count;
    // The listener and the counter are declared after the consumer and would be destroyed before
    // it, so deliveries are ended here while both still exist.
    consumer->close();
    return perTrip;
}

// Messages per second, one way, from `producers` producers on as many
// threads, `total` messages of 1 KiB in all.
double oneWay(const std::string& uri, int producers, int total) {
    // Gives each call a queue of its own, so messages of an earlier round cannot be counted in a
    // later one.
    static int round = 0;
    const std::string queue = "bench.oneway." + std::to_string(++round);
    Counter received;
    CountingConsumer consumer(uri, queue, received);
    // The consumer runs before the first send, and the producers are built before the clock
    // starts, so setting up is not timed.
    consumer.run();
    if (!consumer.isEnabled()) throw std::runtime_error("no consumer");
    std::vector<std::unique_ptr<TOLVAMessaging::GenericMessageProducer>> senders;
    for (int i = 0; i < producers; ++i) {
        senders.push_back(std::make_unique<TOLVAMessaging::GenericMessageProducer>(uri, queue, false, "Bench"));
    }
    const std::vector<unsigned char> body(1024, 'm');
    std::atomic<int> failures{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < producers; ++i) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            for (int n = 0; n < total / producers; ++n) {
                // Failures are counted, not thrown, since an exception leaving a thread's function
                // would end the program.
                if (senders[i]->sendByteMessage(body.data(), body.size(), {{"n", std::to_string(n)}})) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The division drops a remainder: 20005 messages from 10 producers are 2000 each, so 20000 are
    // expected, not 20005.
    const long expected = static_cast<long>(total / producers) * producers;
    // A failed send skips the wait, which could then only run out.
    if (failures != 0 || !received.waitFor(expected)) throw std::runtime_error("messages lost");
    // The clock stops when the last message has been received, so this is the rate of delivery and
    // not of sending.
    return expected / secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int roundTrips = bench::integerOption(argc, argv, "--round-trips", 1000);
    const int messages = bench::integerOption(argc, argv, "--messages", 20000);
    try {
        testsupport::BrokerProcess broker;
        // The options send small packets without delay and turn off the inactivity check of the
        // connection.
        const std::string uri = broker.uri() + "?socket.tcpNoDelay=true&wireFormat.maxInactivityDuration=0";
        namedRoundTrips(uri, 100);  // warm the broker up
        const double named = namedRoundTrips(uri, roundTrips);
        const double temporary = temporaryRoundTrips(uri, roundTrips);
        std::printf("round trips (%d each):\n", roundTrips);
        std::printf("  named reply queue KESTRO.SERVER  %8.1f us per round trip, %7.0f per second\n", named,
                    1e6 / named);
        std::printf("  temporary reply queue            %8.1f us per round trip, %7.0f per second\n", temporary,
                    1e6 / temporary);
        // Above 1 the temporary queue is the slower, as these are times; the producers' ratio
        // below compares rates, so there above 1 means faster.
        std::printf("  ratio temporary/named            %8.2f\n", temporary / named);
        oneWay(uri, 1, messages / 4);  // warm up
        const double single = oneWay(uri, 1, messages);
        const double ten = oneWay(uri, 10, messages);
        std::printf("one way, 1 KiB bytes messages (%d each):\n", messages);
        std::printf("  1 producer                       %8.0f messages per second\n", single);
        std::printf("  10 producers                     %8.0f messages per second\n", ten);
        std::printf("  ratio 10/1 producers             %8.2f\n", ten / single);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "bench_BrokerRoundTrip: %s\n", failure.what());
        return 1;
    }
    return 0;
}
