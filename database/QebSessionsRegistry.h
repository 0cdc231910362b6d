#pragma once
// The web-session registry: for each web-access server instance, the list of
// its live browser sessions as it last reported them. Session locks carry no
// connection, so a session lock whose session is not in its instance's live
// list is stale. A list expires when it has not been replaced or added to for
// longer than the time-out, the server option "tomcatTimeout" in seconds
// (600 when the option is absent or does not begin with a number; 0: lists
// never expire). An expired list found by a look-up is removed.
//
// One registry per process; nothing is stored on disk. Single-threaded.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace TolvadProtocol {

class QebSessionsRegistry {
public:
    struct DatedSessionsList {
        time_t lastUpdate = 0;  // system time of the last replacement or registration
        std::set<std::string> sessions;
    };

    // Time-out when the option gives none.
    static constexpr int DefaultTimeout = 600;

    // The process-wide registry, made on first use.
    static QebSessionsRegistry& getRegistry();

    // The instance's list becomes exactly `sessions`, stamped now.
    void replaceSessionsList(const std::string& instanceId, std::set<std::string>& sessions);
    // Adds the session to the instance's list and stamps it now; a list that
    // is missing or has expired (a time-out of 0 or below never expires here)
    // is first replaced by an empty one.
    void registerSession(const std::string& instanceId, const std::string& sessionId);
    // True when the instance's list is alive and holds the session.
    bool sessionIsRegisteredForInstance(const std::string& sessionId, const std::string& instanceId);
    // True when any live list holds the session; expired lists met on the
    // way are removed.
    bool sessionIsRegistered(const std::string& sessionId);
    // Removes the session from the instance's list when both exist.
    void deregisterSession(const std::string& instanceId, const std::string& sessionId);
    // Removes the instance's list when it exists.
    void removeSessionsList(const std::string& instanceId);
    // The number of instances with a live list; expired lists are removed
    // first.
    std::size_t liveListCount();
    // The instance has a list (an expired one until a look-up removes it).
    bool hasSessionsList(const std::string& instanceId) const;

    // The time-out in seconds, read from the option at every call.
    static int getTimeout();

    // Where the time comes from (time() unless set); an empty function
    // restores time(). For tests.
    using Clock = std::function<time_t()>;
    static void setClock(Clock clock);
    // Forgets every list. For tests.
    void clear();

private:
    QebSessionsRegistry() = default;

    static time_t now();
    // True when the list is expired for a look-up under `timeout`.
    static bool expired(const DatedSessionsList& list, int timeout, time_t now);

    std::map<std::string, DatedSessionsList> lists;
};

}  // namespace TolvadProtocol
