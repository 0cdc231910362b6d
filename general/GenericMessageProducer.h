#pragma once
// A producer of messages for one topic or queue of a message broker, made on
// the server's main thread and used only there. The security monitor derives
// its request producer from it; the data change notifications use it as it
// is.
//
// Lifecycle: the constructor connects at once (enabled); a failure there
// sets the failed flag and leaves it disabled. It stays enabled until
// setEnabled(false), a failed send or destruction; setEnabled(true) on a
// disabled producer connects again (a new connection, session, destination
// and broker producer). The reply destination belongs to the connection and
// must be set again after re-enabling.
//
// Failures never throw: every operation that can fail returns null on
// success or an interned failure text (release it with Str_Delete_Ex), which
// it has also written to the program log at LogAlways. A failed send
// disables the producer and leaves the failed flag as it was; only a failed
// enabling and setDCNSentSuccess(false) set the flag.
//
// Bounds: connecting and each send end within 5 seconds (the broker client's
// bound, platform/CmsConnection.h); a lost broker connection fails the next
// send at once. Sends are non-persistent and not confirmed by the broker.
//
// Log lines (program log): enabling at LogMinimal, the steps of enabling and
// cleaning up at level 6, every send and the text of a text message at
// level 10. The producer's callers decide what goes into a body.
#include <map>
#include <memory>
#include <string>

#include "platform/CmsDestination.h"

namespace TOLVAMessaging {

class GenericMessageProducerImpl;

class GenericMessageProducer {
public:
    // `brokerUri` is "tcp://HOST:PORT" with an optional query (see
    // platform/ActiveMQConnectionFactory.h); `useTopic` chooses a topic or a
    // queue named `channel`; `name` (may be null, empty or blank: none)
    // appears in the log lines only.
    GenericMessageProducer(const std::string& brokerUri, const std::string& channel, bool useTopic,
                           const char* name);
    // Disconnects.
    virtual ~GenericMessageProducer();
    GenericMessageProducer(const GenericMessageProducer&) = delete;
    GenericMessageProducer& operator=(const GenericMessageProducer&) = delete;

    // Connects (true) or disconnects (false); nothing happens when it is
    // already so. Null or the failure text; a failure sets the failed flag.
    const char* setEnabled(bool enabled);
    // Whether a broker producer is held.
    bool isEnabled() const;
    bool isFailed() const { return failed; }
    // Sets the failed flag to !success.
    void setDCNSentSuccess(bool success) { failed = !success; }

    // Sends a text message (with the reply destination as its reply-to when
    // one is set). Disabled, or a text that is empty or only white space:
    // nothing is sent and the result is null.
    const char* sendTextMessage(const std::string& text);
    // Sends a bytes message with the single string property "HasHandler" =
    // "false". Disabled: nothing is sent, null.
    const char* sendByteMessage(const unsigned char* bytes, unsigned size);
    // The same with these string properties (an empty map: "HasHandler" =
    // "false" instead). A property name that the broker keeps for itself
    // ("destination", "reply-to"...) fails the send.
    const char* sendByteMessage(const unsigned char* bytes, unsigned size,
                                std::map<std::string, std::string> properties);

    // The reply-to of every later message becomes the topic (true) or queue
    // named `name`; does nothing while disabled.
    void setReplyDestination(const std::string& name, bool topic);
    // The same with a new temporary topic or queue of this producer's
    // connection: only that connection may consume from it.
    void setTemporaryReplyDestination(bool topic);
    // A copy of the reply destination, owned by the caller; null when none.
    cms::Destination* getReplyDestination();

    const std::string& getBrokerUri() const;
    const std::string& getChannelName() const;
    bool getUsingTopic() const;
    bool getUsingQueue() const { return !getUsingTopic(); }
    // Text messages sent since construction (bytes messages do not count).
    int getNumberOfTextMessages() const;

private:
    std::unique_ptr<GenericMessageProducerImpl> impl;
    bool failed = false;
};

}  // namespace TOLVAMessaging
