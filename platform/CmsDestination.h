#pragma once
// Where messages go: a topic (every subscriber gets each message), a queue
// (one consumer gets each message), or a temporary topic or queue that a
// connection makes for itself. A temporary destination is its connection's
// own: only that connection may consume from it (any connection may send to
// it), and the broker removes it when that connection ends.
//
// Destinations are values: copies (clone) are independent of the session
// that made them and of each other.
#include <memory>
#include <string>

namespace cms {

class Destination {
public:
    enum DestinationType { TOPIC, QUEUE, TEMPORARY_TOPIC, TEMPORARY_QUEUE };

    virtual ~Destination() = default;
    virtual DestinationType getDestinationType() const = 0;
    // A copy, owned by the caller.
    virtual std::unique_ptr<Destination> clone() const = 0;
    // Same kind and same name.
    virtual bool equals(const Destination& other) const = 0;
};

class Topic : public Destination {
public:
    virtual std::string getTopicName() const = 0;
};

class Queue : public Destination {
public:
    virtual std::string getQueueName() const = 0;
};

class TemporaryTopic : public Destination {
public:
    virtual std::string getTopicName() const = 0;
};

class TemporaryQueue : public Destination {
public:
    virtual std::string getQueueName() const = 0;
};

}  // namespace cms
