#pragma once
// The data change notifications: announcements of committed changes on a
// broker channel, and the change-record notifications, as process-wide state.
//
// This build has no broker producer: createDcnProducer leaves the state
// "failed" (the server goes on), nothing is ever sent, and the summaries say
// what is configured. The producer is built behind these same calls.
#include <string>

class TokenReader;

namespace DataChangeNotifications {

enum DcnEnableState {
    DcnNoProducer = 0,
    DcnEnabled = 1,  // sending
    DcnFailed = 2,
    DcnNeitherEnabledNorFailed = 3,
};

// Start-up, when "dcnEnabled" is "True" and both texts are non-empty.
void createDcnProducer(const std::string& brokerUri, const std::string& channelName);
// Start-up, when "ernEnabled" is "True".
void enableErns();

DcnEnableState getDcnEnableState();
// In state 2 or 3 tries to connect the producer and records the time.
void initialiseDcnProducer();
// The state; in state 2 or 3 first tries again when the last attempt is
// more than 60 seconds old.
DcnEnableState checkDcnProducerBeforeSend();
bool areDcnsEnabled();

// Start of the main loop: the notification cache of the data directory.
void initDcnData();

// Sends the notifications a cache commit collected; null or a failure text.
const char* sendDcn(TokenReader& reader);
// Sends a ready notification text when it is not empty; null or a failure
// text.
const char* sendDcn(const char* text);
// Sends a notification text the relational store built ("<dcmessage>"...).
// This build sends nothing: it hands the text to the recorder, when one is
// set, and returns null.
const char* sendDcn(const std::string& text);
// Receives every text given to sendDcn(const std::string&); null: none.
// For tests.
using DcnRecorder = void (*)(const std::string& text);
void setDcnRecorder(DcnRecorder recorder);
// Re-sends the notifications stored in the cache file.
void sendFailedDcnMessages(std::string& error);

// The change-record flag, the producer state and, when there is a producer,
// its broker address and channel name (else both emptied).
void getNotificationSettings(bool& ernsEnabled, DcnEnableState& state, std::string& brokerUri,
                             std::string& channelName);
// One text each for the administration tool.
std::string getDcnSettingsSummary();
std::string getErnSettingsSummary();

// Back to the state at load. For tests.
void resetForTests();

}  // namespace DataChangeNotifications
