// The scope of one cache level.
#include "database/DatabaseCache.h"

#include <algorithm>
#include <exception>

#include "database/CacheCommit.h"
#include "database/CacheHooks.h"
#include "database/CacheLevels.h"
#include "database/DatabaseMessages.h"
#include "general/ProductLogger.h"
#include "general/Assertions.h"

std::vector<DatabaseCache*> DatabaseCache::instanceStack;

void DatabaseCache::CommandContainer::add(std::unique_ptr<Command> command) {
    if (command) commands.push_back(std::move(command));
}

// Each command leaves the container before it runs, so one that throws is freed and not run again.
// With A then B attached, B runs first, then A.
void DatabaseCache::CommandContainer::postClose() {
    while (!commands.empty()) {
        std::unique_ptr<Command> command = std::move(commands.back());
        commands.pop_back();
        command->run();
    }
}

void DatabaseCache::CommandContainer::cleanup() { commands.clear(); }

DatabaseCache::DatabaseCache(const char*, const char*, int, unsigned saveLevel, TolvadProtocol::Process* connection)
    : save(saveLevel), process(connection), exceptionsAtStart(std::uncaught_exceptions()) {
    instanceStack.push_back(this);
    // Taken after the push, so the outermost scope has depth 1 and the destructor can compare it
    // directly with the stack's size.
    depth = instanceStack.size();
    TolvadProtocol::db_init_cache_(process, save);
}

DatabaseCache::~DatabaseCache() {
    if (instanceStack.size() != depth || instanceStack.back() != this) {
        zek_assert_fn("instanceStack.top() == this", "DatabaseCache.cpp", __LINE__);
    }
    // Searched for by address instead of popped, so a scope that ends out of order removes its own
    // entry and not another's.
    auto self = std::find(instanceStack.begin(), instanceStack.end(), this);
    if (self != instanceStack.end()) instanceStack.erase(self);
    // A request that failed half-way never commits what it wrote.
    if (std::uncaught_exceptions() > exceptionsAtStart) succeeded = false;
    try {
        // The failure text of a commit made here is dropped; a caller that needs it calls close()
        // or shutdown() before the scope ends.
        Str_Delete_Ex(nullptr, shutdown());
    } catch (...) {
        Debug::logDebugEvent("Exception while close or abandon of the database cache.");
    }
    commands.cleanup();
}

void DatabaseCache::success() { succeeded = true; }

const char* DatabaseCache::close() {
    succeeded = true;
    return shutdown();
}

const char* DatabaseCache::abandon() {
    succeeded = false;
    return shutdown();
}

const char* DatabaseCache::shutdown() {
    if (!acquired) return nullptr;
    // Cleared before the work starts, so if the commit throws, the destructor's own shutdown()
    // does not try the level a second time.
    acquired = false;
    if (!succeeded) {
        TolvadProtocol::db_abandon_cache_(process, save);
        commands.cleanup();
        return nullptr;
    }
    const char* failure = commit();
    if (failure) {
        commands.cleanup();
    } else {
        // After a deferred commit this runs nothing: commit() returned null too, but has already
        // emptied the container.
        commands.postClose();
    }
    return failure;
}

// Commits the level. A commit left waiting for a lock is deferred to the loop
// when the connection has no deferred operation; otherwise it is given up and
// the level abandoned. The connection keeps the state it had.
const char* DatabaseCache::commit() {
    using namespace TolvadProtocol;
    if (!process) return db_close_cache_(process, save, lockName.c_str());
    // Read before the close, because queueing for a lock can change the connection's state; it is
    // put back below once the commit is known to wait.
    const int32_t state = cacheHooks().state(*process);
    const char* failure = db_close_cache_(process, save, lockName.c_str());
    // A null failure alone does not mean committed: the commit may be waiting for a lock, which
    // only the second test tells.
    if (failure || !db_cache_commit_waits(process)) return failure;

    cacheHooks().setState(*process, state);
    if (!cacheHooks().hasPendingOperation(*process)) {
        cacheHooks().deferCacheCommit(*process, save);
        commands.cleanup();
        return nullptr;
    }
    db_abandon_cache_(process, save);
    return String_Cache_Commit_Locked_Out_Mess_EN_PRIVATE;
}

// Does not look at success(): the level is handed over either way. Attached commands stay in the
// container and the destructor frees them unrun.
void DatabaseCache::defer() {
    if (!acquired) return;
    acquired = false;
    if (process) TolvadProtocol::cacheHooks().deferCacheCommit(*process, save);
}

void DatabaseCache::attach(std::unique_ptr<Command> command) { commands.add(std::move(command)); }

DatabaseCache* DatabaseCache::getDBCache() { return instanceStack.empty() ? nullptr : instanceStack.back(); }
