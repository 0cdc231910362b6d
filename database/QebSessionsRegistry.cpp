/*
 * Keeps, in memory, a dated set of session ids for each instance id and answers whether a session
 * is in a list that is still alive. Time-out and clock are read afresh by the calls that judge
 * age, so a changed option takes effect at the next one. Nothing runs in the background: an old
 * list stays in the map until a look-up, a count, a replacement or a new registration meets it.
 */
#include "database/QebSessionsRegistry.h"

#include <climits>
#include <cstdlib>
#include <iterator>

#include "database/ServerOptions.h"

namespace TolvadProtocol {

namespace {

// A function-local static is built on first use, so the clock can be set or read even while other
// files' statics are being initialised.
QebSessionsRegistry::Clock& clockSource() {
    static QebSessionsRegistry::Clock clock;
    return clock;
}

}  // namespace

QebSessionsRegistry& QebSessionsRegistry::getRegistry() {
    static QebSessionsRegistry registry;
    return registry;
}

void QebSessionsRegistry::setClock(Clock clock) {
    clockSource() = std::move(clock);
}

time_t QebSessionsRegistry::now() {
    const Clock& clock = clockSource();
    return clock ? clock() : time(nullptr);
}

int QebSessionsRegistry::getTimeout() {
    std::string text;
    if (!getOptionValue("tomcatTimeout", text)) return DefaultTimeout;
    char* end = nullptr;
    const long seconds = std::strtol(text.c_str(), &end, 10);
    // No digits were read: "abc" or an empty value gives 600, while "90s" gives 90.
    if (end == text.c_str()) return DefaultTimeout;
    // long may be wider than int, so the value is clamped before the cast.
    if (seconds > INT_MAX) return INT_MAX;
    if (seconds < INT_MIN) return INT_MIN;
    return static_cast<int>(seconds);
}

bool QebSessionsRegistry::expired(const DatedSessionsList& list, int timeout, time_t now) {
    if (timeout == 0) return false;
    // The sum is taken in 64 bits so that a time-out near INT_MAX cannot overflow. The comparison
    // is strict: a list stamped 1000 with time-out 600 is alive at 1600 and expired at 1601. A
    // negative time-out expires a list even in the second it was stamped.
    return static_cast<int64_t>(list.lastUpdate) + timeout < static_cast<int64_t>(now);
}

void QebSessionsRegistry::replaceSessionsList(const std::string& instanceId, std::set<std::string>& sessions) {
    DatedSessionsList& list = lists[instanceId];
    list.sessions = sessions;
    list.lastUpdate = now();
}

void QebSessionsRegistry::registerSession(const std::string& instanceId, const std::string& sessionId) {
    const int timeout = getTimeout();
    const time_t current = now();
    DatedSessionsList& list = lists[instanceId];
    // A fresh entry has no sessions, so replacing it changes nothing.
    if (timeout > 0 && expired(list, timeout, current)) list.sessions.clear();
    list.sessions.insert(sessionId);
    list.lastUpdate = current;
}

bool QebSessionsRegistry::sessionIsRegisteredForInstance(const std::string& sessionId,
                                                         const std::string& instanceId) {
    auto found = lists.find(instanceId);
    if (found == lists.end()) return false;
    if (expired(found->second, getTimeout(), now())) {
        lists.erase(found);
        return false;
    }
    return found->second.sessions.count(sessionId) > 0;
}

bool QebSessionsRegistry::sessionIsRegistered(const std::string& sessionId) {
    const int timeout = getTimeout();
    const time_t current = now();
    for (auto entry = lists.begin(); entry != lists.end();) {
        if (expired(entry->second, timeout, current)) {
            // erase() returns the following entry, so the loop must not step again.
            entry = lists.erase(entry);
            continue;
        }
        // The first hit ends the walk; expired lists further on stay for a later call.
        if (entry->second.sessions.count(sessionId) > 0) return true;
        ++entry;
    }
    return false;
}

void QebSessionsRegistry::deregisterSession(const std::string& instanceId, const std::string& sessionId) {
    auto found = lists.find(instanceId);
    // The stamp is left alone, and a list that becomes empty stays in the map.
    if (found != lists.end()) found->second.sessions.erase(sessionId);
}

void QebSessionsRegistry::removeSessionsList(const std::string& instanceId) {
    lists.erase(instanceId);
}

std::size_t QebSessionsRegistry::liveListCount() {
    const int timeout = getTimeout();
    const time_t current = now();
    for (auto entry = lists.begin(); entry != lists.end();) {
        entry = expired(entry->second, timeout, current) ? lists.erase(entry) : std::next(entry);
    }
    return lists.size();
}

bool QebSessionsRegistry::hasSessionsList(const std::string& instanceId) const {
    return lists.count(instanceId) != 0;
}

void QebSessionsRegistry::clear() {
    lists.clear();
}

}  // namespace TolvadProtocol
