/*
 * Holds one broker connection, session, destination and producer, and sends text and byte messages
 * through them. The outer class forwards to the Impl, which keeps all broker state, and adds the
 * failed flag. Enabling builds the chain from connection to producer. A failed enabling or a
 * failed send turns the exception into a logged, interned text and runs cleanup(), which empties
 * the whole chain. Sends do nothing until setEnabled(true) has built the chain again, and a reply
 * destination can be set only while a session exists.
 */
#include "general/GenericMessageProducer.h"

#include <cctype>
#include <climits>

#include "general/BrokerFailureLog.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "platform/ActiveMQConnectionFactory.h"

namespace TOLVAMessaging {

namespace {

using Debug::Logger;

constexpr unsigned StepLevel = 6;
constexpr unsigned SendLevel = 10;

Logger& programLog() { return Logger::getLogger(); }

// An empty text counts as blank too, because the loop then finds no visible character. The bytes
// are read as unsigned char since std::isspace is undefined for negative values other than EOF:
// 0xE9 in a signed char would be -23.
bool blank(const std::string& text) {
    for (unsigned char c : text) {
        if (!std::isspace(c)) return false;
    }
    return true;
}

// The failure text, interned and logged.
const char* failure(const std::string& text) {
    // Operations that return a result fail through here. Those without one, such as cleanup() and
    // the reply destination setters, call logBrokerFailure directly.
    logBrokerFailure(text);
    return Str_Save_Ex(nullptr, text.c_str());
}

}  // namespace

// Owns every broker object of one producer; each is absent while the
// producer is not enabled.
class GenericMessageProducerImpl {
public:
    // The null test on producerName comes before blank(), since building a std::string from a null
    // pointer is undefined. A null, empty or blank name is stored as empty, the one form that the
    // log code tests for.
    GenericMessageProducerImpl(const std::string& uri, const std::string& channelName, bool topic,
                               const char* producerName)
        : brokerUri(uri), channel(channelName), name(producerName && !blank(producerName) ? producerName : ""),
          useTopic(topic) {}

    // The producer pointer is itself the enabled state, so there is no separate flag to keep in
    // step. Any path that gives up the connection must also reset this pointer.
    bool isEnabled() const { return producer != nullptr; }

    const char* setEnabled(bool enabled) {
        if (enabled == isEnabled()) return nullptr;
        if (!enabled) {
            cleanup();
            return nullptr;
        }
        // The escaped copies are for the log lines only; the factory and the session get the
        // stored texts unchanged.
        const std::string shownUri = logEscape(brokerUri.c_str());
        const std::string shownChannel = logEscape(channel.c_str());
        if (name.empty()) {
            programLog().writeLn(Logger::LogMinimal, "Initialising message producer (broker='%s', channel='%s')",
                                 shownUri.c_str(), shownChannel.c_str());
        } else {
            programLog().writeLn(Logger::LogMinimal, "Initialising message producer '%s' (broker='%s', channel='%s')",
                                 logEscape(name.c_str()).c_str(), shownUri.c_str(), shownChannel.c_str());
        }
        const char* result = nullptr;
        try {
            {
                // The factory is needed only to make the connection and is destroyed at the end of
                // this block, while the connection lives on in the member.
                activemq::core::ActiveMQConnectionFactory factory(brokerUri, "", "");
                connection = factory.createConnection();
            }
            connection->start();
            // The session is not transacted, so a send needs no commit after it.
            session = connection->createSession(cms::Session::AUTO_ACKNOWLEDGE);
            if (useTopic) {
                programLog().writeLn(StepLevel, "Creating topic");
                destination = session->createTopic(channel);
            } else {
                programLog().writeLn(StepLevel, "Creating queue");
                destination = session->createQueue(channel);
            }
            producer = session->createProducer(destination.get());
            // The broker need not store non-persistent messages, so those still waiting there can
            // be lost when it restarts.
            producer->setDeliveryMode(cms::DeliveryMode::NON_PERSISTENT);
            programLog().writeLn(StepLevel, "Producer initialised");
            return nullptr;
        } catch (const cms::CMSException& exception) {
            result = failure("A CMS exception occurred initialising a message producer: '" + exception.getMessage() +
                             "'");
        } catch (...) {
            result = failure("An exception occurred initialising a message producer");
        }
        // Both handlers end here. The failure may have come after the connection or session was
        // made, or even after the producer was, so everything is dropped. isEnabled() is then
        // false and a later setEnabled(true) starts from nothing.
        cleanup();
        return result;
    }

    const char* sendTextMessage(const std::string& text) {
        // A skipped send returns null just as a successful one does; a caller that must tell them
        // apart has to check isEnabled() and the text beforehand.
        if (!isEnabled() || blank(text)) return nullptr;
        const char* result = nullptr;
        try {
            logNamed(SendLevel, "Sending a text message", "Sending a text message on producer '%s'");
            // The text is passed as an argument to "%s", never as the format, so a percent sign in
            // it is not taken as a conversion.
            programLog().writeLn(SendLevel, "%s", logEscape(text.data(), text.size()).c_str());
            const std::unique_ptr<cms::TextMessage> message = session->createTextMessage(text);
            if (replyDestination) message->setCMSReplyTo(replyDestination.get());
            producer->send(message.get());
            // Counted only once send() has returned, so a failed send leaves the number alone.
            // cleanup() does not reset it, so it runs on across re-enabling.
            ++textMessages;
            programLog().writeLn(SendLevel, "Message sent");
            return nullptr;
        } catch (const cms::CMSException& exception) {
            result = failure("A CMS exception occurred sending a text message: '" + exception.getMessage() + "'");
        } catch (...) {
            result = failure("An unexpected exception occurred sending a text message");
        }
        // A failed send gives up the connection and the reply destination as well. Later sends
        // return null without sending until the producer is enabled again.
        cleanup();
        return result;
    }

    const char* sendByteMessage(const unsigned char* bytes, unsigned size,
                                const std::map<std::string, std::string>& properties) {
        if (!isEnabled()) return nullptr;
        const char* result = nullptr;
        try {
            logNamed(SendLevel, "Sending a byte message", "Sending a byte message on producer '%s'");
            programLog().writeLn(SendLevel, "Message size: %d", static_cast<int>(size > INT_MAX ? INT_MAX : size));
            // createBytesMessage takes an int, so a larger size must not reach the cast below. For
            // example 2147483648 is logged as 2147483647 and then thrown into the handler below,
            // which disables the producer like any other failed send.
            if (size > INT_MAX) throw cms::CMSException("a bytes message cannot hold more than 2 GiB");
            const std::unique_ptr<cms::BytesMessage> message =
                session->createBytesMessage(bytes, static_cast<int>(size));
            for (const auto& property : properties) message->setStringProperty(property.first, property.second);
            // The default is added only to an empty map. A map with entries goes out as given, so
            // a caller that needs HasHandler there must include it.
            if (properties.empty()) message->setStringProperty("HasHandler", "false");
            if (replyDestination) message->setCMSReplyTo(replyDestination.get());
            producer->send(message.get());
            programLog().writeLn(SendLevel, "Message sent");
            return nullptr;
        } catch (const cms::CMSException& exception) {
            result = failure("A CMS exception occurred sending a byte message: '" + exception.getMessage() + "'");
        } catch (...) {
            result = failure("An unexpected exception occurred sending a text message");
        }
        cleanup();
        return result;
    }

    void setReplyDestination(const std::string& replyName, bool topic) {
        // Without a session there is nothing to create the destination with, so the call is
        // ignored and the name is not remembered for a later enabling.
        if (!session) return;
        try {
            if (topic) {
                replyDestination = session->createTopic(replyName);
            } else {
                replyDestination = session->createQueue(replyName);
            }
        } catch (const cms::CMSException& exception) {
            // The member is assigned only after the create call returns, so on this exception the
            // earlier reply destination stays in use and the producer stays enabled.
            logBrokerFailure("A CMS exception occurred setting the reply destination: '" + exception.getMessage() +
                             "'");
        }
    }

    void setTemporaryReplyDestination(bool topic) {
        if (!session) return;
        try {
            if (topic) {
                replyDestination = session->createTemporaryTopic();
            } else {
                replyDestination = session->createTemporaryQueue();
            }
        } catch (const cms::CMSException& exception) {
            logBrokerFailure("A CMS exception occurred setting the reply destination: '" + exception.getMessage() +
                             "'");
        }
    }

    cms::Destination* getReplyDestination() const {
        // The clone is released from its smart pointer, so the caller must delete it; it remains
        // valid after cleanup() drops the member.
        return replyDestination ? replyDestination->clone().release() : nullptr;
    }

    // Brings the object back to the disabled state from any stage of enabling, which is why
    // session and connection are tested for null. It may be called repeatedly.
    void cleanup() {
        logNamed(StepLevel, "Cleaning up message producer", "Cleaning up message producer '%s'");
        try {
            destination.reset();
            replyDestination.reset();
            producer.reset();
            // The session is closed before the connection it belongs to. If this close throws, the
            // connection's close is skipped and the resets after the handlers drop the connection
            // instead.
            if (session) session->close();
            if (connection) connection->close();
            session.reset();
            connection.reset();
            programLog().writeLn(StepLevel, "Message producer was cleaned up after sending %d text messages",
                                 textMessages);
        } catch (const cms::CMSException& exception) {
            logBrokerFailure("A CMS exception occurred cleaning up the message producer: '" + exception.getMessage() +
                             "'");
        } catch (...) {
            logBrokerFailure("An exception occurred cleaning up the message producer.");
        }
        // Each reference is cleared whatever failed above.
        destination.reset();
        replyDestination.reset();
        producer.reset();
        session.reset();
        connection.reset();
    }

    // A line without the name, or with it where the producer has one.
    void logNamed(unsigned level, const char* plain, const char* withName) const {
        // withName is used as the format itself, so it must hold exactly one %s; plain is passed
        // as an argument.
        if (name.empty()) {
            programLog().writeLn(level, "%s", plain);
        } else {
            programLog().writeLn(level, withName, logEscape(name.c_str()).c_str());
        }
    }

    // Filled by setEnabled() in the order connection, session, destination, producer, since each
    // step uses the ones before. The reply destination is set separately.
    std::unique_ptr<cms::Destination> destination;
    std::unique_ptr<cms::Destination> replyDestination;
    std::unique_ptr<cms::MessageProducer> producer;
    std::unique_ptr<cms::Session> session;
    std::unique_ptr<cms::Connection> connection;
    std::string brokerUri;
    std::string channel;
    std::string name;  // empty: none
    bool useTopic;
    int textMessages = 0;
};

GenericMessageProducer::GenericMessageProducer(const std::string& brokerUri, const std::string& channel, bool useTopic,
                                               const char* name)
    : impl(std::make_unique<GenericMessageProducerImpl>(brokerUri, channel, useTopic, name)) {
    // A constructor cannot return the failure text, so only the flag tells the caller; the text
    // itself is in the log.
    if (impl->setEnabled(true) != nullptr) failed = true;
}

GenericMessageProducer::~GenericMessageProducer() {
    if (impl->isEnabled()) impl->setEnabled(false);
    impl->cleanup();
}

const char* GenericMessageProducer::setEnabled(bool enabled) {
    const char* result = impl->setEnabled(enabled);
    // Success does not clear the flag: after a failed attempt and a good one, isFailed() stays
    // true until setDCNSentSuccess(true).
    if (result != nullptr) failed = true;
    return result;
}

bool GenericMessageProducer::isEnabled() const { return impl->isEnabled(); }

const char* GenericMessageProducer::sendTextMessage(const std::string& text) { return impl->sendTextMessage(text); }

const char* GenericMessageProducer::sendByteMessage(const unsigned char* bytes, unsigned size) {
    // The empty map makes the shared send add the default property.
    return impl->sendByteMessage(bytes, size, {});
}

const char* GenericMessageProducer::sendByteMessage(const unsigned char* bytes, unsigned size,
                                                    std::map<std::string, std::string> properties) {
    return impl->sendByteMessage(bytes, size, properties);
}

void GenericMessageProducer::setReplyDestination(const std::string& name, bool topic) {
    impl->setReplyDestination(name, topic);
}

void GenericMessageProducer::setTemporaryReplyDestination(bool topic) { impl->setTemporaryReplyDestination(topic); }

cms::Destination* GenericMessageProducer::getReplyDestination() { return impl->getReplyDestination(); }

// The references returned here and by getChannelName() point into the Impl and end with this
// producer.
const std::string& GenericMessageProducer::getBrokerUri() const { return impl->brokerUri; }
const std::string& GenericMessageProducer::getChannelName() const { return impl->channel; }
bool GenericMessageProducer::getUsingTopic() const { return impl->useTopic; }
int GenericMessageProducer::getNumberOfTextMessages() const { return impl->textMessages; }

}  // namespace TOLVAMessaging
