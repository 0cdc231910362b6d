// Lock requests and the lock-available notices.
#include "database/LockRequests.h"

#include <vector>

#include "database/ConnectionHooks.h"
#include "database/DatabaseMessages.h"
#include "database/TreeLockHooks.h"
#include "database/TreeLocks.h"
#include "general/InternedStrings.h"
#include "general/StringFunctions.h"

namespace TolvadProtocol {

// Keeps two process-wide maps under the same key, the requests waiting for an item and the latest
// availability noted for it, and turns matches between them into notices.
// process_tree_lock_request adds a request once it has found locks on the item. flagLockAvailable
// notes a change only for an item that has requests, and flagLockUnavailable takes the note back.
// sendAllLockAvailableMessages later pairs notes with requests. A request is removed as it is
// handled, so a note that is run again does not tell it twice.
LockAvailability::LockAvailability() = default;
LockAvailability::LockAvailability(bool allClear, int32_t connId) : allClear_(allClear), connId_(connId) {}

LockIndex::LockIndex() = default;
LockIndex::LockIndex(std::string path, int32_t kind, std::string itemText)
    : path_(std::move(path)), kind_(kind), itemText_(std::move(itemText)) {}

// The item text takes no part, so an index with the same path and kind but another text finds the
// stored entry, whose key keeps the text it was first stored with.
bool LockIndex::operator<(const LockIndex& other) const {
    if (path_ != other.path_) return path_ < other.path_;
    return kind_ < other.kind_;
}

bool LockIndex::operator==(const LockIndex& other) const { return path_ == other.path_ && kind_ == other.kind_; }

std::map<LockIndex, LockAvailability>& LockIndex::getAvailableRequestedLocks() {
    static std::map<LockIndex, LockAvailability> available;
    return available;
}

void LockIndex::flagLockAvailable(bool allClear, int32_t connId) const {
    auto& requests = LockRequest::getRequests();
    const auto waiting = requests.find(*this);
    if (waiting == requests.end()) return;
    auto& available = getAvailableRequestedLocks();
    // The old entry goes first because emplace leaves an existing key alone, and the earlier
    // availability would win. The key is copied from the request map, so it carries the text
    // stored there and not this object's.
    available.erase(waiting->first);
    available.emplace(waiting->first, LockAvailability(allClear, connId));
}

void LockIndex::flagLockUnavailable() const { getAvailableRequestedLocks().erase(*this); }

const char* LockIndex::sendLockAvailableMessages(const LockAvailability& availability) const {
    auto& requests = LockRequest::getRequests();
    const auto waiting = requests.find(*this);
    if (waiting == requests.end()) return nullptr;
    TreeLockHooks& hooks = treeLockHooks();
    const char* result = nullptr;
    std::set<LockRequest>& set = waiting->second;
    for (auto request = set.begin(); request != set.end();) {
        // This test comes before the connection lookup, so a request with a non-zero tag stays
        // until an all clear even when its connection has gone.
        if (!availability.allClear() && request->tag() != 0) {
            ++request;
            continue;
        }
        Process* requester = hooks.connectionOfThisRun(request->connId());
        // An availability for connection 7 leaves a request of live connection 9 in the set. A
        // request whose connection is gone skips this test and is erased below without a notice.
        if (requester && availability.connId() != 0 && availability.connId() != request->connId()) {
            ++request;
            continue;
        }
        if (requester) {
            result = hooks.sendLockAvailable(waiting->first.itemText().c_str(), waiting->first.kind(), request->tag(),
                                             *requester);
        }
        request = set.erase(request);
    }
    // No empty set may stay behind, because flagLockAvailable takes the mere presence of an entry
    // as a sign that somebody waits.
    if (set.empty()) requests.erase(waiting);
    return result;
}

const char* LockIndex::sendAllLockAvailableMessages() {
    auto& available = getAvailableRequestedLocks();
    // A copy: sending changes the request map, never this list.
    const std::vector<std::pair<LockIndex, LockAvailability>> entries(available.begin(), available.end());
    for (const auto& [index, availability] : entries) {
        if (const char* failure = index.sendLockAvailableMessages(availability)) return failure;
    }
    available.clear();
    return nullptr;
}

LockRequest::LockRequest() = default;
LockRequest::LockRequest(uint32_t tag, int32_t connId) : tag_(tag), connId_(connId) {}

// For connection 5, tag 0 sorts before tags 7 and 9, while 7 and 9 are neither less than the
// other, so a set keeps whichever came first. operator== is stricter and tells 7 from 9, but the
// set does not use it.
bool LockRequest::operator<(const LockRequest& other) const {
    if (connId_ != other.connId_) return connId_ < other.connId_;
    return tag_ == 0 && other.tag_ != 0;
}

bool LockRequest::operator==(const LockRequest& other) const {
    return tag_ == other.tag_ && connId_ == other.connId_;
}

std::map<LockIndex, std::set<LockRequest>>& LockRequest::getRequests() {
    static std::map<LockIndex, std::set<LockRequest>> requests;
    return requests;
}

void LockRequest::addLockRequest(const LockIndex& index) const { getRequests()[index].insert(*this); }

const char* process_tree_lock_request(const char* path, const char* user, const char* itemText, int kind,
                                      unsigned tag, Process* requester, const char*, char* message,
                                      unsigned registerRequest) {
    if (!path || !requester) return String_Invalid_Parameter_Mess_EN_PRIVATE;
    treelock* loaded = nullptr;
    if (const char* failure = db_load_locks(path, user, nullptr, nullptr, nullptr, nullptr, nullptr, 0, &loaded,
                                            nullptr)) {
        return failure;
    }
    TreeLockList locks(loaded);
    TreeLockHooks& hooks = treeLockHooks();
    if (!locks) return hooks.sendLockAvailable(itemText ? itemText : "", kind, tag, *requester);

    const int32_t own = connectionHooks().connectionId(*requester);
    // Registered before any message goes out, so a send that fails below still leaves the request
    // waiting for its notice.
    if (registerRequest) LockRequest(tag, own).addLockRequest(LockIndex(path, kind, itemText ? itemText : ""));
    if (isvoid(message)) return nullptr;
    // The header names the requester's connection, never a text it chose.
    const char* fromUser = hooks.user(*requester);
    const char* fromHost = hooks.host(*requester);
    InternedString header(Str_Spr(String_Lock_Request_Message_From__s_s_Mess_EN_PRIVATE, fromUser ? fromUser : "Unknown",
                                  fromHost ? fromHost : "Unknown"));
    for (const treelock* lock = locks.get(); lock; lock = lock->next) {
        // A lock whose connId is -1 or whose connection is no longer live has nobody to tell and
        // is passed over. The first failed send ends the walk, so holders further down the list
        // get no message.
        Process* holder = lock->connId != -1 ? hooks.connectionOfThisRun(lock->connId) : nullptr;
        if (!holder) continue;
        if (const char* failure = hooks.sendMessage(header.get(), message, *requester, *holder)) return failure;
    }
    return nullptr;
}

void resetLockRequests() {
    LockRequest::getRequests().clear();
    LockIndex::getAvailableRequestedLocks().clear();
}

}  // namespace TolvadProtocol
