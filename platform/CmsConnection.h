#pragma once
// Connections to the message broker, and the sessions, producers and
// consumers made on them: the broker client's interface. A connection is
// made by activemq::core::ActiveMQConnectionFactory (platform/
// ActiveMQConnectionFactory.h) and speaks STOMP 1.2 to the broker over one
// TCP connection (platform/StompClient.h).
//
// Waits: making a connection, subscribing (createConsumer, confirmed by the
// broker's receipt), unsubscribing, closing and every send end within the
// client's bound (5 seconds) or throw cms::CMSException. Sends are not
// confirmed by the broker: a send fails when its bytes cannot be written
// within the bound or when the connection is already lost.
//
// Threads: each connection has one reader thread. It calls the message
// listeners of the connection's consumers and the connection's exception
// listener; everything else runs on the caller's thread. Writes are
// serialised per connection, so producers may send from any thread.
// A listener must not close or delete the connection, the session or the
// consumer it is called for (closing waits for running callbacks to end).
//
// Loss: when the broker closes the connection, the socket fails, a frame
// from the broker is unreadable or over its bounds, or the broker sends an
// ERROR that answers no request of ours, the connection is lost at once:
// waits in progress fail, every later operation throws, and the exception
// listener is called once with a cms::CMSException naming the cause. close()
// does not call it.
//
// Ownership: every object is released by its unique_ptr; they may be
// released in any order (a session released after its connection, for
// instance), and releasing one closes it.
#include <memory>
#include <string>

#include "platform/CmsDestination.h"
#include "platform/CmsException.h"
#include "platform/CmsMessage.h"

namespace cms {

class MessageListener {
public:
    virtual ~MessageListener() = default;
    // A received message, which the client keeps and frees after the call
    // (clone it to keep it). Called on the connection's reader thread, one
    // message at a time per consumer, in arrival order. Exceptions thrown
    // here are swallowed by the client.
    virtual void onMessage(const Message* message) = 0;
};

class ExceptionListener {
public:
    virtual ~ExceptionListener() = default;
    // The connection was lost; called once, on the reader thread.
    virtual void onException(const CMSException& exception) = 0;
};

struct DeliveryMode {
    // A persistent message is stored by the broker before it is delivered;
    // a non-persistent one lives only in the broker's memory.
    enum DELIVERY_MODE { PERSISTENT = 0, NON_PERSISTENT = 1 };
};

class MessageProducer {
public:
    virtual ~MessageProducer() = default;
    // PERSISTENT unless changed.
    virtual void setDeliveryMode(int mode) = 0;
    virtual int getDeliveryMode() const = 0;
    // Sends on the producer's destination. Throws when the connection is
    // lost or closed, when the write does not end within the bound, and for
    // a text message holding a zero byte.
    virtual void send(const Message* message) = 0;
    virtual void close() = 0;
};

class MessageConsumer {
public:
    virtual ~MessageConsumer() = default;
    // Messages go to the listener from now on; those that arrived since the
    // consumer was made are handed over first (on the reader thread). Null stops
    // delivery (the messages that arrive meanwhile are kept, at most 1000).
    virtual void setMessageListener(MessageListener* listener) = 0;
    virtual MessageListener* getMessageListener() const = 0;
    // Unsubscribes (confirmed, bounded); no callback runs after it returns.
    virtual void close() = 0;
};

class Session {
public:
    enum AcknowledgeMode { AUTO_ACKNOWLEDGE = 0 };

    virtual ~Session() = default;

    // Names are the broker's; an empty name throws.
    virtual std::unique_ptr<Queue> createQueue(const std::string& name) = 0;
    virtual std::unique_ptr<Topic> createTopic(const std::string& name) = 0;
    // A new destination of this session's connection, unique in it.
    virtual std::unique_ptr<TemporaryQueue> createTemporaryQueue() = 0;
    virtual std::unique_ptr<TemporaryTopic> createTemporaryTopic() = 0;

    virtual std::unique_ptr<MessageProducer> createProducer(const Destination* destination) = 0;
    // Subscribes with an SQL-92 selector over the message properties (empty:
    // every message) and waits for the broker to confirm it; a selector the
    // broker refuses throws with the broker's words. A temporary destination
    // of another connection cannot be consumed and throws.
    virtual std::unique_ptr<MessageConsumer> createConsumer(const Destination* destination,
                                                            const std::string& selector) = 0;

    virtual std::unique_ptr<TextMessage> createTextMessage(const std::string& text) = 0;
    virtual std::unique_ptr<BytesMessage> createBytesMessage(const unsigned char* bytes, int length) = 0;

    virtual void close() = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    // Message delivery starts when a consumer has a listener; start() is
    // kept so that callers state the order they rely on, and throws when
    // the connection is lost.
    virtual void start() = 0;
    // Null stops the notice; no callback runs after the call returns.
    virtual void setExceptionListener(ExceptionListener* listener) = 0;
    virtual std::unique_ptr<Session> createSession(Session::AcknowledgeMode mode) = 0;
    // Says goodbye to the broker (bounded), ends the reader thread and
    // closes the socket. Temporary destinations of the connection end with
    // it.
    virtual void close() = 0;
};

class ConnectionFactory {
public:
    virtual ~ConnectionFactory() = default;
    // A connection, connected and logged in; throws on failure.
    virtual std::unique_ptr<Connection> createConnection() = 0;
};

}  // namespace cms
