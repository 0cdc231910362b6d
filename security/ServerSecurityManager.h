#pragma once
// The security monitor: the one process-wide object through which the server
// asks an outside security service whether a connection's user may open,
// lock or change protected database files, identifies users and forwards
// directory-server user requests.
//
// The monitor is on exactly when the server option "serverSecurityEnable" is
// "True" (byte for byte), read at every use. This build has no broker client,
// so a monitor that is on can never be initialised, and it answers as such a
// monitor does: logins fail, archives are refused, every access check is
// denied with "Access denied", and the allow list admits nobody (the connect
// handler then refuses the connects without a challenge, and interop clients,
// with "Client not found in the allow list"). It is never silently off. A
// monitor that is off allows every check at once and every notice changes
// nothing. The broker-backed monitor is built behind these same calls.
//
// A check that can wait for the security service has three outcomes: go on
// (true); denied (false with the failure text set; the caller ends the
// connection with it); pending (false with the failure text untouched, the
// connection left in PROC_WAIT_OUTPUT with pending kind 6; the caller sends
// nothing and the request runs again later).
#include <cstdint>
#include <string>

#include "security/ServerSecurityCache.h"

enum cachePolicy : int32_t;

namespace relationaldb {
class Command;
}

namespace TolvadProtocol {
class Process;
}

namespace ServerSecurity {

using TolvadProtocol::Process;

// Takes the broker answers queued by the broker's threads and handles them.
class ServerSecurityProcessor {
public:
    void processAllMessages();
};

class ServerSecurityManager {
public:
    // The suffix of the backup copy of a file under guarded modification.
    static const char* const backupExtension;  // ".orig"

    // The process-wide monitor, made on first use; never fails.
    static ServerSecurityManager& getInstance();

    // Start-up (after the listening socket is open) and stop (after the lock
    // and file lists are disposed). Nothing while the monitor is off; a
    // monitor that is on logs at once that it could not be initialised (there
    // is no broker to retry) and the start goes on.
    void init();
    void dispose();

    bool isServerSecurityEnabled() const;
    ServerSecurityProcessor& getMessageProcessor();
    ServerSecurityCacheTimed& getCache();

    // The interoperation client is on the allow list (by address, or in
    // secure mode by certificate fingerprint with a null address).
    bool secureInterop(const char* address, const std::string& fingerprint);
    // Identifies the connection's user; true when the monitor does not apply,
    // when the user is identified, or when the request is pending.
    bool identifyUser(Process* connection, std::string user, std::string password, bool fromDn);
    // Directory-server requests of a user who may manage users: true when
    // done; false with `text` set while the connection is PROC_RUNNING
    // (failure); false with the connection in another state (pending).
    bool signPwvUsers(Process* connection, char*& text);
    bool savePwvUser(Process* connection, std::string userName, std::string userId,
                     std::string encodedAttributes, char*& text);

    // A connection ends: its backups, modification and lock records and its
    // cached user are forgotten.
    void notifyKillProcess(Process* connection);

    // Access checks (three outcomes, above).
    bool checkFileOpenRequest(Process* connection, std::string path, std::string mode,
                              const cachePolicy& policy, char*& failure);
    bool checkFileLockRequest(Process* connection, std::string name, char*& failure);
    bool verifyCommand(Process* connection, relationaldb::Command* command, char*& failure);
    // Archive permission: true allows; false refuses, with `message` set when
    // the user lacks the privilege, untouched when the monitor is on but not
    // initialised.
    bool checkArchive(Process* connection, char*& message);

    // For the interoperation client, may redirect a read, a lock name or a
    // module lock to the backup copy; otherwise nothing changes.
    void updatePathWithBackupFilename(Process* connection, std::string mode, int& policy, char*& path);
    void updateFileLockNamesWithBackups(Process* connection, bool unlock, char*& name, int exclusive);
    void updateModLockNamesWithBackups(Process* connection, int release, char*& lockName, char*& itemPath,
                                       int mode);

    // Records or forgets exclusive locks on protected files.
    void notifyFileLock(Process* connection, bool unlock, std::string name, int exclusive);
    void notifyModLock(Process* connection, int release, char* lockName);

    // After a successful open: keeps a backup of a module index or user file
    // opened for writing. The caller ignores the result.
    bool checkModuleIxModifyBegin(Process* connection, std::string path, std::string mode, int handle,
                                  cachePolicy policy);
    bool checkUserFileModifyBegin(Process* connection, std::string path, std::string mode, int handle,
                                  cachePolicy policy);
    // After a close: true lets the close reply go out; false with `failure`
    // set is a denial; false with `failure` null is pending.
    bool checkModuleIxModifyFinalize(Process* connection, int handle, char*& failure);
    bool checkUserFileModifyFinalize(Process* connection, int handle, char*& failure);

    // A committed cache entry (path relative to the data directory).
    void notifyCacheFileRoll(std::string name);

private:
    ServerSecurityManager() = default;

    // Seconds that granted rights are kept.
    static constexpr int32_t RightsExpirySeconds = 30;

    ServerSecurityProcessor processor;
    ServerSecurityCacheTimed cache{RightsExpirySeconds};
};

}  // namespace ServerSecurity
