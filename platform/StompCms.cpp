/*
 * Translates between cms:: objects and STOMP frames in both directions. Outgoing, a producer turns
 * a message into a SEND frame and hands it to the client on the caller's thread; incoming, a
 * consumer's handler runs on the client's reader thread, builds a message from the frame and
 * passes it to the listener. A connection, its sessions and their producers and consumers share
 * one StompClient through shared_ptr, so closing the connection ends traffic for them all, while
 * closing a session or producer merely sets its own flag. Destinations and messages are values
 * that own copies of what they refer to.
 */
#include "platform/StompCms.h"

#include <atomic>
#include <cstring>
#include <map>
#include <set>

namespace stomp {

namespace {

// ---- destinations

class StompDestination {
public:
    StompDestination(std::string wireName, std::string name, std::string owner)
        : wireName_(std::move(wireName)), name_(std::move(name)), owner_(std::move(owner)) {}
    virtual ~StompDestination() = default;

    // "/queue/NAME" and the like.
    const std::string& wireName() const { return wireName_; }
    const std::string& name() const { return name_; }
    // The id of the connection a temporary destination belongs to; empty
    // for one of another client.
    const std::string& owner() const { return owner_; }

private:
    // Kept in full beside the name, because "/temp-queue/X" and "/remote-temp-queue/X" share class
    // and name and differ in the prefix alone.
    std::string wireName_;
    std::string name_;
    std::string owner_;
};

// Joins one cms:: interface to the stored names. The kind is fixed by the template argument, so an
// object's class and its getDestinationType() cannot disagree; the concrete classes add the kind's
// name getter and clone().
template <class Interface, cms::Destination::DestinationType Type>
class DestinationOf : public Interface, public StompDestination {
public:
    using StompDestination::StompDestination;
    cms::Destination::DestinationType getDestinationType() const override { return Type; }
    bool equals(const cms::Destination& other) const override {
        // The cast goes to this same instantiation, so a queue and a topic differ whatever their
        // names, and a destination of another implementation is unequal rather than an error. The
        // owner is not compared; the wire name decides.
        const auto* same = dynamic_cast<const DestinationOf*>(&other);
        return same != nullptr && same->wireName() == wireName();
    }
};

class StompQueue final : public DestinationOf<cms::Queue, cms::Destination::QUEUE> {
public:
    using DestinationOf::DestinationOf;
    std::string getQueueName() const override { return name(); }
    std::unique_ptr<cms::Destination> clone() const override { return std::make_unique<StompQueue>(*this); }
};

class StompTopic final : public DestinationOf<cms::Topic, cms::Destination::TOPIC> {
public:
    using DestinationOf::DestinationOf;
    std::string getTopicName() const override { return name(); }
    std::unique_ptr<cms::Destination> clone() const override { return std::make_unique<StompTopic>(*this); }
};

class StompTemporaryQueue final : public DestinationOf<cms::TemporaryQueue, cms::Destination::TEMPORARY_QUEUE> {
public:
    using DestinationOf::DestinationOf;
    std::string getQueueName() const override { return name(); }
    std::unique_ptr<cms::Destination> clone() const override { return std::make_unique<StompTemporaryQueue>(*this); }
};

class StompTemporaryTopic final : public DestinationOf<cms::TemporaryTopic, cms::Destination::TEMPORARY_TOPIC> {
public:
    using DestinationOf::DestinationOf;
    std::string getTopicName() const override { return name(); }
    std::unique_ptr<cms::Destination> clone() const override { return std::make_unique<StompTemporaryTopic>(*this); }
};

// Casts across from the cms:: interface to the side that holds the wire name. A null pointer casts
// to null, so it throws the same exception as a foreign destination, and callers use this as their
// null check too. The reference is borrowed from the argument.
const StompDestination& stompDestination(const cms::Destination* destination) {
    const auto* own = dynamic_cast<const StompDestination*>(destination);
    if (own == nullptr) throw cms::CMSException("the destination was not made by this broker client");
    return *own;
}

bool startsWith(const std::string& text, const char* prefix) {
    // A text shorter than the prefix is unequal, as compare() clips its range at the end of the
    // text.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The destination a received header names; null for a form the broker
// does not use. "/temp-..." names reach only the connection that owns them.
std::unique_ptr<cms::Destination> parseDestination(const std::string& wire, const std::string& receiver) {
    struct Form {
        const char* prefix;
        int kind;  // 0 queue, 1 topic, 2 own temporary queue, 3 own temporary topic, 4, 5 remote ones
    };
    // None of these prefixes begins another one, so the order of the rows does not affect the
    // match.
    static const Form forms[] = {{"/queue/", 0},       {"/topic/", 1},
                                 {"/temp-queue/", 2},  {"/temp-topic/", 3},
                                 {"/remote-temp-queue/", 4}, {"/remote-temp-topic/", 5}};
    for (const Form& form : forms) {
        if (!startsWith(wire, form.prefix)) continue;
        // "/queue/orders" gives the name "orders"; the full wire form is kept beside it, so a
        // reply goes out under exactly the name that came in.
        std::string name = wire.substr(std::strlen(form.prefix));
        switch (form.kind) {
        case 0: return std::make_unique<StompQueue>(wire, name, std::string());
        case 1: return std::make_unique<StompTopic>(wire, name, std::string());
        case 2: return std::make_unique<StompTemporaryQueue>(wire, name, receiver);
        case 3: return std::make_unique<StompTemporaryTopic>(wire, name, receiver);
        // The empty owner matches no connection's id, which is how createConsumer comes to refuse
        // a remote temporary destination while a producer accepts it.
        case 4: return std::make_unique<StompTemporaryQueue>(wire, name, std::string());
        default: return std::make_unique<StompTemporaryTopic>(wire, name, std::string());
        }
    }
    return nullptr;
}

std::unique_ptr<cms::Destination> copyOf(const cms::Destination* destination) {
    return destination ? destination->clone() : nullptr;
}

// ---- messages

template <class Interface>
class MessageOf : public Interface {
public:
    MessageOf() = default;
    // Written out because the unique_ptr members cannot be copied: both destinations are cloned,
    // so a copy shares nothing with its source. The clone() of the message classes rests on this,
    // and a new member must be added here or copies will lose it.
    MessageOf(const MessageOf& other)
        : Interface(),
          properties_(other.properties_),
          replyTo_(copyOf(other.replyTo_.get())),
          destination_(copyOf(other.destination_.get())),
          messageId_(other.messageId_) {}

    void setStringProperty(const std::string& name, const std::string& value) override {
        if (name.empty()) throw cms::CMSException("a message property needs a name");
        // putHeaders writes the properties as plain frame headers, so a property called
        // "destination" would put a second header of that name into the SEND. The check keeps such
        // names out of the map.
        if (cms::Message::isReservedPropertyName(name)) {
            throw cms::CMSException("'" + name + "' is a broker header and cannot be a message property");
        }
        properties_[name] = value;
    }
    std::string getStringProperty(const std::string& name) const override {
        const auto found = properties_.find(name);
        if (found == properties_.end()) throw cms::CMSException("the message has no property '" + name + "'");
        return found->second;
    }
    bool propertyExists(const std::string& name) const override { return properties_.count(name) != 0; }
    // The names come in the map's sorted order, not in the order they were set or received.
    std::vector<std::string> getPropertyNames() const override {
        std::vector<std::string> names;
        for (const auto& entry : properties_) names.push_back(entry.first);
        return names;
    }
    const cms::Destination* getCMSReplyTo() const override { return replyTo_.get(); }
    void setCMSReplyTo(const cms::Destination* destination) override {
        // Checked before the old value is replaced, so a foreign destination throws and leaves the
        // message as it was. Null is allowed and clears the reply destination. The message keeps a
        // clone; the caller's object stays the caller's.
        if (destination != nullptr) stompDestination(destination);
        replyTo_ = copyOf(destination);
    }
    const cms::Destination* getCMSDestination() const override { return destination_.get(); }
    std::string getCMSMessageID() const override { return messageId_; }

    // What a received frame says beside the body.
    void takeHeaders(const Frame& frame, const std::string& receiver) {
        // Repeated headers keep their first value, as STOMP 1.2 asks: with "color:red" before
        // "color:blue" the property is "red". A destination of unknown form parses to null, so the
        // member stays unset and a later header of that name is still tried.
        for (const auto& entry : frame.headers) {
            if (entry.first == "destination") {
                if (!destination_) destination_ = parseDestination(entry.second, receiver);
            } else if (entry.first == "reply-to") {
                if (!replyTo_) replyTo_ = parseDestination(entry.second, receiver);
            } else if (entry.first == "message-id") {
                if (messageId_.empty()) messageId_ = entry.second;
            } else if (!cms::Message::isReservedPropertyName(entry.first)) {
                properties_.emplace(entry.first, entry.second);  // the first value counts
            }
        }
    }
    // The headers of a SEND beside the destination.
    void putHeaders(Frame* frame) const {
        // The message's own destination and id are left out: the producer names the target, so a
        // received message can be sent on to another one.
        if (replyTo_) frame->add("reply-to", stompDestination(replyTo_.get()).wireName());
        for (const auto& entry : properties_) frame->add(entry.first, entry.second);
    }

private:
    std::map<std::string, std::string> properties_;
    std::unique_ptr<cms::Destination> replyTo_;
    // Set by takeHeaders and by copying, so it stays null on a message the application creates,
    // even after it was sent.
    std::unique_ptr<cms::Destination> destination_;
    std::string messageId_;
};

class StompTextMessage final : public MessageOf<cms::TextMessage> {
public:
    explicit StompTextMessage(std::string text) : text_(std::move(text)) {}
    std::unique_ptr<cms::Message> clone() const override { return std::make_unique<StompTextMessage>(*this); }
    std::string getText() const override { return text_; }
    void setText(const std::string& text) override { text_ = text; }

private:
    std::string text_;
};

class StompBytesMessage final : public MessageOf<cms::BytesMessage> {
public:
    // Goes through the setter so that construction and later changes share one validity check; a
    // bad length throws out of the constructor.
    StompBytesMessage(const unsigned char* bytes, int length) { setBodyBytes(bytes, length); }
    std::unique_ptr<cms::Message> clone() const override { return std::make_unique<StompBytesMessage>(*this); }
    const std::vector<unsigned char>& getBodyBytes() const override { return body_; }
    int getBodyLength() const override { return static_cast<int>(body_.size()); }
    void setBodyBytes(const unsigned char* bytes, int length) override {
        // Null with length 0 passes and gives an empty body; null with a positive length would
        // read from nowhere.
        if (length < 0 || (bytes == nullptr && length > 0)) throw cms::CMSException("a bytes message body is invalid");
        body_.assign(bytes, bytes + length);
    }

private:
    std::vector<unsigned char> body_;
};

// A received frame as the message it carries.
std::unique_ptr<cms::Message> messageOf(const Frame& frame, const std::string& receiver) {
    if (frame.header("content-length") != nullptr) {
        auto message = std::make_unique<StompBytesMessage>(
            reinterpret_cast<const unsigned char*>(frame.body.data()), static_cast<int>(frame.body.size()));
        // The receiver's id becomes the owner of a "/temp-queue/" or "/temp-topic/" name in the
        // headers, which lets this same connection consume from it later.
        message->takeHeaders(frame, receiver);
        return message;
    }
    auto message = std::make_unique<StompTextMessage>(frame.body);
    message->takeHeaders(frame, receiver);
    return message;
}

// ---- producers, consumers, sessions, connections

class StompProducer final : public cms::MessageProducer {
public:
    // The producer owns its destination, a clone made by the session, so the caller may release
    // the original right after createProducer.
    StompProducer(std::shared_ptr<StompClient> client, std::unique_ptr<cms::Destination> destination)
        : client_(std::move(client)), destination_(std::move(destination)) {}

    void setDeliveryMode(int mode) override { mode_ = mode; }
    int getDeliveryMode() const override { return mode_; }

    void send(const cms::Message* message) override {
        if (closed_) throw cms::CMSException("the message producer is closed");
        if (message == nullptr) throw cms::CMSException("no message to send");
        Frame frame;
        frame.command = "SEND";
        frame.add("destination", stompDestination(destination_.get()).wireName());
        // The header is left out for other modes instead of being sent as "false".
        if (mode_ == cms::DeliveryMode::PERSISTENT) frame.add("persistent", "true");
        if (const auto* bytes = dynamic_cast<const StompBytesMessage*>(message)) {
            bytes->putHeaders(&frame);
            const std::vector<unsigned char>& body = bytes->getBodyBytes();
            frame.body.assign(body.begin(), body.end());
            // With a length the body may hold zero bytes, since the receiver counts bytes instead
            // of looking for the end.
            client_->send(frame, true);
            return;
        }
        const auto* text = dynamic_cast<const StompTextMessage*>(message);
        if (text == nullptr) throw cms::CMSException("the message was not made by this broker client");
        text->putHeaders(&frame);
        frame.body = text->getText();
        // A text body is sent without a length, so the receiver ends it at the first zero byte:
        // "ab", zero, "cd" would arrive as "ab" and the rest would be read as the start of another
        // frame. The check stops that before anything is written.
        if (frame.body.find('\0') != std::string::npos) {
            throw cms::CMSException("a text message cannot hold a zero byte");
        }
        client_->send(frame, false);
    }

    // Nothing goes to the broker, as STOMP has no notion of an open producer.
    void close() override { closed_ = true; }

private:
    std::shared_ptr<StompClient> client_;
    std::unique_ptr<cms::Destination> destination_;
    int mode_ = cms::DeliveryMode::PERSISTENT;
    bool closed_ = false;
};

class StompConsumer final : public cms::MessageConsumer {
public:
    StompConsumer(std::shared_ptr<StompClient> client, std::string subscription)
        : client_(std::move(client)), subscription_(std::move(subscription)) {}
    ~StompConsumer() override {
        try {
            close();
        } catch (const cms::CMSException&) {
            // Released without a confirmed goodbye; the connection's end
            // ends the subscription at the broker.
        }
    }

    void setMessageListener(cms::MessageListener* listener) override {
        // Remembered even on a closed consumer, so the getter reports the last listener given; the
        // client's handler is left alone in that case.
        listener_ = listener;
        if (closed_) return;
        if (listener == nullptr) {
            // This waits for a running handler to return, so after clearing the listener the
            // caller may destroy it.
            client_->setHandler(subscription_, nullptr);
            return;
        }
        const std::string receiver = client_->id();
        // The lambda captures the raw listener and a copy of the id, not the consumer, so the
        // reader thread does not touch this object's members. The listener is not owned: it must
        // live until it is replaced, cleared or the consumer is closed.
        client_->setHandler(subscription_, [listener, receiver](const Frame& frame) {
            const std::unique_ptr<cms::Message> message = messageOf(frame, receiver);
            // The message belongs to this call and dies when onMessage returns; a listener that
            // wants to keep it must clone() it.
            listener->onMessage(message.get());
        });
    }
    cms::MessageListener* getMessageListener() const override { return listener_; }

    void close() override {
        if (closed_) return;
        // Set before the unsubscribe, which may throw: the destructor's own close() then returns
        // at once instead of trying a second time.
        closed_ = true;
        client_->unsubscribe(subscription_);
    }

private:
    std::shared_ptr<StompClient> client_;
    std::string subscription_;
    cms::MessageListener* listener_ = nullptr;
    bool closed_ = false;
};

// One counter for the whole process, so temporary names differ between sessions and connections as
// well. The atomic increment yields the new value, so two threads cannot draw the same number; the
// first name is "tolva-1".
std::atomic<unsigned long> temporaryCounter{0};

class StompSession final : public cms::Session {
public:
    explicit StompSession(std::shared_ptr<StompClient> client) : client_(std::move(client)) {}

    std::unique_ptr<cms::Queue> createQueue(const std::string& name) override {
        checkName(name, "queue");
        return std::make_unique<StompQueue>("/queue/" + name, name, std::string());
    }
    std::unique_ptr<cms::Topic> createTopic(const std::string& name) override {
        checkName(name, "topic");
        return std::make_unique<StompTopic>("/topic/" + name, name, std::string());
    }
    std::unique_ptr<cms::TemporaryQueue> createTemporaryQueue() override {
        check();
        const std::string name = "tolva-" + std::to_string(++temporaryCounter);
        // The owner recorded here is what createConsumer later compares with its client's id.
        return std::make_unique<StompTemporaryQueue>("/temp-queue/" + name, name, client_->id());
    }
    std::unique_ptr<cms::TemporaryTopic> createTemporaryTopic() override {
        check();
        const std::string name = "tolva-" + std::to_string(++temporaryCounter);
        return std::make_unique<StompTemporaryTopic>("/temp-topic/" + name, name, client_->id());
    }

    std::unique_ptr<cms::MessageProducer> createProducer(const cms::Destination* destination) override {
        check();
        // Must come before the clone() below: it rejects null, which would otherwise be
        // dereferenced, and foreign destinations.
        stompDestination(destination);
        return std::make_unique<StompProducer>(client_, destination->clone());
    }

    std::unique_ptr<cms::MessageConsumer> createConsumer(const cms::Destination* destination,
                                                         const std::string& selector) override {
        check();
        const StompDestination& target = stompDestination(destination);
        const cms::Destination::DestinationType type = destination->getDestinationType();
        const bool temporary = type == cms::Destination::TEMPORARY_QUEUE || type == cms::Destination::TEMPORARY_TOPIC;
        // Two cases end here: a remote destination with an empty owner, and one made by another
        // connection of this process, whose owner is that connection's id.
        if (temporary && target.owner() != client_->id()) {
            throw cms::CMSException("a temporary destination can be consumed only by the connection that made it");
        }
        // The subscription is confirmed before the consumer exists, so a refusal by the broker
        // surfaces as an exception from this call. Messages that arrive before a listener is set
        // wait in the client.
        return std::make_unique<StompConsumer>(client_, client_->subscribe(target.wireName(), selector));
    }

    std::unique_ptr<cms::TextMessage> createTextMessage(const std::string& text) override {
        return std::make_unique<StompTextMessage>(text);
    }
    std::unique_ptr<cms::BytesMessage> createBytesMessage(const unsigned char* bytes, int length) override {
        return std::make_unique<StompBytesMessage>(bytes, length);
    }

    // Producers and consumers hold the client themselves, not the session, so this flag affects
    // just the create calls that go through check().
    void close() override { closed_ = true; }

private:
    void check() const {
        // A closed session is reported as such even when the connection is lost as well.
        if (closed_) throw cms::CMSException("the session is closed");
        client_->check();
    }
    void checkName(const std::string& name, const char* kind) const {
        check();
        if (name.empty()) throw cms::CMSException(std::string("a ") + kind + " needs a name");
    }

    std::shared_ptr<StompClient> client_;
    bool closed_ = false;
};

class StompConnection final : public cms::Connection {
public:
    explicit StompConnection(std::shared_ptr<StompClient> client) : client_(std::move(client)) {}
    // Harmless after an explicit close(), as the client's close runs once. Sessions that outlive
    // the connection still hold the client, but it is closed.
    ~StompConnection() override { client_->close(); }

    // Delivery begins when a consumer gets its listener; this call merely reports a lost or closed
    // connection.
    void start() override { client_->check(); }
    void setExceptionListener(cms::ExceptionListener* listener) override {
        if (listener == nullptr) {
            client_->setLossListener(nullptr);
            return;
        }
        // The listener is borrowed and called on the reader thread, so it must stay alive until it
        // is cleared with null, which waits for a running notice.
        client_->setLossListener([listener](const std::string& cause) { listener->onException(cms::CMSException(cause)); });
    }
    std::unique_ptr<cms::Session> createSession(cms::Session::AcknowledgeMode) override {
        client_->check();
        return std::make_unique<StompSession>(client_);
    }
    void close() override { client_->close(); }

private:
    std::shared_ptr<StompClient> client_;
};

}  // namespace

std::unique_ptr<cms::Connection> makeConnection(std::shared_ptr<StompClient> client) {
    return std::make_unique<StompConnection>(std::move(client));
}

}  // namespace stomp

namespace cms {

bool Message::isReservedPropertyName(const std::string& name) {
    // Consulted in both directions: setStringProperty refuses these names and takeHeaders keeps
    // them out of the properties. The match is exact and case-sensitive, so "Type" is an ordinary
    // property. A header that gets a meaning of its own belongs in this set.
    static const std::set<std::string> reserved = {
        "ack",      "content-length", "content-type", "correlation-id", "destination", "expires",
        "id",       "message-id",     "persistent",   "priority",       "receipt",     "receipt-id",
        "redelivered", "reply-to",    "selector",     "subscription",   "timestamp",   "transformation",
        "type"};
    return reserved.count(name) != 0;
}

}  // namespace cms
