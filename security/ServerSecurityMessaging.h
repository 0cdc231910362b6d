#pragma once
// The security monitor's link to the security service over the broker: the
// producer that sends each request as a bytes message on "QEB.INTEROP"
// (string property "Type" = "SSS", reply-to "KESTRO.SERVER"), the consumer
// of the reply queue, and the processor that takes the consumer's messages
// over and works them off on the server's main thread.
//
// Threads: the consumer's callbacks run on the broker connection's reader
// thread and end in ServerSecurityProcessor::pushMessage, which takes the
// processor's one mutex to append. Everything else runs on the main thread.
// The queue holds at most MaxQueuedMessages; a message beyond that is
// dropped and logged, except "RestartServerMessaging", which is always
// queued: only it brings the link back.
//
// Waking the loop: every message queued also makes the processor's wake
// descriptor readable, so a loop that polls it sees at once that there is
// work (wakeDescriptor, drainWake).
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "general/GenericMessageConsumer.h"
#include "general/GenericMessageProducer.h"
#include "security/ServerSecurityMessage.h"

namespace ServerSecurity {

class ServerSecurityManager;
class ServerSecurityProcessor;

// The line at LogAlways in the program log and, when the product's log4cxx
// logger takes errors, at ERROR there too.
void logSecurityError(const std::string& text);

class ServerSecurityProducer final : public TOLVAMessaging::GenericMessageProducer {
public:
    ServerSecurityProducer(const std::string& brokerUri, const std::string& channel, bool useTopic,
                           const char* name);

    // Sends the message's wire body with "Type" = "SSS". Null when sent or
    // when the producer is not connected (nothing sent); else the base's
    // interned failure text (release it). Raises the XML library's exception
    // when the message cannot be written; nothing is sent then.
    const char* sendMessage(const ServerSecurityMessage& message);
};

class ServerSecurityConsumer final : public TOLVAMessaging::GenericMessageConsumer {
public:
    ServerSecurityConsumer(const std::string& brokerUri, const std::string& channel, bool useTopic,
                           const std::string& selector, ServerSecurityProcessor& processor);
    // Takes the destination over (the caller's pointer becomes null).
    ServerSecurityConsumer(const std::string& brokerUri, cms::Destination*& destination,
                           const std::string& selector, ServerSecurityProcessor& processor);
    ~ServerSecurityConsumer() override;

    // Broker thread: a bytes message becomes a security message for the
    // processor; anything else is logged and dropped.
    void onMessage(const cms::Message* message) override;
    // Broker thread: logged, and a "RestartServerMessaging" is queued.
    void onException(const cms::CMSException& exception) override;

private:
    ServerSecurityProcessor& processor;
};

class ServerSecurityProcessor {
public:
    static constexpr std::size_t MaxQueuedMessages = 10000;

    explicit ServerSecurityProcessor(ServerSecurityManager& manager);
    virtual ~ServerSecurityProcessor();
    ServerSecurityProcessor(const ServerSecurityProcessor&) = delete;
    ServerSecurityProcessor& operator=(const ServerSecurityProcessor&) = delete;

    // Any thread: takes the message over and queues it (bounded, above).
    void pushMessage(std::unique_ptr<ServerSecurityMessage> message);
    // Main thread, once per loop turn while the monitor is on: handles every
    // queued message in arrival order, also those queued meanwhile. Returns
    // how many were handled.
    virtual int processAllMessages();

    // A descriptor that is readable while messages have been queued since
    // the last drainWake; -1 when none could be made (the loop then finds
    // the messages on its next turn).
    int wakeDescriptor() const { return wakeRead; }
    void drainWake();

    // Messages currently queued (for tests).
    std::size_t queued();

protected:
    virtual void process(ServerSecurityMessage* message);
    virtual void processRestartServer(ServerSecurityMessage* message);
    virtual void processUserIdentifyResponse(ServerSecurityMessage* message);
    virtual void processAccessCheckResponse(ServerSecurityMessage* message);
    virtual void processSaveUserResponse(ServerSecurityMessage* message);
    virtual void processSignUsersResponse(ServerSecurityMessage* message);

private:
    std::deque<std::unique_ptr<ServerSecurityMessage>> messages;
    std::mutex lock;
    ServerSecurityManager& manager;
    int wakeRead = -1;
    int wakeWrite = -1;
};

}  // namespace ServerSecurity
