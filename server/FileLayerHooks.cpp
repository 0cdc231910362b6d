#include "server/FileLayerHooks.h"

#include "database/DirectoryJobs.h"
#include "security/ServerSecurityManager.h"
#include "server/ChildProcesses.h"
#include "server/Process.h"
#include "server/ProcessTable.h"

namespace TolvadProtocol {

namespace {

const char* startChildJob(Process* process, ChildJob job, void* block) {
    return serverFork(process, nullptr, nullptr, job, block);
}

}  // namespace

cache_list*& ProcessCacheHooks::cacheLevels(Process& process) { return process.cacheLevels; }

int32_t ProcessCacheHooks::state(const Process& process) { return process.state; }

void ProcessCacheHooks::setState(Process& process, int32_t state) { process.state = state; }

bool ProcessCacheHooks::hasPendingOperation(const Process& process) { return process.pendingKind != PendingNone; }

void ProcessCacheHooks::deferCacheCommit(Process& process, unsigned save) {
    SetDeferredCloseCache(&process, save, nullptr);
}

std::vector<std::string> ProcessCacheHooks::lockedFileLines() {
    std::vector<std::string> lines;
    serv_LockedFiles(nullptr, &lines);
    return lines;
}

void ProcessCacheHooks::cacheFileRolled(const char* lockName) {
    ServerSecurity::ServerSecurityManager::getInstance().notifyCacheFileRoll(lockName);
}

void registerFileLayerHooks() {
    static ProcessCacheHooks hooks;
    setCacheHooks(&hooks);
    setChildStarter(startChildJob);
}

}  // namespace TolvadProtocol
