/*
 * Keeps users' rights per resource and users per connection in memory, and pairs requests waiting
 * for an answer with the responses that arrive. A request enters the waiting list; its response,
 * matched by id, kind and echoed parameters, either just takes it off or files the answer under
 * the request in the processed list. Each of these two lists has a queue in order of entry beside
 * it, and entries removed early leave their queue item behind for expiry to skip. The timed cache
 * adds expiry, which takes effect when clearExpiredItems is called.
 */
#include "security/ServerSecurityCache.h"

#include <stdexcept>
#include <utility>

#include "general/Logger.h"
#include "general/ServerTime.h"

namespace ServerSecurity {

namespace {

const char* const ResponseIdParam = "responseId";

void logUnmatchedResponse() {
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways,
                                       "Corresponding request couldn't be find for response.");
}

int64_t now() { return ServerTime::timestamp(); }

// Whether both messages carry the parameter with the same first value.
bool sameValue(const ServerSecurityMessage& a, const ServerSecurityMessage& b, const char* param) {
    std::string first;
    std::string second;
    return a.getParamValue(param, first) && b.getParamValue(param, second) && first == second;
}

// Drops, from the front of `order`, the entries that entered before `entered`
// and are still in `list` with that time of entry; how many it dropped.
template <class List, class EnteredOf>
std::size_t dropOldest(std::deque<std::pair<int64_t, ServerSecurityMessage>>& order, List& list, int64_t entered,
                       EnteredOf enteredOf) {
    std::size_t dropped = 0;
    // The server clock never runs backwards, so the queue is sorted by time and the loop can stop
    // at the first young entry. The bound is strict: with `entered` 100, an entry from 99 goes and
    // one from 100 stays.
    while (!order.empty() && order.front().first < entered) {
        const auto found = list.find(order.front().second);
        // An entry taken and made again since has a later time of its own.
        if (found != list.end() && enteredOf(found->second) == order.front().first) {
            list.erase(found);
            ++dropped;
        }
        order.pop_front();
    }
    return dropped;
}

}  // namespace

// ---- rights and users ----

bool ServerSecurityCache::getUserRights(const Resource& resource, const std::string& userId, int& rights) const {
    // When the resource or the user is not found, `rights` keeps the caller's value, so the result
    // must be checked first.
    const auto held = userRights.find(resource);
    if (held == userRights.end()) return false;
    const auto user = held->second.find(userId);
    if (user == held->second.end()) return false;
    rights = user->second;
    return true;
}

void ServerSecurityCache::addUserRights(const Resource& resource, const std::string& userId, const int& rights) {
    // emplace keeps a stored key as it is.
    userRights.emplace(resource, std::map<std::string, int32_t>()).first->second[userId] = rights;
}

void ServerSecurityCache::removeUserRights(const Resource& resource, const std::string& userId) {
    const auto held = userRights.find(resource);
    if (held == userRights.end()) return;
    held->second.erase(userId);
    // Dropping the empty map also drops the stored key, so the next addUserRights stores the
    // resource it is given as the new key.
    if (held->second.empty()) userRights.erase(held);
}

void ServerSecurityCache::removeResource(const Resource& resource) { userRights.erase(resource); }

// Gives the stored key that compares equal to the argument, which is the one first entered, or the
// argument itself when no rights are held.
Resource ServerSecurityCache::getUpdatedResource(const Resource& resource) const {
    const auto held = userRights.find(resource);
    return held == userRights.end() ? resource : held->first;
}

bool ServerSecurityCache::getUser(int connectionId, User& user) const {
    const auto found = users.find(connectionId);
    if (found == users.end()) return false;
    user = found->second;
    return true;
}

void ServerSecurityCache::addUpdateUser(int connectionId, const User& user) { users[connectionId] = user; }

void ServerSecurityCache::removeUser(int connectionId) { users.erase(connectionId); }

void ServerSecurityCache::markUsersAsOutDated() {
    // The entries stay, so getUser still finds them; callers have to look at upToDate.
    for (auto& entry : users) entry.second.upToDate = false;
}

// ---- the waiting and processed lists ----

void ServerSecurityCacheLogged::addToWaitingList(const ServerSecurityMessage& request) {
    const int64_t entered = now();
    // A request already waiting keeps its first time of entry and gets no second queue item, so
    // asking again does not prolong the wait.
    if (!waitingList.emplace(request, entered).second) return;
    waitingOrder.emplace_back(entered, request);
}

bool ServerSecurityCacheLogged::isInWaitingList(const ServerSecurityMessage& request) const {
    return waitingList.count(request) != 0;
}

void ServerSecurityCacheLogged::forgetWaitingRequest(const ServerSecurityMessage& request) {
    // Its entry in the order of entry is passed over at expiry.
    forgotten += waitingList.erase(request);
}

const ServerSecurityMessage* ServerSecurityCacheLogged::waitingWithId(int id) const {
    for (const auto& entry : waitingList)
        if (entry.first.getId() == id) return &entry.first;
    return nullptr;
}

const ServerSecurityMessage* ServerSecurityCacheLogged::requestAnsweredBy(
    const ServerSecurityMessage& response, const char* requestKind, const std::vector<const char*>& echoed) const {
    int responseId = 0;
    // A null kind means the response is of a sort the caller does not handle, and it matches
    // nothing.
    if (!requestKind || !response.getParamValueInt(ResponseIdParam, responseId)) return nullptr;
    const ServerSecurityMessage* request = waitingWithId(responseId);
    if (!request || request->getName() != requestKind) return nullptr;
    // A parameter missing from either message counts as a mismatch, so a response with the right
    // id but another user's name is refused.
    for (const char* param : echoed)
        if (!sameValue(*request, response, param)) return nullptr;
    return request;
}

bool ServerSecurityCacheLogged::removeFromWaitingList(const ServerSecurityMessage& response) {
    const char* const kind = response.getName() == MT_ACCESS_CHECK_RESPONSE ? MT_ACCESS_CHECK_REQUEST : nullptr;
    const ServerSecurityMessage* request = requestAnsweredBy(response, kind, {"resource", "type", "userId"});
    if (!request) {
        logUnmatchedResponse();
        return false;
    }
    // `request` points at a key inside waitingList, so it is copied before the erase destroys it.
    const ServerSecurityMessage answered = *request;
    waitingList.erase(answered);
    return true;
}

void ServerSecurityCacheLogged::addToProcessedList(const ServerSecurityMessage& response) {
    const std::string name = response.getName();
    const char* kind = nullptr;
    std::vector<const char*> echoed;
    if (name == MT_IDENTIFY_USER_RESPONSE) {
        kind = MT_IDENTIFY_USER_REQUEST;
        echoed = {"procConnId"};
    } else if (name == MT_SAVE_PWV_USER_RESPONSE) {
        // `echoed` stays empty here, so id and kind alone decide the match.
        kind = MT_SAVE_PWV_USER_REQUEST;
    } else if (name == MT_SIGN_PWV_USERS_RESPONSE) {
        kind = MT_SIGN_PWV_USERS_REQUEST;
    }
    const ServerSecurityMessage* request = requestAnsweredBy(response, kind, echoed);
    if (!request) {
        logUnmatchedResponse();
        return;
    }
    const ServerSecurityMessage answered = *request;
    const int64_t entered = now();
    // emplace would keep an older answer to an equal request, and its old time would not match the
    // new queue item.
    processedList.erase(answered);
    processedList.emplace(answered, Filed{response, entered});
    processedOrder.emplace_back(entered, answered);
    waitingList.erase(answered);
}

bool ServerSecurityCacheLogged::isInProcessedList(const ServerSecurityMessage& request) const {
    return processedList.count(request) != 0;
}

ServerSecurityMessage ServerSecurityCacheLogged::getResponse(const ServerSecurityMessage& request) const {
    // at() throws std::out_of_range when no answer is filed, so isInProcessedList has to be asked
    // first.
    return processedList.at(request).response;
}

void ServerSecurityCacheLogged::removeFromProcessedList(const ServerSecurityMessage& request) {
    processedList.erase(request);
}

void ServerSecurityCacheLogged::clearWaitingList() {
    waitingList.clear();
    waitingOrder.clear();
}

std::size_t ServerSecurityCacheLogged::dropEntriesBefore(int64_t entered) {
    const std::size_t waiting = dropOldest(waitingOrder, waitingList, entered, [](int64_t time) { return time; });
    dropOldest(processedOrder, processedList, entered, [](const Filed& filed) { return filed.entered; });
    // Counts the waiting requests that timed out plus those forgotten since the last call; dropped
    // answers are not counted.
    return waiting + std::exchange(forgotten, 0);
}

// ---- expiry ----

bool ServerSecurityCacheTimed::Later::operator()(const Arrival& a, const Arrival& b) const {
    // The queue puts the greatest element on top, so "greater" here means later: of arrivals 100
    // and 105, 100 comes out first. Equal times go by resource, smaller first.
    if (a.first != b.first) return a.first > b.first;
    return std::less<Resource>()(b.second, a.second);
}

ServerSecurityCacheTimed::ServerSecurityCacheTimed(int32_t seconds) : expirySeconds(seconds) {}

void ServerSecurityCacheTimed::addUserRights(const Resource& resource, const std::string& userId, const int& rights) {
    ServerSecurityCache::addUserRights(resource, userId, rights);
    // Each addition queues its own arrival, and earlier ones for the same resource remain.
    expiryQueue.emplace(now(), resource);
}

std::size_t ServerSecurityCacheTimed::clearExpiredItems() {
    const int64_t time = now();
    // With 60 seconds, an arrival at 100 is kept through 160 and expires at 161. It takes the
    // rights of all users on that resource, including any added since.
    while (!expiryQueue.empty() && expiryQueue.top().first + expirySeconds < time) {
        removeResource(expiryQueue.top().second);
        expiryQueue.pop();
    }
    return dropEntriesBefore(time - answerTimeout);
}

}  // namespace ServerSecurity
