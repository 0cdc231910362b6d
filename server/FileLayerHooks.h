#pragma once
// What the database file layer needs of the server besides the lock and
// file lists' connection hooks (server/ProcessHooks.h): a connection's cache
// levels, state and deferred commit, the lock lines of the process table,
// the security monitor's notice of a committed file (database/CacheHooks.h),
// and child processes for directory copies and deletions
// (database/DirectoryJobs.h).
#include "database/CacheHooks.h"

namespace TolvadProtocol {

class ProcessCacheHooks final : public CacheHooks {
public:
    cache_list*& cacheLevels(Process& process) override;
    int32_t state(const Process& process) override;
    void setState(Process& process, int32_t state) override;
    bool hasPendingOperation(const Process& process) override;
    // SetDeferredCloseCache with no notification.
    void deferCacheCommit(Process& process, unsigned save) override;
    // serv_LockedFiles.
    std::vector<std::string> lockedFileLines() override;
    // ServerSecurityManager::notifyCacheFileRoll.
    void cacheFileRolled(const char* lockName) override;
};

// Registers the cache hooks and the child starter (serverFork) for the life
// of the process.
void registerFileLayerHooks();

}  // namespace TolvadProtocol
