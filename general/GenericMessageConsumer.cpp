/*
 * Receives messages from a broker queue or topic and hands them to the owning consumer object.
 * Nothing connects until run, which builds the connection, session, destination and message
 * consumer in that order and registers the implementation object as listener. Messages then arrive
 * on the client's reader thread, where each is cloned and the copy is given to the owner's
 * onMessage. Broker errors during set-up are logged, not thrown, so isEnabled tells whether run
 * succeeded. cleanup takes the chain down from the consumer back to the connection, and
 * destruction does the same.
 */
#include "general/GenericMessageConsumer.h"

#include "general/BrokerFailureLog.h"
#include "general/ProductLogger.h"
#include "platform/ActiveMQConnectionFactory.h"
#include "platform/Runnable.h"

namespace TOLVAMessaging {

const char* const GenericMessageConsumer::DefaultBrokerUri = "tcp://127.0.0.1:61616?socket.tcpNoDelay=true";

namespace {

std::string uriOrDefault(const std::string& uri) {
    return uri.empty() ? GenericMessageConsumer::DefaultBrokerUri : uri;
}

// Without a destination the answer is false, which makes run create a queue. Temporary topics
// count as topics.
bool isTopic(const cms::Destination* destination) {
    if (destination == nullptr) return false;
    const cms::Destination::DestinationType type = destination->getDestinationType();
    return type == cms::Destination::TOPIC || type == cms::Destination::TEMPORARY_TOPIC;
}

}  // namespace

// Owns every broker object of one consumer and receives the broker client's
// callbacks, which it hands to the owning consumer.
class GenericMessageConsumerImpl : public cms::ExceptionListener,
                                   public cms::MessageListener,
                                   public decaf::lang::Runnable {
public:
    // Stores the channel name only; the destination needs a session and is made in run.
    GenericMessageConsumerImpl(GenericMessageConsumer& owning, const std::string& uri, const std::string& channelName,
                               const std::string& messageSelector, bool topic)
        : useTopic(topic), brokerUri(uriOrDefault(uri)), owner(owning), selector(messageSelector),
          channel(channelName) {}
    GenericMessageConsumerImpl(GenericMessageConsumer& owning, const std::string& uri, cms::Destination*& given,
                               const std::string& messageSelector)
        : destination(given), useTopic(isTopic(given)), brokerUri(uriOrDefault(uri)), owner(owning),
          selector(messageSelector) {
        // Ownership has moved to this object, so the caller's pointer is cleared to prevent a
        // second delete. This happens in the body because isTopic still reads the pointer in the
        // initialiser list.
        given = nullptr;
    }
    ~GenericMessageConsumerImpl() override { cleanup(); }

    void run() override {
        // A second call is ignored while a consumer exists. After a failure before its creation,
        // run can be tried again.
        if (consumer) return;
        try {
            {
                activemq::core::ActiveMQConnectionFactory factory(brokerUri, "", "");
                connection = factory.createConnection();
            }
            connection->start();
            connection->setExceptionListener(this);
            // In this mode the session acknowledges a message itself once the listener has
            // returned, so onMessage does no acknowledging.
            session = connection->createSession(cms::Session::AUTO_ACKNOWLEDGE);
            // A destination handed over at construction is used as it is.
            if (!destination) {
                if (useTopic) {
                    destination = session->createTopic(channel);
                } else {
                    destination = session->createQueue(channel);
                }
            }
            consumer = session->createConsumer(destination.get(), selector);
            // Comes last, when the objects a callback relies on are in place; messages may arrive
            // as soon as the listener is set.
            consumer->setMessageListener(this);
        } catch (const cms::CMSException& exception) {
            logBrokerFailure("A CMS exception occurred initialising a message consumer: '" + exception.getMessage() +
                             "'");
        } catch (...) {
            logBrokerFailure("A CMS exception occurred initialising a message consumer");
        }
    }

    // On the reader thread.
    void onMessage(const cms::Message* message) override {
        try {
            // The client keeps ownership of the message it passes in, so the owner needs a copy
            // that outlives the callback.
            std::unique_ptr<cms::Message> copy = message->clone();
            // Ownership is released before the call begins, so the copy is the owner's even if its
            // onMessage throws. Such exceptions are logged below and do not reach the client's
            // reader thread.
            owner.onMessage(copy.release());  // the owner deletes it
        } catch (const cms::CMSException& exception) {
            logBrokerFailure("A CMS exception occurred consuming a message: '" + exception.getMessage() + "'");
        } catch (...) {
            logBrokerFailure("A CMS exception occurred consuming a message");
        }
    }

    // On the reader thread.
    void onException(const cms::CMSException& exception) override { owner.onException(exception); }

    // Closes the consumer first, so that deliveries stop before the objects they depend on go.
    // Each close has its own handler, so a CMS exception in one does not keep the others from
    // being closed. The resets make a second call harmless, as when the destructor follows an
    // explicit cleanup.
    void cleanup() {
        try {
            if (consumer) consumer->close();
        } catch (const cms::CMSException& exception) {
            Debug::logDebugEvent(
                "Exception while closing consumers before their sessions and connections are destroyed. Details: " +
                exception.getMessage());
        }
        // Done after a failed close as well; from here isEnabled is false.
        consumer.reset();
        destination.reset();
        try {
            if (session) session->close();
        } catch (const cms::CMSException& exception) {
            Debug::logDebugEvent("Exception while closing sessions. Details: " + exception.getMessage());
        }
        session.reset();
        try {
            if (connection) connection->close();
        } catch (const cms::CMSException& exception) {
            Debug::logDebugEvent("Exception while closing closing connections. Details: " + exception.getMessage());
        }
        connection.reset();
    }

    // Members are destroyed in reverse order, so this declaration order matches cleanup: consumer,
    // destination, session, connection.
    std::unique_ptr<cms::Connection> connection;
    std::unique_ptr<cms::Session> session;
    std::unique_ptr<cms::Destination> destination;
    std::unique_ptr<cms::MessageConsumer> consumer;
    bool useTopic;
    std::string brokerUri;
    // A plain reference suffices because the owner holds this object and outlives it.
    GenericMessageConsumer& owner;
    std::string selector;
    // Stays empty when a ready destination was given.
    std::string channel;
};

// The implementation only stores the reference to *this during construction and calls nothing on
// it.
GenericMessageConsumer::GenericMessageConsumer(const std::string& brokerUri, const std::string& channel,
                                               const std::string& selector, bool useTopic)
    : impl(std::make_unique<GenericMessageConsumerImpl>(*this, brokerUri, channel, selector, useTopic)) {}

GenericMessageConsumer::GenericMessageConsumer(const std::string& brokerUri, cms::Destination*& destination,
                                               const std::string& selector)
    : impl(std::make_unique<GenericMessageConsumerImpl>(*this, brokerUri, destination, selector)) {}

// Defined here, where GenericMessageConsumerImpl is complete, as the unique_ptr needs that to
// delete it.
GenericMessageConsumer::~GenericMessageConsumer() = default;

void GenericMessageConsumer::run() { impl->run(); }

// True from the creation of the broker consumer until cleanup; it does not show whether the
// connection has since failed.
bool GenericMessageConsumer::isEnabled() { return impl->consumer != nullptr; }

const std::string& GenericMessageConsumer::getBrokerUri() const { return impl->brokerUri; }

bool GenericMessageConsumer::getUsingTopic() const { return impl->useTopic; }

// A consumer built from a channel name can be run again afterwards, since run makes its
// destination anew.
void GenericMessageConsumer::cleanup() { impl->cleanup(); }

}  // namespace TOLVAMessaging
