#pragma once
// A consumer of one topic or queue of a message broker, with an SQL-92
// message selector over the messages' properties. A subclass receives the
// messages and the connection failures; the security monitor derives its
// reply consumer from it.
//
// Lifecycle: construction makes no broker object; run() connects and
// subscribes once, on the calling thread, within the broker client's bounds
// (5 seconds for connecting, 5 for the confirmed subscription), and logs a
// failure instead of throwing; isEnabled() tells whether the subscription
// exists. A consumer whose run() failed stays unsubscribed: make a new one
// to try again. Destruction unsubscribes and disconnects.
//
// Threads: onMessage and onException run on the broker connection's reader
// thread, never on the caller's; a subclass hands their work to its own
// thread (under its own lock). onMessage gets a copy of each message, which
// the subclass owns and deletes; messages reach it one at a time, in
// arrival order. onException is called once when the connection is lost
// (the broker stopped, the socket broke, the broker sent something
// unreadable or an error), with a cms::CMSException naming the cause; the
// consumer receives nothing after it. Exceptions thrown by onMessage are
// logged and go no further.
//
// A subclass's destructor calls cleanup() first: the callbacks must end
// before the subclass they reach is torn down. Callbacks must not delete or
// clean up their own consumer.
#include <memory>
#include <string>

#include "platform/CmsConnection.h"
#include "platform/CmsDestination.h"
#include "platform/CmsMessage.h"

namespace TOLVAMessaging {

class GenericMessageConsumerImpl;

class GenericMessageConsumer {
public:
    // The broker URI when empty.
    static const char* const DefaultBrokerUri;  // "tcp://127.0.0.1:61616?socket.tcpNoDelay=true"

    // A consumer of the topic (useTopic) or queue named `channel`.
    GenericMessageConsumer(const std::string& brokerUri, const std::string& channel, const std::string& selector,
                           bool useTopic);
    // A consumer of an existing destination, which it takes over (the
    // caller's pointer becomes null); a topic consumer when the destination
    // is a topic or a temporary topic. A temporary destination can be
    // consumed only on the connection that made it, so run() fails for one
    // made by another connection (a producer's temporary reply destination,
    // for one).
    GenericMessageConsumer(const std::string& brokerUri, cms::Destination*& destination, const std::string& selector);
    virtual ~GenericMessageConsumer();
    GenericMessageConsumer(const GenericMessageConsumer&) = delete;
    GenericMessageConsumer& operator=(const GenericMessageConsumer&) = delete;

    // Each received message, a copy that the subclass deletes.
    virtual void onMessage(const cms::Message* message) = 0;
    // The loss of the broker connection.
    virtual void onException(const cms::CMSException& exception) = 0;

    // Connects and subscribes; does nothing when subscribed already.
    virtual void run();
    // Whether the subscription exists.
    virtual bool isEnabled();

    // For tests and log lines: what the consumer listens on.
    const std::string& getBrokerUri() const;
    bool getUsingTopic() const;

protected:
    // Unsubscribes and disconnects now; no callback runs once it returns.
    // Later calls do nothing more.
    void cleanup();

private:
    std::unique_ptr<GenericMessageConsumerImpl> impl;
};

}  // namespace TOLVAMessaging
