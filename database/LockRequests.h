#pragma once
// Lock requests: a client that finds a tree item locked (database/
// TreeLocks.h) asks to be told when the lock becomes available, and may send
// the holders a message at the same time. Requests live in a process-wide
// map; each change of an item's tree locks that may satisfy them records an
// availability, and the five-second housekeeping sends the lock-available
// notices (sendAllLockAvailableMessages) and forgets the satisfied requests.
// Nothing is stored on disk: a restart forgets every request.
//
// Sending rule for one item: a request with tag 0 is told of every
// availability, one with another tag only of an "all clear"; an
// availability that names a connection is for that connection's requests
// alone. A request is forgotten once told, or when its connection is found
// gone.
//
// Connections are reached through database/TreeLockHooks.h. Single-threaded.
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace TolvadProtocol {

class Process;

// What a change made possible: with allClear every request may be told,
// else only those with tag 0; connId 0 reaches every requester, another id
// only that connection.
class LockAvailability {
public:
    LockAvailability();
    LockAvailability(bool allClear, int32_t connId);

    bool allClear() const { return allClear_; }
    int32_t connId() const { return connId_; }

private:
    bool allClear_ = false;
    int32_t connId_ = 0;
};

// The key of a lockable tree item: the full path of its tree-lock file and
// the client's lock kind. The item text names the item to the client and is
// not part of the key.
class LockIndex {
public:
    LockIndex();
    LockIndex(std::string path, int32_t kind, std::string itemText);

    bool operator<(const LockIndex& other) const;
    bool operator==(const LockIndex& other) const;

    const std::string& path() const { return path_; }
    int32_t kind() const { return kind_; }
    const std::string& itemText() const { return itemText_; }

    // When requests wait for this item, records (replacing any earlier one)
    // what a change made available; otherwise nothing.
    void flagLockAvailable(bool allClear, int32_t connId) const;
    // Forgets the item's availability (an exclusive lock was taken).
    void flagLockUnavailable() const;
    // Tells the requesters of this item that the availability reaches;
    // null, or the failure of the last notice sent.
    const char* sendLockAvailableMessages(const LockAvailability& availability) const;

    // Sends the lock-available messages collected since the last run, in
    // index order, and empties the list; the failure text of the send at
    // which it stopped (the list then stays for the next run), or null.
    static const char* sendAllLockAvailableMessages();
    // The available-lock list.
    static std::map<LockIndex, LockAvailability>& getAvailableRequestedLocks();

private:
    std::string path_;
    int32_t kind_ = 0;
    std::string itemText_;
};

// One waiting client. Ordered by connection, tag 0 first; two non-zero tags
// of one connection are equivalent, so a connection has at most two
// requests per item.
class LockRequest {
public:
    LockRequest();
    LockRequest(uint32_t tag, int32_t connId);

    bool operator<(const LockRequest& other) const;
    bool operator==(const LockRequest& other) const;

    uint32_t tag() const { return tag_; }
    int32_t connId() const { return connId_; }

    // Adds the request to the index's set (kept when an equivalent one is
    // there already).
    void addLockRequest(const LockIndex& index) const;
    // The request map.
    static std::map<LockIndex, std::set<LockRequest>>& getRequests();

private:
    uint32_t tag_ = 0;
    int32_t connId_ = 0;
};

// One lock request of a client on the item whose tree-lock file is `path`:
// with no lock left the requester is told at once (nothing registered);
// otherwise, with `registerRequest`, the request is remembered, and a
// message that is not blank goes to every live holder under "Lock request
// message from %s@%s:" with the requester connection's own user and host
// (`fromName` and `user` are not used). Null, or the failure of the load or
// of a send.
const char* process_tree_lock_request(const char* path, const char* user, const char* itemText, int kind,
                                      unsigned tag, Process* requester, const char* fromName, char* message,
                                      unsigned registerRequest);

// Forgets every request and availability. For tests.
void resetLockRequests();

}  // namespace TolvadProtocol
