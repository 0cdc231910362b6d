#include "security/DataChangeNotifications.h"

// Without a broker producer: a producer asked for at start-up stays failed,
// nothing is sent and nothing is stored.

namespace DataChangeNotifications {

namespace {

struct NotificationState {
    bool producerMade = false;
    std::string brokerUri;
    std::string channelName;
    bool ernsEnabled = false;
};

NotificationState& state() {
    static NotificationState instance;
    return instance;
}

DcnRecorder recorder = nullptr;

}  // namespace

void createDcnProducer(const std::string& brokerUri, const std::string& channelName) {
    NotificationState& s = state();
    s.producerMade = true;
    s.brokerUri = brokerUri;
    s.channelName = channelName;
}

void enableErns() { state().ernsEnabled = true; }

DcnEnableState getDcnEnableState() { return state().producerMade ? DcnFailed : DcnNoProducer; }

void initialiseDcnProducer() {}

DcnEnableState checkDcnProducerBeforeSend() { return getDcnEnableState(); }

bool areDcnsEnabled() { return getDcnEnableState() != DcnNoProducer; }

void initDcnData() {}

const char* sendDcn(TokenReader&) { return nullptr; }

const char* sendDcn(const char*) { return nullptr; }

const char* sendDcn(const std::string& text) {
    if (recorder != nullptr) recorder(text);
    return nullptr;
}

void setDcnRecorder(DcnRecorder r) { recorder = r; }

void sendFailedDcnMessages(std::string&) {}

void getNotificationSettings(bool& ernsEnabled, DcnEnableState& dcnState, std::string& brokerUri,
                             std::string& channelName) {
    const NotificationState& s = state();
    ernsEnabled = s.ernsEnabled;
    dcnState = getDcnEnableState();
    brokerUri = dcnState == DcnNoProducer ? std::string() : s.brokerUri;
    channelName = dcnState == DcnNoProducer ? std::string() : s.channelName;
}

std::string getDcnSettingsSummary() {
    const NotificationState& s = state();
    if (getDcnEnableState() == DcnFailed) {
        return "Data Change Notifications are currently enabled but not sending (Broker URI = '" + s.brokerUri +
               "', Channel Name = '" + s.channelName + "').";
    }
    return "Data Change Notifications are currently disabled.";
}

std::string getErnSettingsSummary() {
    return state().ernsEnabled ? "External Relationship Notifications are currently enabled."
                               : "External Relationship Notifications are currently disabled.";
}

void resetForTests() { state() = NotificationState(); }

}  // namespace DataChangeNotifications
