// The monitor's lock records, the interop client's lock-name redirection and
// the end of a connection (security/ServerSecurityManager.h).
#include "database/DatabaseFileNames.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/PathNames.h"
#include "security/MonitorConnections.h"
#include "security/ServerSecurityManager.h"

namespace ServerSecurity {

namespace {

using Debug::Logger;

Logger& programLog() { return Logger::getLogger(); }

// The name with ".orig" in front of the first occurrence of `tag`;
// unchanged without one.
std::string redirected(const std::string& name, const std::string& tag) {
    const std::size_t at = name.find(tag);
    if (at == std::string::npos) return name;
    return name.substr(0, at) + ServerSecurityManager::backupExtension + name.substr(at);
}

void replaceInterned(char*& name, const std::string& text) {
    char* replacement = Str_Save_Ex(nullptr, text.c_str());
    Str_Delete_Ex(nullptr, name);
    name = replacement;
}

}  // namespace

// ---- ResourceLocks ----

void ServerSecurityManager::ResourceLocks::add(const std::string& lockName, const Resource& resource,
                                               Process* process) {
    lockNames[resource][process].insert(lockName);
}

void ServerSecurityManager::ResourceLocks::remove(const std::string& lockName, const Resource& resource,
                                                  Process* process) {
    bool removed = false;
    auto byResource = lockNames.find(resource);
    if (byResource != lockNames.end()) {
        auto byProcess = byResource->second.find(process);
        if (byProcess != byResource->second.end()) {
            removed = byProcess->second.erase(lockName) != 0;
            if (byProcess->second.empty()) byResource->second.erase(byProcess);
        }
        if (byResource->second.empty()) {
            waitingResources.erase(resource);
            lockNames.erase(byResource);
        }
    }
    if (!removed) {
        programLog().writeLn(Logger::LogAlways, "Unknown lockname '%s' in ResourceLocks::remove.",
                             logEscape(lockName.c_str()).c_str());
    }
}

void ServerSecurityManager::ResourceLocks::clearForProc(Process* process) {
    for (auto it = lockNames.begin(); it != lockNames.end();) {
        it->second.erase(process);
        it = it->second.empty() ? lockNames.erase(it) : std::next(it);
    }
}

void ServerSecurityManager::ResourceLocks::updateLockState(const Resource& resource, CheckResult result) {
    if (result == Pending) waitingResources.insert(resource);
    else waitingResources.erase(resource);
}

bool ServerSecurityManager::ResourceLocks::waitingForAccessCheck(const Resource& resource) const {
    return waitingResources.count(resource) != 0;
}

// ---- UpdatedFilenames ----

void ServerSecurityManager::UpdatedFilenames::add(Process* process, const std::string& name) {
    namesByProcess[process].insert(name);
}

bool ServerSecurityManager::UpdatedFilenames::isUpdated(Process* process, const std::string& name) const {
    auto found = namesByProcess.find(process);
    return found != namesByProcess.end() && found->second.count(name) != 0;
}

void ServerSecurityManager::UpdatedFilenames::remove(Process* process, const std::string& name) {
    auto found = namesByProcess.find(process);
    if (found == namesByProcess.end() || found->second.erase(name) == 0) {
        programLog().writeLn(Logger::LogAlways, "Unknown filename '%s' in UpdatedFilenames::remove.",
                             logEscape(name.c_str()).c_str());
        return;
    }
    if (found->second.empty()) namesByProcess.erase(found);
}

void ServerSecurityManager::UpdatedFilenames::clearForProc(Process* process) { namesByProcess.erase(process); }

// ---- the monitor's operations ----

void ServerSecurityManager::updateLockLists(const Resource& resource, CheckResult result) {
    if (resource.type == Resource::USERFILE || resource.type == Resource::PASSWORD_HISTORY) {
        userFileLocks.updateLockState(Resource(resource.name, Resource::USERFILE, ""), result);
    } else if (resource.type == Resource::NODE || resource.type == Resource::LOCK) {
        moduleLocks.updateLockState(Resource(resource.name, Resource::LOCK, ""), result);
    }
}

void ServerSecurityManager::notifyFileLock(Process* process, bool unlock, std::string path, int exclusive) {
    if (!isServerSecurityEnabled() || exclusive == 0 || isInterop(process)) return;
    backSlasher(path);
    Resource resource;
    if (!detector.investigateRegularFileOpen(path, MST_ACRT_FILE_LOCK, resource) || resource.name.empty() ||
        resource.type == Resource::UNKNOWN) {
        return;
    }
    if (unlock) moduleLocks.remove(path, resource, process);
    else moduleLocks.add(path, resource, process);
}

void ServerSecurityManager::notifyModLock(Process* process, int unlock, char* lockName) {
    if (!isServerSecurityEnabled() || isInterop(process) || lockName == nullptr) return;
    Resource resource;
    if (!detector.investigateUserModLock(lockName, resource) || resource.name.empty()) return;
    if (unlock != 0) userFileLocks.remove(lockName, resource, process);
    else userFileLocks.add(lockName, resource, process);
}

bool ServerSecurityManager::updateFileLockNamesWithBackups(Process* process, bool unlock, char*& lockName,
                                                           int exclusive) {
    if (lockName == nullptr) return false;
    std::string name = lockName;
    backSlasher(name);
    replaceInterned(lockName, name);
    if (!isServerSecurityEnabled() || exclusive == 0 || !isInterop(process)) return false;
    if (unlock) {
        if (!lockFilenames.isUpdated(process, name)) return false;
        lockFilenames.remove(process, name);
    } else {
        Resource resource;
        if (!detector.investigateRegularFileOpen(name, MST_ACRT_FILE_LOCK, resource) ||
            !moduleLocks.waitingForAccessCheck(Resource(resource.name, Resource::LOCK, ""))) {
            return false;
        }
        lockFilenames.add(process, name);
    }
    replaceInterned(lockName, redirected(name, std::string(".") + DB_lock_ext));
    return true;
}

bool ServerSecurityManager::updateModLockNamesWithBackups(Process* process, int unlock, char*& lockName,
                                                          char*& treeLockFileName, int mode) {
    if (!isServerSecurityEnabled() || mode == 0 || !isInterop(process) || lockName == nullptr) return false;
    const std::string name = lockName;
    if (unlock != 0) {
        if (!modLockFilenames.isUpdated(process, name)) return false;
        modLockFilenames.remove(process, name);
    } else {
        Resource resource;
        if (!detector.investigateUserModLock(name, resource) ||
            !userFileLocks.waitingForAccessCheck(Resource(resource.name, Resource::USERFILE, ""))) {
            return false;
        }
        modLockFilenames.add(process, name);
    }
    const std::string lockTag = std::string(".") + DB_lock_file;
    replaceInterned(lockName, redirected(name, lockTag));
    if (treeLockFileName != nullptr) replaceInterned(treeLockFileName, redirected(treeLockFileName, lockTag));
    return true;
}

// ---- guarded writes: not kept yet; every close is confirmed ----

bool ServerSecurityManager::checkModuleIxModifyBegin(Process*, std::string, std::string, int, cachePolicy) {
    return true;
}

bool ServerSecurityManager::checkUserFileModifyBegin(Process*, std::string, std::string, int, cachePolicy) {
    return true;
}

bool ServerSecurityManager::checkModuleIxModifyFinalize(Process*, int, char*&) { return true; }

bool ServerSecurityManager::checkUserFileModifyFinalize(Process*, int, char*&) { return true; }

bool ServerSecurityManager::updatePathWithBackupFilename(Process*, std::string, int&, char*&) { return false; }

void ServerSecurityManager::notifyKillProcess(Process* process) {
    parkedSince.erase(process);
    MonitorConnections* hooks = monitorConnections();
    if (process != nullptr && hooks != nullptr) cache.removeUser(hooks->connectionId(*process));
    userFileLocks.clearForProc(process);
    moduleLocks.clearForProc(process);
    lockFilenames.clearForProc(process);
    modLockFilenames.clearForProc(process);
}

}  // namespace ServerSecurity
