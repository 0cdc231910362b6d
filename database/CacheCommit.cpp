// The commit of a connection's top cache level: claims, renames, versions.
#include "database/CacheCommit.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/CacheHooks.h"
#include "database/CacheLevels.h"
#include "database/ConnectionHooks.h"
#include "database/DataDirectory.h"
#include "database/DatabaseFileNames.h"
#include "database/DatabaseFileOperations.h"
#include "database/DatabaseMessages.h"
#include "database/ItemVersion.h"
#include "database/LockList.h"
#include "database/NewCopyOwners.h"
#include "general/FileOperations.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "general/StringFunctions.h"
#include "general/UserFileOperations.h"

namespace TolvadProtocol {

namespace {

constexpr unsigned CommitLogLevel = 5;
constexpr int RenamePauseStepMs = 25;

// Connections whose top level's commit waits for locks.
std::set<Process*> waitingCommits;
CommitPause commitPause = nullptr;

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

void pauseFor(int milliseconds) {
    if (milliseconds <= 0) return;
    if (commitPause) {
        commitPause(milliseconds);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

CommitStepHook stepHook = nullptr;

void commitStep(const char* step) {
    if (stepHook) stepHook(step);
}

// One file of the level, however often it was entered.
struct CommitFile {
    std::string path;        // full path without suffix
    InternedString lockName;  // the path without the data directory
    bool keepBackup = false;
};

// The lock name of a full path: the path without the data directory, so it
// begins with "/". A path outside the data directory is its own lock name.
std::string lockNameOf(const std::string& path) {
    if (db_data_dir && *db_data_dir) {
        const std::size_t prefix = std::strlen(db_data_dir);
        if (path.compare(0, prefix, db_data_dir) == 0 && path.size() > prefix && path[prefix] == '/') {
            return path.substr(prefix);
        }
    }
    return path;
}

// The level's files, newest first, each once; a file entered with and without
// the backup bit keeps its backup.
std::vector<CommitFile> filesOf(const cache_list& level) {
    std::vector<CommitFile> files;
    std::map<std::string, std::size_t> indexOfPath;
    for (const cache_entry* entry = level.head; entry; entry = entry->next) {
        if (entry->flags & CacheEntryDirectory) continue;
        const bool backup = (entry->flags & CacheEntryBackup) != 0;
        const auto known = indexOfPath.emplace(entry->name, files.size());
        if (!known.second) {
            files[known.first->second].keepBackup |= backup;
            continue;
        }
        CommitFile file;
        file.path = entry->name;
        file.lockName.reset(Str_Save_Ex(nullptr, lockNameOf(file.path).c_str()));
        file.keepBackup = backup;
        files.push_back(std::move(file));
    }
    return files;
}

bool hasNewCopy(const CommitFile& file) {
    return sys_unix_file_exists((file.path + DB_new_suffix).c_str());
}

bool ownsClaim(const cache_list& level, const char* name) {
    return std::any_of(level.commitClaims.begin(), level.commitClaims.end(),
                       [name](const InternedString& claim) { return claim.get() == name; });
}

// Gives back the commit's own claim on the name, if it took one; a claim
// still queued is withdrawn. A record the lock list has dropped already (the
// connection's locks were released) is only forgotten.
void giveBackClaim(Process* process, cache_list& level, const char* name) {
    auto claim = std::find_if(level.commitClaims.begin(), level.commitClaims.end(),
                              [name](const InternedString& held) { return held.get() == name; });
    if (claim == level.commitClaims.end()) return;
    HeldLockMap& held = connectionHooks().heldLocks(*process);
    if (held.find(name) != held.end()) {
        if (const char* failure = serv_removeLock(process, name, ClaimExclusive, 1)) {
            programLog().writeLn(CommitLogLevel, "Cache remove lock error: %s", failure);
        }
    }
    level.commitClaims.erase(claim);
}

void giveBackAllClaims(Process* process, cache_list& level) {
    while (!level.commitClaims.empty()) giveBackClaim(process, level, level.commitClaims.back().get());
}

void stopWaiting(Process* process, cache_list& level) {
    level.commitWaitSince = 0;
    waitingCommits.erase(process);
}

struct ClaimOutcome {
    const char* failure = nullptr;
    std::vector<std::string> queued;  // names whose claims wait
};

// Claims every file's lock exclusively, in text order of the names; names the
// connection holds already (in either mode) are committed under that hold.
ClaimOutcome claimLocks(Process* process, cache_list& level, const std::vector<CommitFile>& files) {
    std::vector<const char*> names;
    for (const CommitFile& file : files) names.push_back(file.lockName.get());
    std::sort(names.begin(), names.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    names.erase(std::unique(names.begin(), names.end()), names.end());

    ClaimOutcome outcome;
    for (const char* name : names) {
        if (serv_heldLock(process, name)) continue;
        bool acquired = false;
        outcome.failure = serv_addLock(process, name, ClaimExclusive, acquired);
        if (outcome.failure) return outcome;
        if (!ownsClaim(level, name)) level.commitClaims.emplace_back(Str_Save_Ex(nullptr, name));
        if (!acquired) outcome.queued.emplace_back(name);
    }
    return outcome;
}

std::string joined(const std::vector<std::string>& names, const char* separatorText) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : separatorText) + name;
    return text;
}

// A claim waits: the connection waits for the lock, unless the wait has
// lasted the limit, in which case the commit gives up.
const char* waitOrGiveUp(Process* process, cache_list& level, const ClaimOutcome& claims, int32_t stateOnEntry) {
    const int32_t now = ServerTime::timestamp();
    if (!level.commitWaitSince) {
        level.commitWaitSince = now;
        waitingCommits.insert(process);
    }
    if (now - level.commitWaitSince < CommitWaitLimitSeconds) {
        // The deadline stays the one the queued claim set: the time-out walk
        // passes a waiting commit over, and a later deadline would stop the
        // walk there, holding up the time-outs of the requests queued behind
        // it. The commit's own limit is kept by db_cache_commit_timeouts.
        connectionHooks().waitForLock(*process, connectionHooks().lockWaitDeadline(*process));
        return nullptr;
    }
    programLog().writeLn(Debug::Logger::LogAlways,
                         "Cache commit of connection %d gave up after waiting %d seconds for the locks of: %s",
                         connectionHooks().connectionId(*process), now - level.commitWaitSince,
                         joined(claims.queued, ", ").c_str());
    giveBackAllClaims(process, level);
    stopWaiting(process, level);
    cacheHooks().setState(*process, stateOnEntry);
    return String_Cache_Commit_Wait_Limit_Mess_EN_PRIVATE;
}

void dumpEntries(Process* process, const cache_list& level) {
    Debug::Logger& log = programLog();
    if (log.getLevel() <= 4 || !level.head) return;
    log.writeLn(CommitLogLevel, "Dumping cache entries for %d:", connectionHooks().connectionId(*process));
    for (const cache_entry* entry = level.head; entry; entry = entry->next) {
        log.writeContinued(CommitLogLevel, "\t%s\n", entry->name);
    }
    log.writeContinued(CommitLogLevel, "\n");
    const std::vector<std::string> locks = cacheHooks().lockedFileLines();
    if (locks.empty()) return;
    log.write(CommitLogLevel, "Locked file list contains %d entries:\n", static_cast<int>(locks.size()));
    for (std::size_t i = 0; i < locks.size(); ++i) {
        log.writeContinued(CommitLogLevel, "\t%d: %s", static_cast<int>(i + 1), locks[i].c_str());
    }
    log.writeContinued(CommitLogLevel, "\n");
}

// Errors of a rename that can clear by themselves; only these are retried.
bool mayClear(int error) { return error == EBUSY || error == EINTR || error == ETXTBSY || error == EAGAIN; }

enum class RenameOutcome { Renamed, CopyInstead, Failed };

// Renames the new copy over the current one. Errors that can clear are tried
// again after pauses; a rename across file systems goes to the copy at once;
// any other error fails the file at once. The last failure's text is kept in
// `failure`.
RenameOutcome renameWithRetries(const std::string& fresh, const std::string& current, InternedString& failure) {
    Debug::Logger& log = programLog();
    for (int attempt = 1; attempt <= CommitRenameAttempts; ++attempt) {
        pauseFor((attempt - 1) * RenamePauseStepMs);
        log.logFileops(fresh.c_str(), "ren");
        log.logFileops(current.c_str(), "to ");
        errno = 0;
        failure.reset(const_cast<char*>(renameFileCall(fresh.c_str(), current.c_str())));
        const int error = errno;
        if (!failure.get()) {
            log.writeLn(CommitLogLevel, "Cache rename from %s\n\tto: %s", fresh.c_str(), current.c_str());
            if (attempt > 1) log.writeLn(CommitLogLevel, "Cache rename success");
            return RenameOutcome::Renamed;
        }
        log.writeLn(CommitLogLevel, "Cache rename error (attempt %d of %d):\n%s", attempt, CommitRenameAttempts,
                    failure.get());
        if (error == EXDEV) return RenameOutcome::CopyInstead;
        if (!mayClear(error)) return RenameOutcome::Failed;
    }
    return RenameOutcome::CopyInstead;
}

// Whether committing the file raises its directory's version: counters, lock
// and tree-lock files, version and session files do not.
bool raisesVersion(const std::string& lockName) {
    const std::string base = lockName.substr(lockName.rfind('/') + 1);
    const std::string dataExt = std::string(".") + DB_data_ext;
    const std::string unversioned[] = {
        std::string(DB_lock_file) + dataExt,
        std::string(DB_absno_file) + dataExt,
        std::string(DB_version_file) + dataExt,
        std::string(DB_tree_file) + DB_lock_file + dataExt,
        "sess" + dataExt,
    };
    if (std::find(std::begin(unversioned), std::end(unversioned), base) != std::end(unversioned)) return false;
    // Session and lock counters such as "s1000000.dt" and "l1000000.dt".
    const bool numbered = base.size() == std::strlen("s1000000.dt") && (base[0] == 's' || base[0] == 'l') &&
                          std::isdigit(static_cast<unsigned char>(base[1]));
    return !numbered;
}

// The directory whose version the file raises: its own, or for a file under
// "current.ver" or "views" the one above.
std::string versionDirectory(const std::string& lockName) {
    auto parentOf = [](const std::string& path) {
        const std::string::size_type slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(0, slash);
    };
    std::string directory = parentOf(lockName);
    const std::string last = directory.substr(directory.rfind('/') + 1);
    if (last == "current.ver" || last == "views") directory = parentOf(directory);
    return directory;
}

// What the commit of the level's files left to report.
struct CommitReport {
    std::vector<std::string> leftAsNew;     // new copies that could not be put in place
    std::vector<std::string> withoutNewCopy;  // files entered whose new copy was not there
};

// Makes the backup copy of the current one without taking the current one
// away: the old backup goes, then the backup becomes a second name of the
// current copy (a copy where the file system has no hard links). False when
// no backup was made, or only by copying.
bool linkBackup(const std::string& current, const std::string& backup) {
    Debug::Logger& log = programLog();
    if (!sys_unix_file_exists(current.c_str())) return false;  // a new file has nothing to keep
    InternedString failure(const_cast<char*>(sys_unix_delete_file(backup.c_str())));
    if (failure.get() && sys_unix_file_exists(backup.c_str())) {
        log.writeLn(CommitLogLevel, "Cache backup warning: %s", failure.get());
        return false;
    }
    commitStep("old backup deleted");
    failure.reset(const_cast<char*>(sys_unix_create_hard_link(current.c_str(), backup.c_str())));
    if (!failure.get()) {
        commitStep("backup linked");
        return true;
    }
    failure.reset(const_cast<char*>(copyFileCall(current.c_str(), backup.c_str())));
    if (failure.get()) log.writeLn(CommitLogLevel, "Cache backup warning: %s", failure.get());
    commitStep("backup copied");
    return false;
}

// The copy that stands in for a rename writes the current copy in place: a
// backup that is a second name of it becomes a file of its own first.
void separateBackup(const std::string& current, const std::string& backup) {
    InternedString failure(const_cast<char*>(sys_unix_delete_file(backup.c_str())));
    if (!failure.get()) failure.reset(const_cast<char*>(copyFileCall(current.c_str(), backup.c_str())));
    if (failure.get()) programLog().writeLn(CommitLogLevel, "Cache backup warning: %s", failure.get());
}

// Puts the new copy in place of the current one: the backup first (for a
// file of policy 2), then one rename, so that at every moment the current
// copy is whole, old or new. Bridged by a copy where the rename cannot be
// done; false when the file stays as its new copy.
bool replaceCurrentCopy(const CommitFile& file) {
    Debug::Logger& log = programLog();
    const std::string current = file.path + DB_current_suffix;
    const std::string fresh = file.path + DB_new_suffix;
    const std::string backup = file.path + DB_backup_suffix;
    const bool linked = file.keepBackup && linkBackup(current, backup);

    InternedString renameFailure;
    const RenameOutcome outcome = renameWithRetries(fresh, current, renameFailure);
    if (outcome == RenameOutcome::Renamed) {
        commitStep("renamed");
        return true;
    }
    if (outcome == RenameOutcome::Failed) {
        log.writeLn(Debug::Logger::LogAlways, "Cache rename error: %s\nPlease rename manually", renameFailure.get());
        return false;
    }
    log.writeLn(Debug::Logger::LogAlways, "Cache rename persistent error: %s\nAttempting to copy file",
                renameFailure.get());
    if (linked) separateBackup(current, backup);
    InternedString copyFailure(const_cast<char*>(copyFileCall(fresh.c_str(), current.c_str())));
    if (!copyFailure.get()) {
        log.writeLn(Debug::Logger::LogAlways, "Cache copy file success");
        commitStep("copied");
        return true;
    }
    log.writeLn(Debug::Logger::LogAlways, "Cache rename (by copying) error: %s\nPlease rename manually",
                copyFailure.get());
    return false;
}

// Commits one file of the level. A file whose new copy is not there (a level
// above committed it already, or it was never written) changes nothing; its
// lock is given back all the same.
void commitFile(Process* process, cache_list& level, const CommitFile& file, CommitReport& report) {
    Debug::Logger& log = programLog();
    const char* lockName = file.lockName.get();
    if (!serv_heldLock(process, lockName)) log.writeLn(CommitLogLevel, "Internal error: not all cache entries are locked");

    const std::string fresh = file.path + DB_new_suffix;
    if (!hasNewCopy(file)) {
        log.writeLn(Debug::Logger::LogAlways, "Cache commit: %s has no new copy and is left as it was", fresh.c_str());
        report.withoutNewCopy.push_back(file.path + DB_current_suffix);
    } else if (!replaceCurrentCopy(file)) {
        report.leftAsNew.push_back(fresh);
    }

    log.writeLn(CommitLogLevel, "Proc ID %d - %d: rolling %s", connectionHooks().connectionId(*process),
                db_cache_depth(process), (file.path + DB_current_suffix).c_str());
    cacheHooks().cacheFileRolled(lockName);
    giveBackClaim(process, level, lockName);
}

// One raise per directory, in ascending order of the names, for the files
// that have a new copy to put in place. A raise that fails is logged and
// the commit goes on.
void raiseVersions(const std::vector<CommitFile>& files) {
    std::set<std::string> directories;
    for (const CommitFile& file : files) {
        const char* lockName = file.lockName.get();
        if (raisesVersion(lockName) && hasNewCopy(file)) directories.insert(versionDirectory(lockName));
    }
    for (const std::string& directory : directories) {
        ItemVersion version(directory.c_str());
        ++version;
        InternedString failure(const_cast<char*>(version.save()));
        if (failure.get()) {
            programLog().writeLn(Debug::Logger::LogAlways, "Failed to raise the version of %s: %s",
                                 directory.c_str(), failure.get());
        }
        commitStep("version raised");
    }
}

// Null when every file was put in place; else the interned text naming the
// files that were not.
const char* reportOf(const CommitReport& report) {
    std::string text;
    if (!report.leftAsNew.empty()) {
        InternedString part(const_cast<char*>(
            Str_Spr(String_Cache_Files_Left_New__s_Mess_EN_PRIVATE, joined(report.leftAsNew, "\n").c_str())));
        text = part.get();
    }
    if (!report.withoutNewCopy.empty()) {
        InternedString part(const_cast<char*>(Str_Spr(String_Cache_Files_Without_New_Copy__s_Mess_EN_PRIVATE,
                                                      joined(report.withoutNewCopy, "\n").c_str())));
        text += (text.empty() ? "" : "\n") + std::string(part.get());
    }
    return text.empty() ? nullptr : Str_Save_Ex(nullptr, text.c_str());
}

void freeEntries(cache_list& level) {
    while (cache_entry* entry = level.head) {
        level.head = entry->next;
        Str_Delete_Ex(nullptr, entry->name);
        delete entry;
    }
}

}  // namespace

const char* db_close_cache_(Process* process, unsigned save, const char* /*lockName*/) {
    if (!process) return nullptr;
    cache_list*& top = cacheHooks().cacheLevels(*process);
    if (!top) return nullptr;
    cache_list& level = *top;
    const int32_t stateOnEntry = cacheHooks().state(*process);

    const std::vector<CommitFile> files = filesOf(level);
    const ClaimOutcome claims = claimLocks(process, level, files);
    if (claims.failure) {
        giveBackAllClaims(process, level);
        stopWaiting(process, level);
        cacheHooks().setState(*process, stateOnEntry);
        return claims.failure;
    }
    if (!claims.queued.empty()) return waitOrGiveUp(process, level, claims, stateOnEntry);
    stopWaiting(process, level);

    dumpEntries(process, level);
    commitStep("claims held");
    // The versions rise before any file changes, so that no moment shows a
    // changed file under its directory's old version (clients would keep a
    // stale copy); a raise for a file that then fails is harmless.
    raiseVersions(files);
    CommitReport report;
    for (const CommitFile& file : files) commitFile(process, level, file, report);
    db_release_new_copies(level);
    freeEntries(level);
    if (save) db_restore_cache(&top);
    return reportOf(report);
}

bool db_cache_commit_waits(Process* process) {
    if (!process) return false;
    const cache_list* top = cacheHooks().cacheLevels(*process);
    return top && top->commitWaitSince != 0;
}

void db_cache_forget_commit(Process* process, cache_list& level) {
    giveBackAllClaims(process, level);
    if (level.commitWaitSince) stopWaiting(process, level);
}

void db_cache_commit_timeouts() {
    const int32_t now = ServerTime::timestamp();
    std::vector<Process*> expired;
    for (Process* process : waitingCommits) {
        const cache_list* top = cacheHooks().cacheLevels(*process);
        if (top && top->commitWaitSince && now - top->commitWaitSince >= CommitWaitLimitSeconds) {
            expired.push_back(process);
        }
    }
    for (Process* process : expired) connectionHooks().lockGranted(*process);
}

void setCommitPause(CommitPause pause) { commitPause = pause; }

void setCommitStepHook(CommitStepHook hook) { stepHook = hook; }

}  // namespace TolvadProtocol
