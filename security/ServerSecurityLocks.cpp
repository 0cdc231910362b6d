// The monitor's lock records, the interop client's lock-name redirection and
// the end of a connection (security/ServerSecurityManager.h).
#include <cstdio>

#include "database/DataDirectory.h"
#include "database/DatabaseFileNames.h"
#include "database/DatabaseFileOperations.h"
#include "general/FileOperations.h"
#include "general/UserFileOperations.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/PathNames.h"
#include "security/MonitorConnections.h"
#include "security/ServerSecurityManager.h"
#include "security/ServerSecurityMessaging.h"

namespace ServerSecurity {

namespace {

using Debug::Logger;

Logger& programLog() { return Logger::getLogger(); }

// The name with ".orig" in front of the first occurrence of `tag`;
// unchanged without one.
std::string redirected(const std::string& name, const std::string& tag) {
    // The first occurrence of the tag counts, so with the tag ".lck" the name "a.lck.lck" becomes
    // "a.orig.lck.lck". The backup mark goes before the tag, so the result still ends as a lock
    // name does.
    const std::size_t at = name.find(tag);
    if (at == std::string::npos) return name;
    return name.substr(0, at) + ServerSecurityManager::backupExtension + name.substr(at);
}

// Swaps the caller's interned string for a new one. The new string is made before the old one is
// released, and the old pointer must not be used afterwards. The caller owns the new string, as it
// did the old one.
void replaceInterned(char*& name, const std::string& text) {
    char* replacement = Str_Save_Ex(nullptr, text.c_str());
    Str_Delete_Ex(nullptr, name);
    name = replacement;
}

}  // namespace

// ---- ResourceLocks ----

void ServerSecurityManager::ResourceLocks::add(const std::string& lockName, const Resource& resource,
                                               Process* process) {
    // Missing levels of the map are created here, first for the resource and then for the process.
    // Adding the same name twice for one process needs no second removal, since one remove takes
    // the name out.
    lockNames[resource][process].insert(lockName);
}

void ServerSecurityManager::ResourceLocks::remove(const std::string& lockName, const Resource& resource,
                                                  Process* process) {
    // Stays false when the resource, the process or the name has no record. All three cases end in
    // the same log line and change nothing else.
    bool removed = false;
    auto byResource = lockNames.find(resource);
    if (byResource != lockNames.end()) {
        auto byProcess = byResource->second.find(process);
        if (byProcess != byResource->second.end()) {
            removed = byProcess->second.erase(lockName) != 0;
            // Empty levels are taken out at once, so an empty map for a resource means that no
            // process holds a lock on it. The test on the resource below relies on that.
            if (byProcess->second.empty()) byResource->second.erase(byProcess);
        }
        if (byResource->second.empty()) {
            // With the last lock on the resource gone, its waiting mark goes too. While another
            // process still has a lock recorded, the mark stays.
            waitingResources.erase(resource);
            lockNames.erase(byResource);
        }
    }
    if (!removed) {
        programLog().writeLn(Logger::LogAlways, "Unknown lockname '%s' in ResourceLocks::remove.",
                             logEscape(lockName.c_str()).c_str());
    }
}

// Drops what the process holds on every resource, without log lines for the names. The iterator
// comes from erase when an entry goes, because the erased one can no longer be advanced.
void ServerSecurityManager::ResourceLocks::clearForProc(Process* process) {
    for (auto it = lockNames.begin(); it != lockNames.end();) {
        it->second.erase(process);
        it = it->second.empty() ? lockNames.erase(it) : std::next(it);
    }
}

// Only Pending sets the mark; a grant and a denial both clear it. The mark therefore means that a
// decision is still open, not what the decision was.
void ServerSecurityManager::ResourceLocks::updateLockState(const Resource& resource, CheckResult result) {
    if (result == Pending) waitingResources.insert(resource);
    else waitingResources.erase(resource);
}

bool ServerSecurityManager::ResourceLocks::waitingForAccessCheck(const Resource& resource) const {
    return waitingResources.count(resource) != 0;
}

// ---- UpdatedFilenames ----

void ServerSecurityManager::UpdatedFilenames::add(Process* process, const std::string& name) {
    // The name is recorded as it was before redirection. The unlock call arrives with that same
    // text and has to find it here.
    namesByProcess[process].insert(name);
}

bool ServerSecurityManager::UpdatedFilenames::isUpdated(Process* process, const std::string& name) const {
    auto found = namesByProcess.find(process);
    return found != namesByProcess.end() && found->second.count(name) != 0;
}

// Each successful redirected unlock uses up its record. The process entry goes with its last name,
// so the map holds no empty sets.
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

// Records exclusive module locks of clients that are not interop clients. The path is taken by
// value, so backSlasher changes only the local copy. Locking and unlocking go through the same
// conversion, which makes the recorded name match when it is removed.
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

// The counterpart of notifyFileLock for modification locks on user and password history files. The
// lock name is recorded exactly as given, so the unlock must bring the same spelling.
void ServerSecurityManager::notifyModLock(Process* process, int unlock, char* lockName) {
    if (!isServerSecurityEnabled() || isInterop(process) || lockName == nullptr) return;
    Resource resource;
    if (!detector.investigateUserModLock(lockName, resource) || resource.name.empty()) return;
    if (unlock != 0) userFileLocks.remove(lockName, resource, process);
    else userFileLocks.add(lockName, resource, process);
}

// Gives true only when the lock name was redirected to the backup's lock. An interop client is
// redirected while the access check for the module is pending, which lets it read the backup
// without meeting the lock on the file being written.
bool ServerSecurityManager::updateFileLockNamesWithBackups(Process* process, bool unlock, char*& lockName,
                                                           int exclusive) {
    if (lockName == nullptr) return false;
    std::string name = lockName;
    backSlasher(name);
    // This happens before the other tests, so the caller's name has been through backSlasher even
    // when the method returns false.
    replaceInterned(lockName, name);
    if (!isServerSecurityEnabled() || exclusive == 0 || !isInterop(process)) return false;
    if (unlock) {
        // The unlock goes by the record and not by the waiting state, which may have changed
        // since. If a lock was redirected while pending and the access was then granted, the
        // unlock is still redirected and names the lock that was really taken.
        if (!lockFilenames.isUpdated(process, name)) return false;
        lockFilenames.remove(process, name);
    } else {
        Resource resource;
        // The type is set to LOCK for the question, because updateLockLists keeps the module marks
        // under that type whatever kind of access was asked for.
        if (!detector.investigateRegularFileOpen(name, MST_ACRT_FILE_LOCK, resource) ||
            !moduleLocks.waitingForAccessCheck(Resource(resource.name, Resource::LOCK, ""))) {
            return false;
        }
        lockFilenames.add(process, name);
    }
    replaceInterned(lockName, redirected(name, std::string(".") + DB_lock_ext));
    return true;
}

// Works as updateFileLockNamesWithBackups does, but for modification locks and with the marks of
// user files. A mode of 0 leaves the names alone, and here the name is used without backSlasher.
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
    // The tree lock name is optional. When given, it is redirected together with the lock name, so
    // both refer to the backup.
    if (treeLockFileName != nullptr) replaceInterned(treeLockFileName, redirected(treeLockFileName, lockTag));
    return true;
}

// ---- guarded writes ----

namespace {

const char* const RemoveLockFailure = "Couldn't remove the write lock on file for server security: ";
const char* const RemoveIndexLockFailure = "Couldn't remove the write lock on index file for server security: ";

bool isAppendMode(const std::string& mode) { return mode == "a" || mode == "ab"; }

// What a guarded write changes, after its path: through the cache a write
// goes to the new copy, an append to the committed one.
const char* targetSuffix(bool throughCache, bool append) {
    if (!throughCache) return "";
    return append ? DB_current_suffix : DB_new_suffix;
}

}  // namespace

// The parts are joined without adding a separator, so the path must begin with one. A missing data
// directory counts as empty text. Each step of a guard builds its names here, and the backup is
// this name with the backup extension.
std::string ServerSecurityManager::getTargetFullpath(const std::string& path, bool throughCache, bool append) {
    return std::string(db_data_dir != nullptr ? db_data_dir : "") + path + targetSuffix(throughCache, append);
}

// Runs before the file is opened for writing: it copies the committed content aside, takes a write
// lock and leaves a record for the process. checkModifyFileBegin later moves that record to the
// file handle. The result is true when there is nothing to guard or the guard is ready; on failure
// `error` is set and the access ends as denied.
bool ServerSecurityManager::prepareGuard(Process* process, std::string path, const std::string& mode,
                                         cachePolicy policy, char*& error) {
    // A process has at most one prepared guard. One left from an earlier open is ended first, or
    // its backup and lock use would stay behind when the record is overwritten.
    discardPreparedGuard(process, true);
    if (!isServerSecurityEnabled() || isInterop(process) || !isChangeMode(mode)) return true;
    // The lock is taken under the path as the caller spelled it, before backSlasher. The record
    // keeps this text because the release must name the same lock.
    const std::string lockName = path;
    backSlasher(path);
    if (!detector.isUserUFile(path) && !detector.isModuleIndexFile(path)) return true;
    const bool throughCache = policy != 0;
    const bool append = isAppendMode(mode);
    // The copy is made from the committed file, but the backup is named after the file the write
    // changes. For a cached write that is no append, the source ends in DB_current_suffix and the
    // backup in DB_new_suffix followed by the backup extension.
    const std::string committed =
        std::string(db_data_dir != nullptr ? db_data_dir : "") + path + (throughCache ? DB_current_suffix : "");
    // A new file has nothing to keep.
    if (!sys_unix_file_exists(committed.c_str())) return true;
    const std::string backup = getTargetFullpath(path, throughCache, append) + backupExtension;
    bool ready = false;
    if (const char* failure = sys_unix_copy_file(committed.c_str(), backup.c_str())) {
        logSecurityError("Couldn't copy file '" + logEscape(path.c_str()) + "' for server side security with error: '" +
                         logEscape(failure) + "'");
        Str_Delete_Ex(nullptr, failure);
    } else if (MonitorConnections* hooks = monitorConnections();
               process == nullptr || hooks == nullptr || !hooks->addWriteLock(*process, lockName)) {
        programLog().writeLn(Logger::LogAlways, "%s", "Couldn't add a write lock on file for server security");
    } else {
        ready = true;
    }
    if (!ready) {
        // No record has been stored at this point, so nothing later would remove the backup.
        sys_unix_delete_file(backup.c_str());
        error = const_cast<char*>(getErrorMessage(Denied));
        return afterAccessCheck(process, Denied);
    }
    preparedGuards[process] = GuardedFile{path, lockName, throughCache, append};
    return true;
}

// Settles the files first and gives the lock back last, so the write lock covers the restoring as
// well. `lockFailureText` is used only when the lock is released and may be null otherwise.
void ServerSecurityManager::endGuard(Process* process, const GuardedFile& file, bool undo, bool releaseLock,
                                     const char* lockFailureText) {
    const std::string target = getTargetFullpath(file.path, file.throughCache, file.append);
    const std::string backup = target + backupExtension;
    // Undone, the file holds its content from before the write again.
    if (undo) std::rename(backup.c_str(), target.c_str());
    else sys_unix_delete_file(backup.c_str());
    if (releaseLock) releaseGuardLock(process, file, lockFailureText);
}

void ServerSecurityManager::releaseGuardLock(Process* process, const GuardedFile& file,
                                             const char* lockFailureText) {
    MonitorConnections* hooks = monitorConnections();
    if (process == nullptr || hooks == nullptr) return;
    // A failed release is logged and goes no further, so the guard counts as ended either way.
    if (const char* failure = hooks->removeWriteLock(*process, file.lockName)) {
        logSecurityError(lockFailureText + std::string(failure));
    }
}

void ServerSecurityManager::discardPreparedGuard(Process* process, bool releaseLock) {
    auto found = preparedGuards.find(process);
    if (found == preparedGuards.end()) return;
    // A copy is needed because the record is erased before endGuard uses its fields.
    const GuardedFile file = found->second;
    preparedGuards.erase(found);
    endGuard(process, file, false, releaseLock, RemoveLockFailure);
}

// Hands the prepared guard over to the opened handle. The predicate selects the kind of file and
// `records` the matching list; a file of another kind, or a mode that changes nothing, passes with
// true and no guard.
bool ServerSecurityManager::checkModifyFileBegin(UpdatedFiles& records, Process* process, std::string path,
                                                 const std::string& mode, int handle, cachePolicy policy,
                                                 bool (ServerSecurityDetector::*predicate)(const std::string&) const) {
    bool decided = false;
    if (beforeAccessCheck(process, decided)) return decided;
    backSlasher(path);
    if (!(detector.*predicate)(path)) return true;
    if (!isChangeMode(mode)) return true;
    // The prepared guard must be for this path and the same use of the cache. Otherwise the open
    // goes on unguarded, and the record stays with the process until something discards it.
    auto prepared = preparedGuards.find(process);
    if (prepared == preparedGuards.end() || prepared->second.path != path ||
        prepared->second.throughCache != (policy != 0)) {
        return true;
    }
    std::map<int32_t, GuardedFile>& files = records[process];
    auto earlier = files.find(handle);
    if (earlier != files.end()) {
        programLog().writeLn(Logger::LogAlways, "%s", "User file is already opened by the process");
        // The earlier guard's lock use goes; its backup is the new one's
        // when both name the same target.
        const GuardedFile& old = earlier->second;
        if (getTargetFullpath(old.path, old.throughCache, old.append) !=
            getTargetFullpath(prepared->second.path, prepared->second.throughCache, prepared->second.append)) {
            endGuard(process, old, false, true, RemoveLockFailure);
        } else {
            releaseGuardLock(process, old, RemoveLockFailure);
        }
    }
    // From here the guard belongs to the process and handle together, so one process can have
    // several guarded files open. It ends through the finalize check, undoGuardedWrite or
    // notifyKillProcess.
    files[handle] = prepared->second;
    preparedGuards.erase(prepared);
    return true;
}

bool ServerSecurityManager::checkModuleIxModifyBegin(Process* process, std::string path, std::string mode,
                                                     int handle, cachePolicy policy) {
    return checkModifyFileBegin(updatedModuleIndexFiles, process, path, mode, handle, policy,
                                &ServerSecurityDetector::isModuleIndexFile);
}

bool ServerSecurityManager::checkUserFileModifyBegin(Process* process, std::string path, std::string mode,
                                                     int handle, cachePolicy policy) {
    backSlasher(path);
    User user;
    // Only a manager's write is not guarded; without a cached user it is.
    MonitorConnections* hooks = monitorConnections();
    // Without a process or hooks the id is -1.
    const int32_t id = process != nullptr && hooks != nullptr ? hooks->connectionId(*process) : -1;
    if (detector.isUserUFile(path) && cache.getUser(id, user) && user.upToDate && user.mayManage) {
        auto prepared = preparedGuards.find(process);
        // prepareGuard does not ask who is writing, so a manager's open has a backup and a lock as
        // well. They are dropped here, before the write, as there will be nothing to compare.
        if (prepared != preparedGuards.end() && prepared->second.path == path) dropPreparedGuard(process);
        return true;
    }
    // The cast picks the overload of isUserUFile that takes only a path; without it the member
    // pointer would be ambiguous.
    const bool result = checkModifyFileBegin(updatedUserFiles, process, path, mode, handle, policy,
                                             static_cast<bool (ServerSecurityDetector::*)(const std::string&) const>(
                                                 &ServerSecurityDetector::isUserUFile));
    // A backup no guard took over (the open was of another kind) goes.
    dropPreparedGuard(process);
    return result;
}

// Decides about a finished write by comparing the backup with the written file. A grant removes
// the backup, a denial puts it back in place of the file, and both release the lock. While the
// result is pending everything stays, and a later call for the same handle compares again.
bool ServerSecurityManager::checkModifyFileFinalize(Comparison comparison, UpdatedFiles& records, Process* process,
                                                    int handle, char*& error) {
    auto byProcess = records.find(process);
    const bool guarded = byProcess != records.end() && byProcess->second.count(handle) != 0;
    // Ends the guard of the handle by the result (not pending).
    auto finish = [&](CheckResult result) {
        // The copy must be taken before the erase. Once this has run, `byProcess` and references
        // into the record may be invalid, so the code after it uses only the result.
        const GuardedFile file = byProcess->second.at(handle);
        byProcess->second.erase(handle);
        if (byProcess->second.empty()) records.erase(byProcess);
        endGuard(process, file, result == Denied, true, RemoveIndexLockFailure);
    };
    bool decided = false;
    if (beforeAccessCheck(process, decided)) {
        // Switched off since the open, the write stands; a monitor that
        // cannot start undoes it. Either way the guard goes, and a close
        // that waited for the decision waits no more.
        if (guarded) finish(decided ? Granted : Denied);
        MonitorConnections* hooks = monitorConnections();
        if (process != nullptr && hooks != nullptr && hooks->isWaitingForMonitor(*process)) {
            afterAccessCheck(process, decided ? Granted : Denied);
        }
        if (!decided) error = const_cast<char*>(getErrorMessage(Denied));
        return decided;
    }
    if (!guarded) {
        // A handle without a guard has nothing to compare: the file was new, was not of a guarded
        // kind or was written by a manager, for example.
        error = nullptr;
        return afterAccessCheck(process, Granted);
    }
    const GuardedFile& file = byProcess->second.at(handle);
    const std::string target = getTargetFullpath(file.path, file.throughCache, file.append);
    CheckResult result = (this->*comparison)(process, target + backupExtension, target);
    // An answer that does not come in time counts as a denial, so the write is undone and does not
    // hold its lock without end.
    if (result == Pending && deadlinePassed(process)) result = Denied;
    // Pending: the record, the backup and the lock use stay.
    if (result == Pending) return afterAccessCheck(process, result);
    finish(result);
    error = const_cast<char*>(getErrorMessage(result));
    return afterAccessCheck(process, result);
}

// Restores the file of one handle without any access check. A handle may have a guard in either
// list, so both are searched; one without a guard is left alone.
void ServerSecurityManager::undoGuardedWrite(Process* process, int handle) {
    for (UpdatedFiles* records : {&updatedModuleIndexFiles, &updatedUserFiles}) {
        auto byProcess = records->find(process);
        if (byProcess == records->end()) continue;
        auto found = byProcess->second.find(handle);
        if (found == byProcess->second.end()) continue;
        const GuardedFile file = found->second;
        byProcess->second.erase(found);
        if (byProcess->second.empty()) records->erase(byProcess);
        endGuard(process, file, true, true, RemoveIndexLockFailure);
    }
}

bool ServerSecurityManager::checkModuleIxModifyFinalize(Process* process, int handle, char*& error) {
    return checkModifyFileFinalize(&ServerSecurityManager::checkModuleIndexUpdates, updatedModuleIndexFiles, process,
                                   handle, error);
}

bool ServerSecurityManager::checkUserFileModifyFinalize(Process* process, int handle, char*& error) {
    return checkModifyFileFinalize(&ServerSecurityManager::compareUserFiles, updatedUserFiles, process, handle, error);
}

CheckResult ServerSecurityManager::compareUserFiles(Process* process, const std::string& oldFile,
                                                    const std::string& newFile) {
    User user;
    const int known = getUpToDateUser(process, user, true);
    // Any result other than Granted or Pending denies, so a user who cannot be determined has no
    // rights here.
    if (known != Granted) return known == Pending ? Pending : Denied;
    if (user.mayManage) return Granted;
    try {
        // Changes to other parts of the user file leave both texts equal and are granted. If
        // reading either file throws, control goes past the catch to the denial below.
        if (detector.readProtectedDataFromUserFile(oldFile) == detector.readProtectedDataFromUserFile(newFile)) {
            return Granted;
        }
    } catch (...) {
        // An unreadable user file denies.
    }
    logAccessDenied(process, "User file modification is failed. User '" + user.username +
                                 "' doesn't have required privileges for managing users. ");
    return Denied;
}

// Asks for control rights on each entry whose access control changed or disappeared. An index with
// no such entry is granted without a question. After Pending the whole comparison runs again,
// reading both files anew.
CheckResult ServerSecurityManager::checkModuleIndexUpdates(Process* process, const std::string& oldIndex,
                                                           const std::string& newIndex) {
    const std::set<Resource> changed = detector.getUpdatedResourcesFromIxFiles(oldIndex, newIndex);
    bool denied = false;
    bool pending = false;
    // Every resource is asked, also after a denial, so that all requests go
    // out at once.
    for (const Resource& resource : changed) {
        const CheckResult result = checkAccessRights(process, resource, MST_ACRT_FILE_OPEN, IAccessControl::Control);
        denied = denied || result == Denied;
        pending = pending || result == Pending;
    }
    // A denial outweighs open answers: Granted, Pending and Denied together give Denied at once,
    // since no later answer could make the write acceptable.
    if (denied) return Denied;
    if (pending) return Pending;
    // The cached decisions rest on the old access control, so they go once the new index stands.
    // After a denial they stay, because the old index comes back.
    for (const Resource& resource : changed) cache.removeResource(resource);
    return Granted;
}

// Lets an interop client read the content from before a write that is still undecided. Only the
// exact mode "r" is redirected. The guards of all processes are searched, because the writer is
// usually a different process from the reader.
bool ServerSecurityManager::updatePathWithBackupFilename(Process* process, std::string mode, int& policy,
                                                         char*& path) {
    if (!isServerSecurityEnabled() || !isInterop(process) || mode != "r" || path == nullptr) return false;
    for (const UpdatedFiles* records : {&updatedModuleIndexFiles, &updatedUserFiles}) {
        for (const auto& byProcess : *records) {
            for (const auto& entry : byProcess.second) {
                const GuardedFile& file = entry.second;
                if (file.path != path) continue;
                // The backup the guard made, whatever the reader's own
                // cache policy: it is opened by its plain name.
                const std::string redirectedPath =
                    file.path + targetSuffix(file.throughCache, file.append) + backupExtension;
                // The redirected path already carries the cache suffix of the guarded file, so the
                // caller must not apply a cache policy to it again. The data directory is left
                // out, as it was in the path received.
                policy = 0;
                replaceInterned(path, redirectedPath);
                return true;
            }
        }
    }
    return false;
}

// Ends everything kept for a connection that goes away. The locks are already released, so both
// calls that end guards pass false for the lock. The records must go too, or a later connection
// whose Process has the same address would inherit them.
void ServerSecurityManager::notifyKillProcess(Process* process) {
    parkedSince.erase(process);
    // The connection's locks, the guards' uses with them, went before this.
    discardPreparedGuard(process, false);
    // A write that was not decided is undone: the backup goes back.
    for (UpdatedFiles* records : {&updatedModuleIndexFiles, &updatedUserFiles}) {
        auto byProcess = records->find(process);
        if (byProcess == records->end()) continue;
        for (const auto& entry : byProcess->second) endGuard(process, entry.second, true, false, nullptr);
        records->erase(byProcess);
    }
    MonitorConnections* hooks = monitorConnections();
    // The user cache is keyed by connection id, not by process, so the id has to be fetched while
    // the process can still be asked.
    if (process != nullptr && hooks != nullptr) cache.removeUser(hooks->connectionId(*process));
    userFileLocks.clearForProc(process);
    moduleLocks.clearForProc(process);
    lockFilenames.clearForProc(process);
    modLockFilenames.clearForProc(process);
}

}  // namespace ServerSecurity
