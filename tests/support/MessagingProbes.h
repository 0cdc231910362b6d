#pragma once
// Probes for tests of the broker producer and consumer: a consumer that
// keeps what the broker's reader thread hands it, the program log captured
// in a file, and failure texts taken over as strings. Header only, for test
// programs linked with the general library.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "general/GenericMessageConsumer.h"
#include "general/InternedStrings.h"

namespace testsupport {

// How long a test waits for the broker before it gives up.
constexpr auto BrokerPatience = std::chrono::seconds(10);

// Keeps what the broker threads hand over, for the test's thread to wait on.
class RecordingConsumer : public TOLVAMessaging::GenericMessageConsumer {
public:
    using TOLVAMessaging::GenericMessageConsumer::GenericMessageConsumer;
    ~RecordingConsumer() override { cleanup(); }

    void onMessage(const cms::Message* message) override {
        std::lock_guard<std::mutex> hold(lock);
        messages.emplace_back(message);
        changed.notify_all();
    }
    void onException(const cms::CMSException& exception) override {
        std::lock_guard<std::mutex> hold(lock);
        failures.push_back(exception.getMessage());
        changed.notify_all();
    }

    // True when `count` messages have arrived within the patience.
    bool waitForMessages(std::size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, BrokerPatience, [&] { return messages.size() >= count; });
    }
    // True when a connection failure has arrived within the patience.
    bool waitForFailure() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, BrokerPatience, [&] { return !failures.empty(); });
    }
    std::size_t failureCount() {
        std::lock_guard<std::mutex> hold(lock);
        return failures.size();
    }
    std::size_t messageCount() {
        std::lock_guard<std::mutex> hold(lock);
        return messages.size();
    }
    const cms::Message* message(std::size_t index) {
        std::lock_guard<std::mutex> hold(lock);
        return messages.at(index).get();
    }
    std::string text(std::size_t index) {
        const auto* textMessage = dynamic_cast<const cms::TextMessage*>(message(index));
        return textMessage ? textMessage->getText() : "(not a text message)";
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::unique_ptr<const cms::Message>> messages;
    std::vector<std::string> failures;
};

// An interned failure text as a string (empty for null), released.
inline std::string taken(const char* failure) {
    if (failure == nullptr) return std::string();
    std::string text = failure;
    Str_Delete_Ex(nullptr, failure);
    return text;
}

}  // namespace testsupport
