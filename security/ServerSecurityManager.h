#pragma once
// The security monitor: the one process-wide object through which the server
// asks an outside security service, over the broker (ServerSecurityMessaging.h),
// whether a connection's user may open, lock or change protected database
// files, identifies users and forwards directory-server user requests.
//
// On and off. The monitor is on exactly when the server option
// "serverSecurityEnable" is "True" (byte for byte), read at every use. Off,
// every check allows at once and every notice changes nothing. The interop
// server client (a connection that declared interop mode 1, admitted only
// through the allow list while the monitor is on) is exempt from every check.
//
// The link. init() makes one attempt to connect the producer (queue
// "QEB.INTEROP", reply-to queue "KESTRO.SERVER") and the consumer of the
// reply queue, within the broker client's connect bound, and never sleeps.
// While the monitor is on and not initialised, the next attempt is made by
// the first check that comes RetryGapSeconds after the end of the last failed
// one, the gap doubling up to MaxRetryGapSeconds; checks in between are
// denied at once. The failure line is written once per outage. A restart
// (a broker failure) empties the waiting list, so that parked checks ask
// again on the new link.
//
// Three outcomes. A check that can wait for the service gives: go on (true);
// denied (false with the failure text set; the caller ends the connection
// with it); pending (false with the failure text untouched, the connection
// left in PROC_WAIT_OUTPUT with pending kind 6; the caller sends nothing and
// the request runs again later). The pending state is told by the
// connection's state, never by a null text.
//
// Fail closed. A connection's request parked for the service is denied once
// it has waited the answer time-out (30 s, setAnswerTimeout for tests): an
// answer that never comes, does not parse, lacks its parameters or answers
// another request grants nothing, and a failed send denies at once. A
// monitor that cannot start denies with "Access denied" (a login fails).
//
// Answers are matched to the request they answer (ServerSecurityCache.h);
// an identity goes to the asking connection only. The login password goes
// only into the IdentifyUserRequest that is sent: the copies the monitor
// keeps hold a digest of it.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "security/ServerSecurityCache.h"
#include "security/ServerSecurityDetector.h"
#include "security/ServerSecurityMessaging.h"

enum cachePolicy : int32_t;

namespace relationaldb {
class Command;
}

namespace TolvadProtocol {
class Process;
}

namespace IAccessControl {
enum AccessType : int32_t { None = 0, Read = 1, Modify = 2, Create = 4, Delete = 8, Control = 16, All = 31 };
}

namespace ServerSecurity {

using TolvadProtocol::Process;

enum CheckResult : int32_t { Denied = 0, Granted = 1, Pending = 2 };

class ServerSecurityManager {
public:
    // The suffix of the backup copy of a file under guarded modification.
    static const char* const backupExtension;  // ".orig"

    static constexpr int32_t RetryGapSeconds = 5;
    static constexpr int32_t MaxRetryGapSeconds = 60;

    // Records which connection holds which lock on a protected resource, and
    // which resources have a check waiting for the service.
    class ResourceLocks {
    public:
        void add(const std::string& lockName, const Resource& resource, Process* process);
        void remove(const std::string& lockName, const Resource& resource, Process* process);
        void clearForProc(Process* process);
        void updateLockState(const Resource& resource, CheckResult result);
        bool waitingForAccessCheck(const Resource& resource) const;

    private:
        std::map<Resource, std::map<Process*, std::set<std::string>>> lockNames;
        std::set<Resource> waitingResources;
    };

    // The lock names the interop server client took under backup names.
    class UpdatedFilenames {
    public:
        void add(Process* process, const std::string& name);
        bool isUpdated(Process* process, const std::string& name) const;
        void remove(Process* process, const std::string& name);
        void clearForProc(Process* process);

    private:
        std::map<Process*, std::set<std::string>> namesByProcess;
    };

    // The process-wide monitor, made on first use; never fails.
    static ServerSecurityManager& getInstance();
    ~ServerSecurityManager();
    ServerSecurityManager(const ServerSecurityManager&) = delete;
    ServerSecurityManager& operator=(const ServerSecurityManager&) = delete;

    bool isServerSecurityEnabled() const;
    // One attempt to connect (above); the value of isInitialised().
    bool init();
    // Drops the producer and the consumer.
    void dispose();
    bool isInitialised() const { return initialised; }
    ServerSecurityProcessor& getMessageProcessor();
    ServerSecurityCacheTimed& getCache();
    // "tcp://HOST:PORT?socket.tcpNoDelay=true&wireFormat.maxInactivityDuration=0"
    // from "serverSecurityBrokerHost" and "serverSecurityBrokerPort".
    static std::string getBrokerUri();

    // A "RestartServerMessaging" from the consumer: dispose, empty the
    // waiting list, init.
    void restartMessaging();
    // Once per turn of the loop while the monitor is on: handles the queued
    // messages and drops the expired cache entries. True when parked
    // requests may go on: a message was handled or a waiting request dropped.
    bool handleMessages();
    // The server-clock second at which the connection's parked request is
    // denied (its answer time-out has passed); 0 when nothing is parked.
    int64_t parkedDeadline(const Process* process) const;

    // The gate of every check: true when decided here (monitor off or
    // interop client: granted; on, not initialised and no start: denied).
    bool beforeAccessCheck(Process* process, bool& result);
    // Applies the outcome to the connection; true exactly for granted.
    bool afterAccessCheck(Process* process, const CheckResult& result);
    // "Access denied" for denied, null otherwise.
    static const char* getErrorMessage(const CheckResult& result);
    // "SSS: <text>Hostname: '<host>' Uname: '<user>' " at LogAlways.
    void logAccessDenied(Process* process, const std::string& text);
    void logAccessDenied(Process* process, const Resource& resource, const User& user,
                         const IAccessControl::AccessType& access);

    // A request answered through the processed list (user save, signing):
    // 2 pending, 1 success, 0 failure with `error` set to the service's text.
    int processDirectMessage(Process* process, const ServerSecurityMessage& request, char*& error);

    void updateTimeForActiveDirectory();
    void notifyCacheFileRoll(std::string name);
    bool fileExists(const std::string& path, const std::string& subtype, bool throughCache) const;
    std::string getUserDN(Process* process);

    // The interop client is on the allow list (by address, or with a null
    // address by certificate fingerprint).
    bool secureInterop(const char* address, const std::string& key);
    void readAllowList();
    bool allowListedIP(const char* address);
    bool allowListedKey(const std::string& key);
    // Resolves a host name or dotted address to every IPv4 address it has;
    // tests put their own resolver in (null restores the system's).
    using Resolver = std::set<std::string> (*)(const std::string& name);
    static void setResolverForTests(Resolver resolver);

    // Identification (login, by name, by certificate alone).
    bool identifyUser(Process* process, std::string username, std::string password, bool byName);
    bool identifyUser(Process* process);
    int getUpToDateUser(Process* process, User& user, bool identify);
    bool signPwvUsers(Process* process, char*& error);
    bool savePwvUser(Process* process, std::string username, std::string userId, std::string encodedAttributes,
                     char*& error);

    // Access checks (three outcomes, above).
    bool checkFileOpenRequest(Process* process, std::string path, std::string mode, const cachePolicy& policy,
                              char*& error);
    bool checkFileLockRequest(Process* process, std::string lockPath, char*& error);
    bool checkFileRequest(Process* process, std::string path, const std::string& subtype, bool throughCache,
                          const IAccessControl::AccessType& access, char*& error);
    CheckResult checkAccessRights(Process* process, const Resource& resource, const std::string& subtype,
                                  const IAccessControl::AccessType& access);
    bool verifyCommand(Process* process, relationaldb::Command* command, char*& error);
    bool checkArchive(Process* process, char*& error);

    // Lock records and the interop client's lock-name redirection.
    void updateLockLists(const Resource& resource, CheckResult result);
    void notifyFileLock(Process* process, bool unlock, std::string path, int exclusive);
    void notifyModLock(Process* process, int unlock, char* lockName);
    bool updateFileLockNamesWithBackups(Process* process, bool unlock, char*& lockName, int exclusive);
    bool updateModLockNamesWithBackups(Process* process, int unlock, char*& lockName, char*& treeLockFileName,
                                       int mode);

    // Guarded writes of user files and module indexes. A write or append of
    // one of them is prepared by the open once it holds the file's write
    // lock and before it opens the file (which may empty it): the committed
    // file is copied to the backup (target + ".orig") and the connection
    // takes one more use of the write lock, which it keeps until the close
    // is decided. False with `error` "Access denied" when the guard cannot
    // be set up: the open fails. An open that fails after a successful
    // preparation drops it (dropPreparedGuard).
    bool prepareGuard(Process* process, std::string path, const std::string& mode, cachePolicy policy,
                      char*& error);
    // The backup and the lock use a preparation took, given back.
    void dropPreparedGuard(Process* process) { discardPreparedGuard(process, true); }
    // The set-up calls come after a successful open: they tie the prepared
    // guard to the open's handle. The caller ignores their result.
    bool checkModuleIxModifyBegin(Process* process, std::string path, std::string mode, int handle,
                                  cachePolicy policy);
    bool checkUserFileModifyBegin(Process* process, std::string path, std::string mode, int handle,
                                  cachePolicy policy);
    // After a close: true lets the close reply go out; false with `error`
    // set is a denial (undone); false with the connection waiting, pending.
    // Unless pending, the guard's lock use is given back. With the monitor
    // switched off since the open, the write stands and the guard goes;
    // with a monitor that cannot start, the write is undone and denied.
    bool checkModuleIxModifyFinalize(Process* process, int handle, char*& error);
    bool checkUserFileModifyFinalize(Process* process, int handle, char*& error);
    // A close that failed: a guarded write of the handle is undone (its
    // backup goes back) and its lock use given back.
    void undoGuardedWrite(Process* process, int handle);
    bool updatePathWithBackupFilename(Process* process, std::string mode, int& policy, char*& path);

    // The target a guarded write changes (data directory, path, "n" for a
    // write through the cache, "c" for an append through it) and the file
    // its backup is copied from.
    static std::string getTargetFullpath(const std::string& path, bool throughCache, bool append = false);

    // A connection ends: its parked deadline, records, backups and cached
    // user are forgotten.
    void notifyKillProcess(Process* process);

    // For tests: the answer time-out of parked requests and of the cache's
    // lists, and the first retry gap.
    void setAnswerTimeout(int32_t seconds);
    void setRetryGapForTests(int32_t seconds) { firstRetryGap = seconds; }
    // Requests sent to the service since the monitor was made.
    int requestsSent() const { return sent; }

private:
    ServerSecurityManager();

    // A guarded write: the file, whether through the cache, whether an
    // append; its backup is target + ".orig".
    struct GuardedFile {
        std::string path;
        std::string lockName;  // as the open locked it
        bool throughCache = false;
        bool append = false;
    };
    // Connection -> handle -> guarded file.
    using UpdatedFiles = std::map<Process*, std::map<int32_t, GuardedFile>>;
    using Comparison = CheckResult (ServerSecurityManager::*)(Process*, const std::string&, const std::string&);

    bool checkModifyFileBegin(UpdatedFiles& records, Process* process, std::string path, const std::string& mode,
                              int handle,
                              cachePolicy policy, bool (ServerSecurityDetector::*predicate)(const std::string&) const);
    bool checkModifyFileFinalize(Comparison comparison, UpdatedFiles& records, Process* process, int handle,
                                 char*& error);
    CheckResult compareUserFiles(Process* process, const std::string& oldFile, const std::string& newFile);
    CheckResult checkModuleIndexUpdates(Process* process, const std::string& oldIndex, const std::string& newIndex);
    // Drops a prepared backup that no guard took over and, unless the
    // connection's locks are gone already, its lock use.
    void discardPreparedGuard(Process* process, bool releaseLock);
    // Ends a guard: the backup goes back over the target when `undo`, else
    // it is deleted; then the lock use is given back when `releaseLock`.
    void endGuard(Process* process, const GuardedFile& file, bool undo, bool releaseLock, const char* lockFailureText);
    // Gives the guard's use of the write lock back; a failure is logged
    // with `lockFailureText` in front.
    void releaseGuardLock(Process* process, const GuardedFile& file, const char* lockFailureText);

    // A parked request that has waited the answer time-out is denied.
    bool deadlinePassed(Process* process) const;
    // Sends the request and files a copy (the password digested) on the
    // waiting list; false when it could not be sent.
    bool sendRequest(const ServerSecurityMessage& request);
    // The copy the lists keep and are searched with.
    static ServerSecurityMessage keptCopy(const ServerSecurityMessage& request);
    void park(Process* process);
    bool evaluateIdentifyResponse(Process* process, const ServerSecurityMessage& response);
    static bool isInterop(const Process* process);
    // "w", "wb", "a" and "ab" change a file.
    static bool isChangeMode(const std::string& mode);
    // A server option, read at every use; empty when absent.
    static std::string optionValue(const char* name);
    int32_t answerTimeout = ServerSecurityCacheTimed::AnswerTimeoutSeconds;

    std::unique_ptr<ServerSecurityProcessor> processor;
    std::unique_ptr<ServerSecurityProducer> producer;
    std::unique_ptr<ServerSecurityConsumer> consumer;
    ServerSecurityCacheTimed cache{30};
    ServerSecurityDetector detector{'/'};
    bool initialised = false;
    ResourceLocks moduleLocks;
    ResourceLocks userFileLocks;
    UpdatedFilenames lockFilenames;
    UpdatedFilenames modLockFilenames;
    int32_t lastDirUpdateTime = 0;
    std::list<std::string> allowList;
    UpdatedFiles updatedModuleIndexFiles;
    UpdatedFiles updatedUserFiles;
    // The backup an open took before it ran, for the set-up after it.
    std::map<Process*, GuardedFile> preparedGuards;

    // Retry of a failed start.
    int32_t firstRetryGap = RetryGapSeconds;
    int32_t retryGap = 0;       // 0: no failure since the last success
    int64_t nextAttempt = 0;    // server clock
    bool outageLogged = false;
    // When each parked connection was parked (server clock).
    std::map<const Process*, int64_t> parkedSince;
    int sent = 0;
};

}  // namespace ServerSecurity
