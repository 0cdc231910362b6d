/*
 * Sends notification texts to a message broker and keeps those it cannot send in a cache file, to
 * be sent later in their order. A text reaches sendValidatedDCN, which sends it at once only while
 * the producer is enabled and no stored text is waiting; otherwise storeDCN appends it to the
 * file, and sendFailedDcnMessages later drains that file from the front. One NotificationState
 * ties these steps together and has no lock, so calls must come one at a time. initDcnData has to
 * run before anything is stored or resent, since it sets the file name and recounts the records.
 */
#include "security/DataChangeNotifications.h"

#include "database/DataDirectory.h"
#include "database/DatabaseFileNames.h"
#include "database/ItemVersion.h"
#include "database/PathCheck.h"
#include "database/ServerOptions.h"
#include "database/TokenKeywords.h"
#include "database/TokenReader.h"
#include "general/Buffer.h"
#include "general/GenericMessageProducer.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/PathNames.h"
#include "general/ProductLogger.h"
#include "general/ServerTime.h"
#include "general/StringFunctions.h"
#include "general/XmlEscape.h"
#include "generic/Message.h"
#include "security/SecurityMessages.h"
#include "security/XmlLibrary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace DataChangeNotifications {

namespace {

using TOLVAMessaging::GenericMessageProducer;

constexpr int ReconnectSeconds = 60;
// Limits one pass of sendFailedDcnMessages, so 250 stored records need three passes: 100, 100 and
// 50.
constexpr int MaxCachedDcnsToSend = 100;
constexpr int DefaultMaxDcnsToCache = 100000;
constexpr const char* NewSuffix = ".new";

// numberOfFailedDcns and cacheBytes mirror the cache file, so whatever changes the file has to
// change them too. A count that is not zero also holds back direct sending.
struct NotificationState {
    std::unique_ptr<GenericMessageProducer> producer;
    int64_t timeOfLastInitialisationAttempt = 0;  // server clock
    int numberOfFailedDcns = 0;
    std::size_t cacheBytes = 0;
    bool ernEnabled = false;
    std::string dcnCacheFilename;
    int maxDcnsToCache = DefaultMaxDcnsToCache;
};

// A local static is made at the first call, so it is ready even for a caller that runs during
// static initialisation.
NotificationState& state() {
    static NotificationState instance;
    return instance;
}

DcnRecorder recorder = nullptr;

Debug::Logger& log() { return Debug::Logger::getLogger(); }

std::string option(const char* name) {
    std::string value;
    TolvadProtocol::getOptionValue(name, value);
    return value;
}

// Reads errno, so it has to be called before any other library call that could overwrite it.
std::string systemError() { return std::strerror(errno); }

// unique_ptr calls its deleter only for a pointer that is not null, so a failed fopen never
// reaches fclose.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A descriptor closed with its scope.
class Descriptor {
public:
    // Takes ownership of the descriptor. A negative one from a failed open is allowed; the caller
    // tests get().
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; false when the close reports a failure.
    bool close() {
        const int fd = fd_;
        // Cleared before the close, so the destructor does not close the number again, even after
        // a failure; by then it could belong to another open file.
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// write may take only part of the bytes, so the loop goes on from where it stopped: of 10 bytes
// with 4 written, the next call offers the other 6. An interrupted call is repeated, and a result
// of zero counts as failure so that the loop cannot spin.
bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Torn means the file ended inside an open bracket; End means that nothing but line feeds was
// left.
enum class Scan { Whole, Torn, End };

// Reads the next record by bracket depth: "<" opens a level, ">" closes one,
// and the record ends at the character that brings the depth back to zero;
// a character outside brackets (a stray ">" included) is a record of its
// own. Line feeds are skipped, those after a record's end with it. Keeps at most `keep` characters in `record`
// (when not null) and sets `tooLong` when there were more.
Scan readRecord(FILE* in, std::string* record, std::size_t keep, bool& tooLong) {
    // Example: in "<<a>x</a>>" the depth runs 1, 2, 1, 2, 1, 0, so the whole text is one record,
    // and the outer pair is the one storeDCN added.
    long depth = 0;
    bool started = false;
    tooLong = false;
    if (record) record->clear();
    for (int c = getc(in); c != EOF; c = getc(in)) {
        if (c == '\n') continue;
        started = true;
        if (record) {
            // Reading goes on past the limit without keeping characters, so the stream still ends
            // up behind the whole record and the next one starts in the right place.
            if (record->size() < keep) {
                record->push_back(static_cast<char>(c));
            } else {
                tooLong = true;
            }
        }
        if (c == '<') ++depth;
        if (c == '>' && depth > 0) --depth;
        if (depth == 0) {
            // The line feeds that end it belong to it.
            while ((c = getc(in)) == '\n') {
            }
            // Puts back the first character of the next record, so that ftell gives the exact
            // start of that record. Both the cut in initDcnData and the resume point in
            // sendFailedDcnMessages rely on this.
            if (c != EOF) ungetc(c, in);
            return Scan::Whole;
        }
    }
    return started ? Scan::Torn : Scan::End;
}

// Flushes the folder of `path`, so that a rename in it survives a crash.
void syncFolderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

bool framesWhole(const std::string& text) {
    long depth = 0;
    for (char c : text) {
        if (c == '<') ++depth;
        // A negative depth fails at once, so "a><b" is refused although its brackets are equal in
        // number: wrapped as a record it would end too early. An empty text passes.
        if (c == '>' && --depth < 0) return false;
    }
    return depth == 0;
}

// ---- Producer and state ----

void createDcnProducer(const std::string& brokerUri, const std::string& channelName) {
    NotificationState& s = state();
    if (s.producer) {
        // The same broker and channel keep the existing producer with its connection state; any
        // other pair replaces it.
        if (s.producer->getBrokerUri() == brokerUri && s.producer->getChannelName() == channelName) return;
        deleteDcnProducer();
    }
    s.producer = std::make_unique<GenericMessageProducer>(brokerUri, channelName, true, "Data Change Notifications");
    // Counts as an attempt, so the first automatic reconnect also waits for the interval.
    s.timeOfLastInitialisationAttempt = ServerTime::timestamp();
}

void deleteDcnProducer() { state().producer.reset(); }

void enableErns() { state().ernEnabled = true; }

bool areErnsEnabled() { return state().ernEnabled; }

DcnEnableState getDcnEnableState() {
    const NotificationState& s = state();
    if (!s.producer) return DcnNoProducer;
    if (s.producer->isEnabled()) return DcnEnabled;
    return s.producer->isFailed() ? DcnFailed : DcnNeitherEnabledNorFailed;
}

void initialiseDcnProducer() {
    // Does nothing without a producer or when it is already enabled, which also keeps the
    // dereference below valid.
    const DcnEnableState current = getDcnEnableState();
    if (current != DcnFailed && current != DcnNeitherEnabledNorFailed) return;
    NotificationState& s = state();
    // The failure text is freed and not reported; callers learn the outcome from
    // getDcnEnableState.
    Str_Delete_Ex(nullptr, s.producer->setEnabled(true));
    // Set whether or not the attempt worked, so a broker that is down is tried once per interval
    // and not for each message.
    s.timeOfLastInitialisationAttempt = ServerTime::timestamp();
}

DcnEnableState checkDcnProducerBeforeSend() {
    const DcnEnableState current = getDcnEnableState();
    if (current == DcnNoProducer || current == DcnEnabled) return current;
    // The interval has to be exceeded: a difference of 60 still returns the old state, 61 tries
    // again.
    if (ServerTime::timestamp() - state().timeOfLastInitialisationAttempt > ReconnectSeconds) {
        initialiseDcnProducer();
        return getDcnEnableState();
    }
    return current;
}

// True as soon as a producer exists, even one that is failing to send.
bool areDcnsEnabled() { return getDcnEnableState() != DcnNoProducer; }

// ---- Sending ----

const char* sendDcn(const char* text) {
    if (text == nullptr || isvoid(text)) return nullptr;
    return sendValidatedDCN(text);
}

const char* sendDcn(const std::string& text) {
    // The recorder gets the text before any test, so it also sees blank texts and those sent
    // without a producer. The overload for a C string does not call it.
    if (recorder != nullptr) recorder(text);
    if (isvoid(text)) return nullptr;
    return sendValidatedDCN(text);
}

void setDcnRecorder(DcnRecorder r) { recorder = r; }

const char* sendValidatedDCN(std::string text) {
    const DcnEnableState current = checkDcnProducerBeforeSend();
    if (current == DcnNoProducer) return nullptr;
    NotificationState& s = state();
    const char* failure = nullptr;
    // While older texts wait in the cache, a new one goes behind them even if the broker is
    // reachable; sending it directly would overtake them.
    if (current == DcnEnabled && s.numberOfFailedDcns == 0) {
        failure = s.producer->sendTextMessage(text);
        if (failure == nullptr) {
            s.producer->setDCNSentSuccess(true);
            return nullptr;
        }
    }
    std::string error;
    // The error is not passed on, since storeDCN has already logged it. The caller gets only the
    // failure of a direct send, and null when the text went straight to the cache.
    storeDCN(std::move(text), error);
    s.producer->setDCNSentSuccess(false);
    return failure;
}

void storeDCN(std::string text, std::string& error) {
    NotificationState& s = state();
    // The outer brackets make any balanced text a single record for readRecord. A text of 10 bytes
    // takes 13 in the file.
    const std::string record = "<" + text + ">\n";
    // The new record's own size is included, so the file does not grow past MaxCacheBytes. This
    // refusal and the three after it are only logged; `error` is set just for trouble with the
    // file.
    if (s.numberOfFailedDcns > s.maxDcnsToCache || s.cacheBytes + record.size() > MaxCacheBytes) {
        log().writeLn(Debug::Logger::LogMinimal, "%s", String_DcnCacheOverflow_Mess_EN_PRIVATE);
        return;
    }
    if (text.size() > MaxStoredTextBytes) {
        log().writeLn(Debug::Logger::LogAlways, "DCN not sent and not stored: its text of %zu bytes is over the bound",
                      text.size());
        return;
    }
    if (text.find('\0') != std::string::npos) {
        log().writeLn(Debug::Logger::LogAlways, "DCN not sent and not stored: a text message cannot hold a zero byte");
        return;
    }
    // An unbalanced text would end its record early or swallow the records after it.
    if (!framesWhole(text)) {
        log().writeLn(Debug::Logger::LogAlways, "DCN not sent and not stored: its brackets do not balance:%s",
                      logEscape(text.c_str()).c_str());
        return;
    }
    if (s.dcnCacheFilename.empty()) {
        error = "no notification cache file";
    } else {
        Descriptor cache(::open(s.dcnCacheFilename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        // Its size is the length to cut back to when the write or the flush fails.
        struct stat before {};
        if (cache.get() < 0 || ::fstat(cache.get(), &before) != 0) {
            error = systemError();
        } else if (!writeAll(cache.get(), record.data(), record.size()) || ::fsync(cache.get()) != 0) {
            // Nothing of a record that does not count may stay behind.
            error = systemError();
            if (::ftruncate(cache.get(), before.st_size) != 0) error += "; the record may be torn";
        } else if (!cache.close()) {
            error = systemError();
        } else {
            // Taken from the real file size and not added to the old figure, so the count of bytes
            // corrects itself at each store.
            s.cacheBytes = static_cast<std::size_t>(before.st_size) + record.size();
        }
    }
    if (!error.empty()) {
        log().writeLn(Debug::Logger::LogAlways, "DCN not sent and not stored: %s:%s", logEscape(error.c_str()).c_str(),
                      logEscape(text.c_str()).c_str());
        return;
    }
    log().writeLn(10, "DCN not sent, stored to the cache:%s", logEscape(text.c_str()).c_str());
    // Reached only once the record is flushed to disk and the file closed without error.
    ++s.numberOfFailedDcns;
}

// ---- Cache and resend ----

void initDcnData() {
    NotificationState& s = state();
    std::string name = std::string(db_data_dir ? db_data_dir : "") + "//" + DB_dcn_cache_file;
    s.dcnCacheFilename = backSlasher(name);
    s.numberOfFailedDcns = 0;
    s.cacheBytes = 0;
    // A pass that ended before its rename leaves the new file; the cache
    // itself is whole.
    ::unlink((s.dcnCacheFilename + NewSuffix).c_str());

    File in(std::fopen(s.dcnCacheFilename.c_str(), "re"));
    // No cache file means nothing is waiting, and the zeros set above stand.
    if (!in) return;
    long wholeEnd = 0;
    bool tooLong = false;
    Scan scan = Scan::Whole;
    int count = 0;
    while ((scan = readRecord(in.get(), nullptr, 0, tooLong)) == Scan::Whole) {
        ++count;
        // Remembers where the last whole record ended, the length to keep if the next one is torn.
        wholeEnd = std::ftell(in.get());
    }
    std::fseek(in.get(), 0, SEEK_END);
    const long size = std::ftell(in.get());
    in.reset();
    if (scan == Scan::Torn) {
        // Without the cut, the next record appended would be read as the inside of the torn one:
        // "<<a" followed by "<b>" never gets back to depth zero.
        if (::truncate(s.dcnCacheFilename.c_str(), wholeEnd) == 0) {
            log().writeLn(Debug::Logger::LogAlways,
                          "The notification cache ended in a torn record: cut back to its %d whole records", count);
            s.cacheBytes = static_cast<std::size_t>(wholeEnd);
        } else {
            log().writeLn(Debug::Logger::LogAlways, "The torn last record of the notification cache was not cut: %s",
                          systemError().c_str());
            s.cacheBytes = static_cast<std::size_t>(size);
        }
    } else {
        s.cacheBytes = static_cast<std::size_t>(size);
    }
    s.numberOfFailedDcns = count;
}

int sendFailedDcnMessages(std::string& error) {
    NotificationState& s = state();
    if (s.dcnCacheFilename.empty()) return 0;
    struct stat status {};
    if (::stat(s.dcnCacheFilename.c_str(), &status) != 0) {
        // A missing file is the normal case of an empty cache and not an error.
        if (errno != ENOENT) error = systemError();
        return 0;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "the notification cache is not a regular file";
        return 0;
    }
    File in(std::fopen(s.dcnCacheFilename.c_str(), "re"));
    if (!in) {
        error = systemError();
        return 0;
    }
    if (checkDcnProducerBeforeSend() != DcnEnabled) return 0;

    long resume = 0;
    int sent = 0;
    int removed = 0;
    std::string record;
    bool tooLong = false;
    for (int attempt = 0; attempt < MaxCachedDcnsToSend; ++attempt) {
        // The 2 covers the outer brackets, so a text of exactly MaxStoredTextBytes still fits. A
        // torn record or the end of the file stops the pass.
        if (readRecord(in.get(), &record, MaxStoredTextBytes + 2, tooLong) != Scan::Whole) break;
        // Takes off the outer brackets. A stray character outside brackets is a record of length 1
        // and becomes an empty text, which is removed without being sent.
        const std::string text = record.size() < 2 ? std::string() : record.substr(1, record.size() - 2);
        if (tooLong) {
            log().writeLn(Debug::Logger::LogAlways, "A stored DCN over the bound of %zu bytes is dropped",
                          MaxStoredTextBytes);
        } else if (!isvoid(text)) {
            if (const char* failure = s.producer->sendTextMessage(text)) {
                // The producer is disconnected now; the rest waits for the
                // next pass, in order.
                Str_Delete_Ex(nullptr, failure);
                break;
            }
            ++sent;
        }
        // Counts dropped and blank records as well as sent ones, as all of them leave the file;
        // `sent` counts only real sends.
        ++removed;
        resume = std::ftell(in.get());
    }
    if (removed == 0) return 0;

    // The rest of the cache, from the first record not sent, to the new file.
    const std::string newName = s.dcnCacheFilename + NewSuffix;
    Descriptor out(::open(newName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        error = "Failed to create new file: " + systemError();
        return 0;
    }
    // When every record was handled, nothing is left to copy and an empty file replaces the cache.
    bool copied = std::fseek(in.get(), resume, SEEK_SET) == 0;
    std::size_t newSize = 0;
    char piece[65536];
    while (copied) {
        const std::size_t got = std::fread(piece, 1, sizeof piece, in.get());
        if (got == 0) {
            // fread gives 0 both at the end and on an error; only the end counts as a complete
            // copy.
            copied = !std::ferror(in.get());
            break;
        }
        copied = writeAll(out.get(), piece, got);
        newSize += got;
    }
    // The data is flushed before the rename, so that after a crash the cache name cannot stand for
    // a file whose content was not yet written.
    copied = copied && ::fsync(out.get()) == 0;
    // close comes first in the expression so that it runs even when the copy has failed.
    copied = out.close() && copied;
    in.reset();
    // The rename swaps the files in one step, so the cache is either the old file or the new one.
    // On failure the counters stay as they are, matching the old file.
    if (!copied || std::rename(newName.c_str(), s.dcnCacheFilename.c_str()) != 0) {
        error = "The notification cache was not rewritten: " + systemError();
        ::unlink(newName.c_str());
        log().writeLn(Debug::Logger::LogAlways, "%s; its %d records sent will be sent again", error.c_str(), sent);
        return 0;
    }
    syncFolderOf(s.dcnCacheFilename);
    // Stops at zero, because the file can hold more records than were counted.
    s.numberOfFailedDcns = removed > s.numberOfFailedDcns ? 0 : s.numberOfFailedDcns - removed;
    s.cacheBytes = newSize;
    return sent;
}

// ---- Settings ----

void getNotificationSettings(bool& ernsEnabled, DcnEnableState& dcnState, std::string& brokerUri,
                             std::string& channelName) {
    const NotificationState& s = state();
    ernsEnabled = s.ernEnabled;
    dcnState = getDcnEnableState();
    brokerUri = dcnState == DcnNoProducer ? std::string() : s.producer->getBrokerUri();
    channelName = dcnState == DcnNoProducer ? std::string() : s.producer->getChannelName();
}

std::string getDcnSettingsSummary() {
    const std::string enabled = option("dcnEnabled");
    const std::string uri = option("dcnBrokerUri");
    const std::string channel = option("dcnChannelName");
    const std::string pending = "\nThere is a server restart pending.";
    const DcnEnableState current = getDcnEnableState();
    std::string summary;
    if (current == DcnEnabled || current == DcnFailed) {
        const GenericMessageProducer& producer = *state().producer;
        summary = current == DcnEnabled ? "Data Change Notifications are currently enabled (Broker URI = '"
                                        : "Data Change Notifications are currently enabled but not sending (Broker URI = '";
        summary += producer.getBrokerUri() + "', Channel Name = '" + producer.getChannelName() + "').";
        // Compares the options with the running producer: a channel option changed since the start
        // adds the restart line, because the producer still uses the old name.
        if (enabled != "True" || uri != producer.getBrokerUri() || channel != producer.getChannelName()) {
            summary += pending;
        }
        return summary;
    }
    summary = "Data Change Notifications are currently disabled.";
    // Here any value except empty and "False" counts as a wish to enable, and the missing options
    // are named. A producer that is neither enabled nor failed is also reported as disabled.
    if (!enabled.empty() && enabled != "False") {
        summary += pending;
        if (uri.empty()) summary += "\nSet BrokerUri option before restart.";
        if (channel.empty()) summary += "\nSet ChannelName option before restart.";
    }
    return summary;
}

std::string getErnSettingsSummary() {
    const std::string value = option("ernEnabled");
    // The flag in force picks the sentence, and the option only decides on the restart line: flag
    // on with option "False" gives enabled plus restart pending.
    if (state().ernEnabled) {
        std::string summary = "External Relationship Notifications are currently enabled.";
        if (value != "True") summary += "\nThere is a server restart pending.";
        return summary;
    }
    std::string summary = "External Relationship Notifications are currently disabled.";
    if (!value.empty() && value != "False") summary += "\nThere is a server restart pending.";
    return summary;
}

// ---- Test seams ----

int getNumberOfFailedDcns() { return state().numberOfFailedDcns; }

void setMaxDcnsToCacheForTests(int maximum) { state().maxDcnsToCache = maximum; }

const std::string& getDcnCacheFilename() { return state().dcnCacheFilename; }

// Destroys the producer and clears the file name, so initDcnData has to run again before anything
// is stored. The cache file and the recorder stay as they are.
void resetForTests() { state() = NotificationState(); }

}  // namespace DataChangeNotifications
