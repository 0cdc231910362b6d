#include "database/LockList.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "database/DatabaseFile.h"
#include "database/DatabaseMessages.h"
#include "database/FileList.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/ServerTime.h"

namespace TolvadProtocol {

filellist LockList;

namespace {

// Level of the lock list's trace lines.
constexpr unsigned LockLogLevel = 5;

Debug::Logger& log() {
    return Debug::Logger::getLogger();
}

// A lock name as the trace shows it: lock requests use the names as the
// client sent them, so a control byte in one must not forge a log line.
std::string shown(const char* name) {
    return logEscape(name);
}

Process& connection(void* claimant) {
    return *static_cast<Process*>(claimant);
}

int32_t connectionId(Process* process) {
    return connectionHooks().connectionId(*process);
}

// The resource callbacks: a queued claim makes its connection wait for the
// lock; a grant makes it run again.
void BlockProcess(void* claimant) {
    connectionHooks().waitForLock(connection(claimant), ServerTime::timestamp() + LockWaitSeconds);
}

void UnblockProcess(void* claimant) {
    connectionHooks().lockGranted(connection(claimant));
}

QueuedResource* findResource(const char* name) {
    void* resource = nullptr;
    if (!LockList.list || !Skip_Find(LockList.list, name, &resource)) return nullptr;
    return static_cast<QueuedResource*>(resource);
}

// The name's resource, made and filed under a new reference of the interned
// name when it has none. Null when the register cannot grow.
QueuedResource* findOrCreateResource(char* internedName) {
    if (QueuedResource* resource = findResource(internedName)) return resource;
    if (!LockList.list) serv_genInitListString(&LockList);
    if (!LockList.list) return nullptr;
    QueuedResource* resource = CreateQueuedResource(BlockProcess, UnblockProcess);
    char* key = Str_Save_Ex(nullptr, internedName);
    if (Skip_Put(LockList.list, key, resource, nullptr) != 1) {
        Str_Delete_Ex(nullptr, key);
        DestroyQueuedResource(resource);
        return nullptr;
    }
    return resource;
}

// Takes a resource that nobody holds or waits for out of the register.
// `internedName` is the interned lock name, hence the stored key itself.
void dropIfUnused(const char* internedName, QueuedResource* resource) {
    if (!QueuedResourceIsFree(resource) || resource->sharedWaiting || resource->exclusiveWaiting) return;
    Skip_DeleteEntry(LockList.list, internedName);
    Str_Delete_Ex(nullptr, internedName);
    DestroyQueuedResource(resource);
}

struct HeldLockDeleter {
    void operator()(HeldLock* record) const {
        Str_Delete_Ex(nullptr, record->name);
        delete record;
    }
};
using OwnedHeldLock = std::unique_ptr<HeldLock, HeldLockDeleter>;

// Gives the record's claim back to its resource: a queued claim leaves its
// queue, and a hold is released in the record's own mode (a pending claim
// may already have been granted).
void giveBack(Process* process, const HeldLock& record) {
    QueuedResource* resource = findResource(record.name);
    if (!resource) return;
    if (record.pending) WithdrawQueuedClaims(resource, process);
    ReleaseQueuedResource(resource, process, record.mode);
    dropIfUnused(record.name, resource);
}

// A waiter taken out of its queue by the time-out walk.
void timeOut(Process* process, const char* name) {
    serv_removeLock(process, name, 0, 0);
    connectionHooks().lockWaitTimedOut(*process, String_Lock_Request_Timed_Out_Mess_EN_PRIVATE);
}

}  // namespace

const char* serv_initLockList() {
    serv_disposeLockList();
    serv_genInitListString(&LockList);
    return nullptr;
}

const char* serv_disposeLockList() {
    if (!LockList.list) return nullptr;
    for (SKIP_Item_* node = LockList.list->forward[0]; node; node = node->forward[0]) {
        Str_Delete_Ex(nullptr, static_cast<char*>(node->key));
        DestroyQueuedResource(static_cast<QueuedResource*>(node->value));
    }
    serv_genDisposeList(&LockList);
    return nullptr;
}

const char* serv_addLock(Process* process, const char* name, int mode, bool& acquired) {
    acquired = false;
    if (!process || !name || (mode != ClaimExclusive && mode != ClaimShared)) {
        return String_Invalid_Parameter_Mess_EN_PRIVATE;
    }
    InternedString interned(Str_Save_Ex(nullptr, name));
    if (!interned.get()) return String_Database_Error_Mess_EN_PRIVATE;
    const int32_t id = connectionId(process);
    HeldLockMap& held = connectionHooks().heldLocks(*process);

    HeldLock* record = nullptr;
    auto found = held.find(interned.get());
    if (found != held.end()) {
        record = found->second;
        if (!record->pending) {
            ++record->useCount;
            acquired = true;
            log().writeLn(LockLogLevel, "serv_addLock '%s' mode = %d - Proc ID = %d - Already locked - %d",
                          shown(name).c_str(), mode, id, record->useCount);
            return nullptr;
        }
        // The parked request claims again: the claim stays in the mode it
        // was queued in, with its one use.
        record->pending = false;
    } else {
        OwnedHeldLock created(new HeldLock{interned.release(), false, mode, 1});
        record = created.get();
        held.emplace(record->name, created.release());
    }

    QueuedResource* resource = findOrCreateResource(record->name);
    if (!resource) {
        held.erase(record->name);
        OwnedHeldLock(record).reset();
        return String_Database_Error_Mess_EN_PRIVATE;
    }
    acquired = ClaimQueuedResource(resource, process, record->mode) == 1;
    record->pending = !acquired;
    log().write(LockLogLevel, "serv_addLock '%s' mode = %d  - %d - ", shown(name).c_str(), mode, id);
    log().writeContinued(LockLogLevel, acquired ? "Lock acquired\n" : "Lock pending\n");
    return nullptr;
}

const char* serv_addLock(Process* process, const char* name, int mode) {
    bool acquired = false;
    return serv_addLock(process, name, mode, acquired);
}

// The mode argument is not used: a lock goes back in the mode its record
// holds it in, whatever mode the caller names.
const char* serv_removeLock(Process* process, const char* name, int /*mode*/, unsigned unlock) {
    if (!process || !name) {
        log().writeLn(LockLogLevel, "serv_removeLock - invalid parameter");
        return String_Invalid_Parameter_Mess_EN_PRIVATE;
    }
    HeldLockMap& held = connectionHooks().heldLocks(*process);
    if (held.empty()) {
        log().writeLn(LockLogLevel, "serv_removeLock - There are no locks to remove");
        return String_No_Locks_To_Remove_Mess_EN_PRIVATE;
    }
    InternedString interned(Str_Save_Ex(nullptr, name));
    auto found = held.find(interned.get());
    if (found == held.end()) {
        log().writeLn(LockLogLevel, "serv_removeLock '%s' - not found - search manually", shown(name).c_str());
        found = std::find_if(held.begin(), held.end(), [name](const HeldLockMap::value_type& entry) {
            return std::strcmp(entry.first, name) == 0;
        });
        if (found == held.end()) {
            log().writeLn(LockLogLevel, "serv_removeLock - Lock '%s' - not found", shown(name).c_str());
            return nullptr;
        }
        log().writeLn(LockLogLevel, "serv_removeLock - Lock found '%s' (%d)", shown(name).c_str(),
                      found->second->useCount);
    }

    HeldLock* record = found->second;
    if (--record->useCount > 0) {
        log().writeLn(LockLogLevel, "serv_removeLock - Lock '%s' - still in use - %d uses", shown(name).c_str(),
                      record->useCount);
        return nullptr;
    }
    log().writeLn(LockLogLevel, "serv_removeLock - Removing '%s'", shown(name).c_str());
    held.erase(found);
    OwnedHeldLock gone(record);
    if (unlock) giveBack(process, *record);
    return nullptr;
}

bool serv_dropLock(Process* process, const char* name) {
    if (!process || !name) return false;
    HeldLockMap& held = connectionHooks().heldLocks(*process);
    auto found = held.find(name);
    if (found == held.end() || found->second->pending) return false;
    log().writeLn(LockLogLevel, "serv_dropLock '%s' - Proc ID = %d - %d uses", shown(name).c_str(),
                  connectionId(process), found->second->useCount);
    OwnedHeldLock record(found->second);
    held.erase(found);
    giveBack(process, *record);
    return true;
}

bool serv_heldLock(Process* process, const char* name) {
    if (!process || !name) return false;
    HeldLockMap& held = connectionHooks().heldLocks(*process);
    auto found = held.find(name);
    return found != held.end() && !found->second->pending;
}

void RemoveAllTimeouts(QueuedResource* resource, const char* name) {
    if (!resource) return;
    const int32_t now = ServerTime::timestamp();
    auto judge = [now](void* claimant) {
        Process& waiting = connection(claimant);
        if (now < connectionHooks().lockWaitDeadline(waiting)) return WaiterVerdict::Stop;
        if (connectionHooks().commitPending(waiting)) return WaiterVerdict::Keep;
        return WaiterVerdict::Remove;
    };
    for (int kind : {ClaimShared, ClaimExclusive}) {
        const int32_t waiting = kind == ClaimShared ? resource->sharedWaitingCount : resource->exclusiveWaitingCount;
        if (waiting <= 0) continue;
        for (void* claimant : RemoveQueuedWaiters(resource, kind, judge)) {
            timeOut(static_cast<Process*>(claimant), name);
        }
    }
}

void serv_ProcessLockTimeouts() {
    if (!LockList.list) return;
    // The names first: answering a timed-out request must not disturb the walk.
    std::vector<std::string> names;
    for (SKIP_Item_* node = LockList.list->forward[0]; node; node = node->forward[0]) {
        names.emplace_back(static_cast<const char*>(node->key));
    }
    for (const std::string& name : names) {
        RemoveAllTimeouts(findResource(name.c_str()), name.c_str());
    }
}

const char* serv_withdrawPendingLocks(Process* process) {
    if (!process) return String_Invalid_Parameter_Mess_EN_PRIVATE;
    HeldLockMap& held = connectionHooks().heldLocks(*process);
    for (auto entry = held.begin(); entry != held.end();) {
        if (!entry->second->pending) {
            ++entry;
            continue;
        }
        OwnedHeldLock record(entry->second);
        entry = held.erase(entry);
        giveBack(process, *record);
    }
    return nullptr;
}

std::vector<std::string> serv_pendingLockNames(Process* process) {
    std::vector<std::string> names;
    if (!process) return names;
    for (const auto& entry : connectionHooks().heldLocks(*process)) {
        if (entry.second->pending) names.emplace_back(entry.first);
    }
    std::sort(names.begin(), names.end());
    return names;
}

const char* serv_abandonAllLocks(Process* process) {
    if (!process) return String_Invalid_Parameter_Mess_EN_PRIVATE;
    log().writeLn(LockLogLevel, "serv_abandonAllLocks - Proc ID = %d", connectionId(process));

    // Queued claims first, so that no release below grants this connection.
    serv_withdrawPendingLocks(process);
    HeldLockMap held;
    held.swap(connectionHooks().heldLocks(*process));
    for (auto& entry : held) {
        OwnedHeldLock record(entry.second);
        giveBack(process, *record);
    }

    const char* failure = nullptr;
    OpenHandleList& handles = connectionHooks().openHandles(*process);
    while (!handles.empty()) {
        const int32_t handle = handles.front();
        FileNode* node = nullptr;
        const char* unknown = serv_lookupFile(handle, &node, process);
        if (unknown) {
            handles.pop_front();
            failure = unknown;
            continue;
        }
        db_fclose(node->file);
        serv_removeFile(handle, process);
    }
    return failure;
}

QueuedResource* serv_findLockResource(const char* name) {
    return name ? findResource(name) : nullptr;
}

}  // namespace TolvadProtocol
