/*
 * Decides whether a connection may go on with a protected operation by asking an outside service
 * over a message broker, without waiting in place for the answer. sendRequest sends a request and
 * files a copy in the cache, handleMessages later has the processor work through queued messages,
 * and a repeated request then finds its answer. beforeAccessCheck may start the link through init,
 * and afterAccessCheck parks or releases the connection. Connection facts come through the
 * registered hooks, so setMonitorConnections must run before checks that depend on them. A
 * separate part admits interop clients by an allow list file.
 */
#include "security/ServerSecurityManager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "database/DataDirectory.h"
#include "database/DatabaseFileNames.h"
#include "database/DatabaseFileOperations.h"
#include "database/ServerOptions.h"
#include "general/FileOperations.h"
#include "general/TOLVACrypt.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/PathNames.h"
#include "general/ServerTime.h"
#include "security/MonitorConnections.h"
#include "security/SecurityMessages.h"
#include "security/XmlLibrary.h"

namespace ServerSecurity {

namespace {

using Debug::Logger;

Logger& programLog() { return Logger::getLogger(); }

// Not owned here. It stays null until setMonitorConnections is called, so each use tests it first.
MonitorConnections* hooks = nullptr;

// Every IPv4 address of a host name or dotted address.
std::set<std::string> systemResolver(const std::string& name) {
    std::set<std::string> addresses;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A failed lookup gives the empty set, which matches no peer.
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) addresses.insert(text);
    }
    freeaddrinfo(found);
    return addresses;
}

// allowListedIP resolves through this pointer, so setResolverForTests can swap the lookup without
// touching the matching.
ServerSecurityManager::Resolver resolver = systemResolver;

// The host name of a dotted address, for the log only.
std::string reverseName(const char* address) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &peer.sin_addr) != 1) return std::string();
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes the lookup fail when there is no name, instead of handing the numeric
    // address back as if it were one.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), sizeof peer, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
        return std::string();
    }
    return host;
}

// Adds no separator: the caller's name must bring its own slash, as "/allowlist.dat" does. With a
// null data directory the name is used as it stands.
std::string dataPath(const std::string& name) { return std::string(db_data_dir != nullptr ? db_data_dir : "") + name; }

}  // namespace

void setMonitorConnections(MonitorConnections* registered) { hooks = registered; }

MonitorConnections* monitorConnections() { return hooks; }

const char* const ServerSecurityManager::backupExtension = ".orig";

ServerSecurityManager& ServerSecurityManager::getInstance() {
    static ServerSecurityManager sm;
    return sm;
}

// The processor is made here and not in init because init hands it to the consumer, and it stays
// in place when the link is dropped and rebuilt.
ServerSecurityManager::ServerSecurityManager() {
    // The XML library must outlive the consumer, whose thread decodes.
    XmlLibrary::initialise();
    processor = std::make_unique<ServerSecurityProcessor>(*this);
    updateTimeForActiveDirectory();
}

ServerSecurityManager::~ServerSecurityManager() { dispose(); }

std::string ServerSecurityManager::optionValue(const char* name) {
    std::string value;
    // Clearing on failure makes an absent option read the same as an empty one.
    if (!TolvadProtocol::getOptionValue(name, value)) value.clear();
    return value;
}

bool ServerSecurityManager::isServerSecurityEnabled() const { return optionValue("serverSecurityEnable") == "True"; }

std::string ServerSecurityManager::getBrokerUri() {
    std::string host = optionValue("serverSecurityBrokerHost");
    std::string port = optionValue("serverSecurityBrokerPort");
    if (host.empty()) host = "127.0.0.1";
    if (port.empty()) port = "61616";
    return "tcp://" + host + ":" + port + "?socket.tcpNoDelay=true&wireFormat.maxInactivityDuration=0";
}

bool ServerSecurityManager::init() {
    if (!isServerSecurityEnabled()) return false;
    if (initialised) return true;
    const std::string uri = getBrokerUri();
    producer = std::make_unique<ServerSecurityProducer>(uri, "QEB.INTEROP", false, "Server Side Security");
    if (producer->isEnabled()) {
        producer->setReplyDestination("KESTRO.SERVER", false);
        cms::Destination* reply = producer->getReplyDestination();
        // Without a reply queue no consumer is made, and the test of consumer below then counts
        // the start as failed.
        if (reply != nullptr) {
            consumer = std::make_unique<ServerSecurityConsumer>(uri, reply, "", *processor);
            delete reply;  // null unless the consumer refused it
            consumer->run();
        }
    }
    initialised = producer->isEnabled() && consumer && consumer->isEnabled();
    if (initialised) {
        retryGap = 0;
        outageLogged = false;
        programLog().writeLn(Logger::LogAlways, "ServerSecurity is enabled. Authentication mode is: '%s'",
                             logEscape(optionValue("serverSecurityAuthentication").c_str()).c_str());
        return true;
    }
    // A half-built link is dropped at once, so the next attempt starts from nothing.
    consumer.reset();
    producer.reset();
    // With the default first gap, failures in a row wait 5, 10, 20, 40 and then 60 seconds, where
    // the cap holds. The clock is read after the attempt, so time spent connecting does not
    // shorten the gap.
    retryGap = retryGap == 0 ? firstRetryGap : std::min(retryGap * 2, MaxRetryGapSeconds);
    nextAttempt = static_cast<int64_t>(ServerTime::timestamp()) + retryGap;
    if (!outageLogged) {
        programLog().writeLn(Logger::LogAlways, "%s", String_MonitorNotInitialised_Mess_EN_PRIVATE);
        // Stays set until a start succeeds, which keeps the retries of one outage from repeating
        // the line.
        outageLogged = true;
    }
    return false;
}

void ServerSecurityManager::dispose() {
    // After a failed start there is nothing to drop, since init has already reset both ends.
    if (initialised) {
        producer.reset();
        consumer.reset();
    }
    initialised = false;
}

void ServerSecurityManager::restartMessaging() {
    if (initialised) dispose();
    // Requests sent on the old link may never be answered: parked checks ask
    // again on the new one.
    cache.clearWaitingList();
    // If this start fails too, the wait begins again at the first gap instead of doubling one left
    // by earlier failures.
    retryGap = 0;
    init();
}

ServerSecurityProcessor& ServerSecurityManager::getMessageProcessor() { return *processor; }

ServerSecurityCacheTimed& ServerSecurityManager::getCache() { return cache; }

// The time-out is held twice, here for parked connections and in the cache for its lists. Both
// must change together or the two would expire at different times.
void ServerSecurityManager::setAnswerTimeout(int32_t seconds) {
    answerTimeout = seconds;
    cache.setAnswerTimeout(seconds);
}

// With a null process or no hooks the answer is false, so the connection gets no exemption.
bool ServerSecurityManager::isInterop(const Process* process) {
    return process != nullptr && hooks != nullptr && hooks->isInteropClient(*process);
}

bool ServerSecurityManager::beforeAccessCheck(Process* process, bool& result) {
    // Tested before the link state, so that an exempt client or a switched-off monitor is not held
    // up by a broker outage.
    if (!isServerSecurityEnabled() || isInterop(process)) {
        result = true;
        return true;
    }
    if (initialised) return false;
    // nextAttempt starts at 0, so the first check tries at once. A false return leaves result
    // untouched and sends the caller on to its own check.
    if (ServerTime::timestamp() >= nextAttempt && init()) return false;
    result = false;
    return true;
}

bool ServerSecurityManager::afterAccessCheck(Process* process, const CheckResult& result) {
    // A value outside the three outcomes counts as not granted and leaves the parking state alone.
    if (result != Denied && result != Granted && result != Pending) return false;
    if (result == Pending) {
        park(process);
        return false;
    }
    // A final outcome forgets the parking time, so the connection's next request gets a full
    // time-out of its own.
    parkedSince.erase(process);
    if (process != nullptr && hooks != nullptr) hooks->setWaitingForMonitor(*process, false);
    return result == Granted;
}

void ServerSecurityManager::park(Process* process) {
    // emplace keeps an existing time, so a request that runs again does not extend its wait. With
    // a 30 second time-out, one parked at 100 and asked again at 120 still ends at 130.
    parkedSince.emplace(process, ServerTime::timestamp());
    if (process != nullptr && hooks != nullptr) hooks->setWaitingForMonitor(*process, true);
}

bool ServerSecurityManager::handleMessages() {
    const int handled = processor->processAllMessages();
    // The expiry call stands on the left so that it runs on each turn; after the || it would be
    // skipped whenever a message had been handled.
    return cache.clearExpiredItems() > 0 || handled > 0;
}

int64_t ServerSecurityManager::parkedDeadline(const Process* process) const {
    auto found = parkedSince.find(process);
    return found != parkedSince.end() ? found->second + answerTimeout : 0;
}

bool ServerSecurityManager::deadlinePassed(Process* process) const {
    auto found = parkedSince.find(process);
    // Uses >=, so the request counts as expired in the very second parkedDeadline names.
    return found != parkedSince.end() && ServerTime::timestamp() - found->second >= answerTimeout;
}

const char* ServerSecurityManager::getErrorMessage(const CheckResult& result) {
    return result == Denied ? String_AccessDenied_Mess_EN_PRIVATE : nullptr;
}

void ServerSecurityManager::logAccessDenied(Process* process, const std::string& text) {
    std::string host;
    std::string user;
    if (process != nullptr && hooks != nullptr) {
        host = hooks->hostName(*process);
        user = hooks->userName(*process);
    }
    // The escaped strings are temporaries that live until the end of this statement, which is long
    // enough for the pointers passed here.
    programLog().writeLn(Logger::LogAlways, "SSS: %sHostname: '%s' Uname: '%s' ", logEscape(text.c_str()).c_str(),
                         logEscape(host.c_str()).c_str(), logEscape(user.c_str()).c_str());
}

ServerSecurityMessage ServerSecurityManager::keptCopy(const ServerSecurityMessage& request) {
    ServerSecurityMessage copy(request);
    std::string password;
    if (!request.getParamValue("password", password) || password.empty()) return copy;
    // The password's digest in its place: what the lists keep, and what
    // every lookup searches with.
    unsigned char digest[20];
    int length = sizeof digest;
    // Each byte becomes two digits, so 0x3c adds "3c". If the digest fails, the field holds this
    // prefix alone and still not the password.
    std::string hex = "sha1:";
    if (TOLVACrypt::getInstance()->SHA1(reinterpret_cast<const unsigned char*>(password.data()),
                                        static_cast<int>(password.size()), digest, length)) {
        static const char* const digits = "0123456789abcdef";
        for (int i = 0; i < length; ++i) {
            hex += digits[digest[i] >> 4];
            hex += digits[digest[i] & 15];
        }
    }
    copy.setParamValue("password", hex);
    return copy;
}

bool ServerSecurityManager::sendRequest(const ServerSecurityMessage& request) {
    if (!producer || !producer->isEnabled()) return false;
    const char* failure = producer->sendMessage(request);
    if (failure != nullptr) {
        // The failure text belongs to this method, which must free it.
        Str_Delete_Ex(nullptr, failure);
        return false;
    }
    ++sent;
    // Filed only after a successful send; otherwise later lookups would report a request as
    // pending that was not sent.
    cache.addToWaitingList(keptCopy(request));
    return true;
}

// Meant to be called again with the same request: the first call sends it and reports pending,
// later ones stay pending while it waits, and the call that finds it answered gives the result.
int ServerSecurityManager::processDirectMessage(Process*, const ServerSecurityMessage& request, char*& error) {
    if (cache.isInWaitingList(request)) return Pending;
    if (!cache.isInProcessedList(request)) {
        if (!sendRequest(request)) {
            error = const_cast<char*>(String_AccessDenied_Mess_EN_PRIVATE);
            return Denied;
        }
        return Pending;
    }
    const ServerSecurityMessage answer = cache.getResponse(request);
    int successful = 0;
    std::string text;
    if (!answer.getParamValueInt("successful", successful) || !answer.getParamValue("logMessage", text)) {
        programLog().writeLn(Logger::LogAlways, "%s message doesn't have the required parameters",
                             logEscape(answer.getName().c_str()).c_str());
    }
    // An answer serves one call. The same request made later is sent to the service again.
    cache.removeFromProcessedList(request);
    if (successful == 0) {
        error = Str_Save_Ex(nullptr, text.c_str());
        return Denied;
    }
    return Granted;
}

void ServerSecurityManager::updateTimeForActiveDirectory() {
    const int32_t now = ServerTime::timestamp();
    // Several calls within one clock second mark the cached users once.
    if (now <= lastDirUpdateTime) return;
    lastDirUpdateTime = now;
    cache.markUsersAsOutDated();
}

void ServerSecurityManager::notifyCacheFileRoll(std::string name) {
    if (!isServerSecurityEnabled()) return;
    // Rewrites the separators in place, which is why name is taken by value, before the detector
    // compares it.
    backSlasher(name);
    if (detector.isGroupListFile(name) || detector.isUserListFile(name) || detector.isUserUFile(name)) {
        updateTimeForActiveDirectory();
    }
}

bool ServerSecurityManager::fileExists(const std::string& path, const std::string& subtype, bool throughCache) const {
    std::string name = dataPath("");
    if (subtype == MST_ACRT_FILE_OPEN) {
        name += path;
        if (throughCache) name += DB_current_suffix;
    } else if (subtype == MST_ACRT_FILE_LOCK) {
        // The extra one is for the character before the extension. With a three-character
        // extension, "a/b.xyz" loses four characters and "a/b" is tested.
        const std::size_t lockExtSize = std::string(DB_lock_ext).size() + 1;
        name += path.size() >= lockExtSize ? path.substr(0, path.size() - lockExtSize) : std::string();
    }
    return sys_unix_file_exists(name.c_str());
}

std::string ServerSecurityManager::getUserDN(Process* process) {
    std::string dn;
    if (process != nullptr && hooks != nullptr && hooks->certificateDn(*process, dn)) return dn;
    programLog().writeLn(Logger::LogAlways, "%s", "Couldn't get UserDN of the proc");
    return std::string();
}

void ServerSecurityManager::setResolverForTests(Resolver replacement) {
    resolver = replacement != nullptr ? replacement : systemResolver;
}

// Runs anew for each check, so edits to the file take effect without a restart. A file that cannot
// be opened leaves the list empty, which admits nobody.
void ServerSecurityManager::readAllowList() {
    allowList.clear();
    const std::string legacy = dataPath("/whitelist.dat");
    const std::string current = dataPath("/allowlist.dat");
    // The old file is renamed only while the new one is absent, so an existing list is not
    // overwritten.
    if (sys_unix_file_exists(legacy.c_str()) && !sys_unix_file_exists(current.c_str())) {
        std::rename(legacy.c_str(), current.c_str());
    }
    std::ifstream in(current, std::ios::binary);
    if (!in) return;
    std::string line;
    // Lines are bounded: an entry longer than a host name or fingerprint
    // can be is no entry.
    constexpr std::size_t MaxLine = 4096;
    while (std::getline(in, line)) {
        std::string entry;
        for (char c : line) {
            // Text after '#' is dropped before the length test, so a long remark does not
            // disqualify its entry. Blanks go wherever they stand: "AB:CD  # lab" becomes "AB:CD".
            if (c == '#') break;
            if (c == ' ' || c == '\t' || c == '\r') continue;
            entry += c;
        }
        if (!entry.empty() && entry.size() <= MaxLine) allowList.push_back(entry);
    }
}

bool ServerSecurityManager::allowListedIP(const char* address) {
    programLog().writeLn(Logger::LogProcs, "Client IP from Proc: %s (reverse name '%s')", logEscape(address).c_str(),
                         logEscape(reverseName(address).c_str()).c_str());
    readAllowList();
    for (const std::string& entry : allowList) {
        programLog().writeLn(Logger::LogProcs, "IP from allowlist: %s", logEscape(entry.c_str()).c_str());
        // An entry admits the peer when one of its addresses is the peer's;
        // the peer's reverse name is not trusted.
        if (resolver(entry).count(address) != 0) {
            programLog().writeLn(Logger::LogProcs, "Normalised IP from allowlist: %s", logEscape(address).c_str());
            return true;
        }
    }
    return false;
}

bool ServerSecurityManager::allowListedKey(const std::string& key) {
    readAllowList();
    programLog().writeLn(Logger::LogProcs, "Client key from connection: %s", logEscape(key.c_str()).c_str());
    programLog().writeLn(Logger::LogProcs, "%s", "Whitlisted keys: ");
    for (const std::string& entry : allowList) {
        programLog().writeLn(Logger::LogProcs, "\t\t%s", logEscape(entry.c_str()).c_str());
        // The sizes must agree first, because strncasecmp over the key's length alone would let
        // key "ab" match entry "abcd". Letter case is ignored.
        if (entry.size() == key.size() && strncasecmp(entry.c_str(), key.c_str(), key.size()) == 0) return true;
    }
    return false;
}

bool ServerSecurityManager::secureInterop(const char* address, const std::string& key) {
    // A null address selects the fingerprint test. When an address is given, the key is not
    // consulted, even if the address is refused.
    if (address == nullptr) return !key.empty() && allowListedKey(key);
    // The loopback and this host's own address are admitted only when
    // listed: otherwise any local process could claim to be the interop
    // server and skip every check.
    return *address != '\0' && allowListedIP(address);
}

}  // namespace ServerSecurity
