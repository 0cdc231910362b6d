#pragma once
// The access cache of the security monitor: what it knows from the security
// service and what it waits for. Three layers, each adding one:
//   ServerSecurityCache        the rights granted per resource and user id,
//                              and the identity of each connection's user;
//   ServerSecurityCacheLogged  the requests sent and not yet answered (the
//                              waiting list) and the answers to direct
//                              requests not yet taken (the processed list);
//   ServerSecurityCacheTimed   expiry: rights are dropped per resource 30
//                              seconds after their oldest arrival still
//                              queued, waiting requests and untaken answers
//                              after the answer time-out.
//
// Answers are matched to their request, not by id alone. An answer names its
// request by "responseId"; it is taken only when the waiting request with
// that id is of the kind it answers and carries the same values of the
// parameters the answer echoes: "procConnId" for an identification; for an
// access answer "resource", "type" and "userId". Any other answer is logged
// ("Corresponding request couldn't be find for response.") and changes
// nothing, so a late answer of a former run, or one for another request,
// grants nothing.
//
// Every time is the server clock (general/ServerTime.h), so a system clock
// set back keeps nothing longer. The lists order requests by looseCompare
// (security/ServerSecurityMessage.h): requests that differ only in "id" and
// "lastDirUpdateTime" share one place. Every container holds its own copies.
// Everything runs on the main thread; the cache holds no lock.
//
// The layers have virtual operations and no virtual destructor: the monitor
// holds the timed cache by value, and no cache is deleted through a base.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "security/ServerSecurityMessage.h"
#include "security/ServerSecurityResource.h"

namespace ServerSecurity {

class ServerSecurityCache {
public:
    ServerSecurityCache() = default;

    // The rights stored for the user under the resource (same name and
    // type); false, `rights` unchanged, when there are none.
    virtual bool getUserRights(const Resource& resource, const std::string& userId, int& rights) const;
    // Stores the rights, overwriting the user's earlier ones. A resource
    // already held keeps its stored key, display name included.
    virtual void addUserRights(const Resource& resource, const std::string& userId, const int& rights);
    // Drops the user's entry, and the resource with its last user.
    virtual void removeUserRights(const Resource& resource, const std::string& userId);
    // Drops the resource with the rights of all its users.
    virtual void removeResource(const Resource& resource);
    // A copy of the connection's user; false, `user` unchanged, when none.
    virtual bool getUser(int connectionId, User& user) const;
    virtual void addUpdateUser(int connectionId, const User& user);
    virtual void removeUser(int connectionId);
    // Clears upToDate of every cached user, nothing else.
    virtual void markUsersAsOutDated();

    // The stored key equal to `resource` (with its stored display name), or
    // a copy of `resource`.
    Resource getUpdatedResource(const Resource& resource) const;

protected:
    ~ServerSecurityCache() = default;
    ServerSecurityCache(const ServerSecurityCache&) = default;
    ServerSecurityCache& operator=(const ServerSecurityCache&) = default;

private:
    // Never holds a resource with no user.
    std::map<Resource, std::map<std::string, int32_t>> userRights;
    std::map<int32_t, User> users;
};

class ServerSecurityCacheLogged : public ServerSecurityCache {
public:
    struct Compare {
        bool operator()(const ServerSecurityMessage& a, const ServerSecurityMessage& b) const {
            return a.looseCompare(b);
        }
    };

    ServerSecurityCacheLogged() = default;

    // Stores a copy, with the time of entry, unless an equivalent request
    // already waits.
    void addToWaitingList(const ServerSecurityMessage& request);
    bool isInWaitingList(const ServerSecurityMessage& request) const;
    // Takes an equivalent request off the waiting list (refused at its
    // deadline: an answer that comes later is late and stores nothing).
    // The next expiry counts it as dropped: another connection that waited
    // for the same answer runs again and asks anew.
    void forgetWaitingRequest(const ServerSecurityMessage& request);
    // For an access answer: removes the waiting AccessCheckRequest whose id
    // is the answer's "responseId" and whose "resource", "type" and "userId"
    // are the answer's. False, with the log line, when there is none.
    bool removeFromWaitingList(const ServerSecurityMessage& response);
    // For an answer to a direct request: files it under the waiting request
    // it answers (see above), replacing an earlier answer of an equivalent
    // request, and takes the request off the waiting list. Otherwise the log
    // line and nothing changes.
    void addToProcessedList(const ServerSecurityMessage& response);
    bool isInProcessedList(const ServerSecurityMessage& request) const;
    // A copy of the answer filed for an equivalent request; throws
    // std::out_of_range when there is none (ask isInProcessedList first).
    ServerSecurityMessage getResponse(const ServerSecurityMessage& request) const;
    void removeFromProcessedList(const ServerSecurityMessage& request);
    // Forgets every waiting request (a restart of the broker link: they
    // will not be answered on the new one).
    void clearWaitingList();

protected:
    ~ServerSecurityCacheLogged() = default;
    ServerSecurityCacheLogged(const ServerSecurityCacheLogged&) = default;
    ServerSecurityCacheLogged& operator=(const ServerSecurityCacheLogged&) = default;

    // Drops the waiting requests and filed answers that entered before
    // `entered` (server seconds); how many waiting requests it dropped,
    // counting those forgotten since its last call.
    std::size_t dropEntriesBefore(int64_t entered);

private:
    struct Filed {
        ServerSecurityMessage response;
        int64_t entered;
    };
    using Entry = std::pair<int64_t, ServerSecurityMessage>;

    // The waiting request (a copy) whose message id is `id`, or none.
    const ServerSecurityMessage* waitingWithId(int id) const;
    // The waiting request that `response` answers, as the header says.
    const ServerSecurityMessage* requestAnsweredBy(const ServerSecurityMessage& response, const char* requestKind,
                                                   const std::vector<const char*>& echoed) const;

    std::map<ServerSecurityMessage, int64_t, Compare> waitingList;  // request and its time of entry
    std::map<ServerSecurityMessage, Filed, Compare> processedList;
    // Every entry of the two lists in order of entry, for expiry; an entry
    // taken meanwhile is passed over.
    std::deque<Entry> waitingOrder;
    std::size_t forgotten = 0;  // waiting requests forgotten since the last expiry
    std::deque<Entry> processedOrder;
};

class ServerSecurityCacheTimed final : public ServerSecurityCacheLogged {
public:
    // Seconds a waiting request or an untaken answer is kept.
    static constexpr int32_t AnswerTimeoutSeconds = 30;

    explicit ServerSecurityCacheTimed(int32_t expirySeconds);
    ~ServerSecurityCacheTimed() = default;

    // Stores as the base does and queues the resource with the time.
    void addUserRights(const Resource& resource, const std::string& userId, const int& rights) override;
    // Once per turn of the main loop: drops every resource whose queued
    // arrival t has t + expirySeconds before now, with all users' rights,
    // then the list entries older than the answer time-out. Returns how many
    // waiting requests were dropped or forgotten since the last call (their
    // parked connections may go on).
    std::size_t clearExpiredItems();

    // For tests.
    void setAnswerTimeout(int32_t seconds) { answerTimeout = seconds; }

private:
    using Arrival = std::pair<int64_t, Resource>;
    struct Later {
        bool operator()(const Arrival& a, const Arrival& b) const;
    };

    std::priority_queue<Arrival, std::vector<Arrival>, Later> expiryQueue;  // oldest on top
    int32_t expirySeconds;
    int32_t answerTimeout = AnswerTimeoutSeconds;
};

}  // namespace ServerSecurity
