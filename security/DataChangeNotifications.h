#pragma once
// The data change notifications: texts that announce committed changes of
// containers, modules, users and discussions, published as text messages on
// a broker topic, and the change-record (ERN) switch. Process-wide state, used
// on the server's main thread only.
//
// The producer. Start-up makes it when "dcnEnabled" is "True" and the broker
// URI and channel name are not empty; it lives for the whole run. Its state:
// 0 no producer (notifications off for the run), 1 connected, 2 not
// connected after a failure, 3 not connected otherwise. In states 2 and 3 a
// send first reconnects when the last attempt is more than 60 seconds old on
// the server clock (general/ServerTime.h), which never runs backwards, so a
// system clock set back cannot hold the reconnect off.
//
// Sending. A text is sent at once only while the producer is connected and
// the cache is empty; a send that fails (the broker layer's bounded wait
// included) and every text in the other cases are stored, behind the
// texts already stored, so that the consumers get them in order. A pass of
// the housekeeping step (sendFailedDcnMessages) sends the stored texts again
// once the producer is connected. Delivery is at least once: a crash between
// a send and the rewrite of the cache may send a text twice, never lose it.
//
// The cache file, "dcnCache" in the data directory (clients may neither read
// nor change it, database/ProtectedPaths.h). One record per text: "<", the
// text, ">" and a line feed; readers find a record's end by bracket depth
// and drop line feeds, so only texts whose "<" and ">" balance are stored
// (the built texts always do). Each record is appended whole in one write
// and synced before it counts; a torn last record left by a crash is cut off
// at the next start. Bounds: at most 100001 records and 256 MiB; a text over
// 4 MiB is not stored. A text not stored is logged, never silently lost.
//
// Texts that reach the program log pass through logEscape.
#include <cstddef>
#include <string>

class TokenReader;

namespace DataChangeNotifications {

enum DcnEnableState {
    DcnNoProducer = 0,
    DcnEnabled = 1,  // sending
    DcnFailed = 2,
    DcnNeitherEnabledNorFailed = 3,
};

// The longest text stored in the cache, and the cache file's bound.
constexpr std::size_t MaxStoredTextBytes = 4 * 1024 * 1024;
constexpr std::size_t MaxCacheBytes = 256 * 1024 * 1024;

// Start-up: makes the topic producer "Data Change Notifications", which
// connects at once (state 1, else 2). A producer with the same URI and
// channel is kept; another one is replaced.
void createDcnProducer(const std::string& brokerUri, const std::string& channelName);
// Deletes the producer (state 0); nothing without one.
void deleteDcnProducer();
// Start-up, when "ernEnabled" is "True".
void enableErns();
bool areErnsEnabled();

DcnEnableState getDcnEnableState();
// In state 2 or 3 connects the producer again and records the time.
void initialiseDcnProducer();
// The state; in state 2 or 3 first tries again when the last attempt is
// more than 60 seconds old.
DcnEnableState checkDcnProducerBeforeSend();
// State not 0.
bool areDcnsEnabled();

// Start of the main loop: finds the cache file of the data directory, cuts a
// torn last record and counts the records.
void initDcnData();

// Builds the notification of a cache commit's description (a token stream
// "DcnMessages" of container, module-save and user entries) and sends it.
// Null when nothing was sent or the send gave no failure; the send's failure
// text; or an interned copy of the failure of a description that could not
// be read (release with Str_Delete_Ex).
const char* sendDcn(TokenReader& reader);
// Sends a ready notification text when it is not null, empty or blank; null
// or the send's failure text.
const char* sendDcn(const char* text);
// The same for a text the relational store built ("<dcmessage>"...).
const char* sendDcn(const std::string& text);
// Receives every text given to sendDcn(const std::string&) before it is
// sent; null: none. For tests.
using DcnRecorder = void (*)(const std::string& text);
void setDcnRecorder(DcnRecorder recorder);

// The common send path: sends or stores (see above). State 0: nothing. Null,
// or the failure text of a send that was tried (interned).
const char* sendValidatedDCN(std::string text);
// Appends the text to the cache within the bounds; `error` gets the failure
// of the file (also logged); a text refused by a bound is logged only.
void storeDCN(std::string text, std::string& error);

// Whether the text frames as one cache record: read by bracket depth,
// "<" + text + ">" ends exactly at its last ">", so the text's own depth
// never drops below zero and comes back to zero.
bool framesWhole(const std::string& text);

// Sends stored texts in order, at most 100 a pass, while the producer is
// connected; stops at the first failed send. The texts sent are removed by
// rewriting the rest of the cache through "dcnCache.new", renamed over it;
// any failure there leaves the cache as it was (`error` tells why, 0 is
// returned, and the texts are sent again later). The number removed.
int sendFailedDcnMessages(std::string& error);

// The change-record flag, the producer state and, when there is a producer,
// its broker address and channel name (else both emptied).
void getNotificationSettings(bool& ernsEnabled, DcnEnableState& state, std::string& brokerUri,
                             std::string& channelName);
// One text each for the administration tool, with a pending-restart line
// when the options differ from what the running server uses.
std::string getDcnSettingsSummary();
std::string getErnSettingsSummary();

// Test seams: the number of records in the cache; the record bound (100000:
// a text is stored while the count is at most this); the cache file's name.
int getNumberOfFailedDcns();
void setMaxDcnsToCacheForTests(int maximum);
const std::string& getDcnCacheFilename();
// Back to the state at load (the producer deleted). For tests.
void resetForTests();

}  // namespace DataChangeNotifications
