// The owners of new copies and the connections waiting for them.
#include "database/NewCopyOwners.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "database/CacheLevels.h"
#include "database/ConnectionHooks.h"
#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "database/LockList.h"
#include "general/ServerTime.h"

namespace TolvadProtocol {

namespace {

// Keeps two process-wide tables: which cache level owns the new copy of a path, and which
// connections wait for such a copy. A write first asks db_new_copy_wait, which records a waiter
// when another connection is the owner. Releasing a level removes its ownerships and tells the
// matching waiters through the connection hooks, while the time-out pass answers those whose
// deadline has come. Ownership and waits are tied only by the path text, so callers must spell a
// path identically everywhere.
struct Owner {
    Process* process;
    const cache_list* level;
};

// There is one entry per connection and path; the deadline is in server clock seconds and is fixed
// when the wait begins.
struct Waiter {
    Process* process;
    std::string path;
    int32_t deadline;
};

std::map<std::string, Owner>& owners() {
    static std::map<std::string, Owner> table;
    return table;
}

std::vector<Waiter>& waiters() {
    static std::vector<Waiter> list;
    return list;
}

// Takes the waiters the test accepts out of the list and returns them.
template <class Test>
std::vector<Waiter> takeWaiters(Test test) {
    std::vector<Waiter>& list = waiters();
    std::vector<Waiter> taken;
    // The stable partition keeps arrival order on both sides, so waiters are answered first come,
    // first served. They leave the shared list before the caller runs a hook, so a hook that adds
    // a wait cannot disturb the caller's loop.
    auto kept = std::stable_partition(list.begin(), list.end(), [&](const Waiter& w) { return !test(w); });
    taken.assign(kept, list.end());
    list.erase(kept, list.end());
    return taken;
}

}  // namespace

void db_own_new_copy(Process* process, cache_list* level, const std::string& path) {
    if (!process || !level) return;
    // emplace leaves an existing entry alone, which is what keeps the first level the owner when a
    // nested level enters the same path.
    owners().emplace(path, Owner{process, level});
}

void db_release_new_copies(const cache_list& level) {
    for (const cache_entry* entry = level.head; entry; entry = entry->next) {
        auto owner = owners().find(entry->name);
        // Comparing the level and not the process stops a nested level from giving up a copy that
        // a level above it owns.
        if (owner == owners().end() || owner->second.level != &level) continue;
        // The ownership must go before the waiters are told; a request that ran again at once
        // would otherwise find the copy still taken.
        owners().erase(owner);
        const std::string path = entry->name;
        for (const Waiter& waiter : takeWaiters([&](const Waiter& w) { return w.path == path; })) {
            connectionHooks().lockGranted(*waiter.process);
        }
    }
}

bool db_new_copy_wait(Process* process, const std::string& path) {
    auto owner = owners().find(path);
    if (owner == owners().end() || owner->second.process == process) return false;
    std::vector<Waiter>& list = waiters();
    // A request that runs again and is still blocked finds its earlier entry, so retries do not
    // extend the deadline.
    auto known = std::find_if(list.begin(), list.end(),
                              [&](const Waiter& w) { return w.process == process && w.path == path; });
    if (known == list.end()) {
        list.push_back(Waiter{process, path, ServerTime::timestamp() + LockWaitSeconds});
        known = list.end() - 1;
    }
    connectionHooks().waitForLock(*process, known->deadline);
    return true;
}

bool db_disk_copy_wait(Process* process, const std::string& name) {
    if (name.empty()) return false;
    const char last = name.back();
    // Only the first character of each suffix is compared and exactly one is cut off below, so
    // this relies on suffixes of one letter.
    if (last != *DB_current_suffix && last != *DB_new_suffix && last != *DB_backup_suffix) return false;
    return db_new_copy_wait(process, name.substr(0, name.size() - 1));
}

void db_new_copy_timeouts() {
    const int32_t now = ServerTime::timestamp();
    // A deadline equal to the current second already counts as run out.
    for (const Waiter& waiter : takeWaiters([now](const Waiter& w) { return w.deadline <= now; })) {
        connectionHooks().lockWaitTimedOut(*waiter.process, String_Lock_Request_Timed_Out_Mess_EN_PRIVATE);
    }
}

void db_forget_new_copy_waits(Process* process) {
    // The removed waiters are dropped without a hook call. Copies owned by the connection's levels
    // stay owned until db_release_new_copies.
    takeWaiters([process](const Waiter& w) { return w.process == process; });
}

}  // namespace TolvadProtocol
