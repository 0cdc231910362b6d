#pragma once
// How the database layer reaches the server's connections: the lock list and
// the open-file list see a connection only through these hooks (see
// database/ConnectionHooks.h), which start-up registers before the first
// connection is accepted.
#include "database/ConnectionHooks.h"
#include "database/TreeLockHooks.h"
#include "security/MonitorConnections.h"

namespace TolvadProtocol {

class ProcessConnectionHooks final : public ConnectionHooks {
public:
    int32_t connectionId(const Process& process) override;
    HeldLockMap& heldLocks(Process& process) override;
    OpenHandleList& openHandles(Process& process) override;
    int32_t lockWaitDeadline(const Process& process) override;
    bool commitPending(const Process& process) override;
    // PROC_WAIT_LOCK until the deadline.
    void waitForLock(Process& process, int32_t deadline) override;
    // PROC_RUNNING, one more runnable connection in this turn.
    void lockGranted(Process& process) override;
    // The parked request is answered with an "A"/"F" reply carrying the
    // failure (through the reply cache) and freed; a connection with its
    // stream that is not waiting for a reconnect then waits for output.
    void lockWaitTimedOut(Process& process, const char* failure) override;
};

// Tree locks reach the process table (connectionOfThisRun), the connection's
// identity and the unsolicited packets of server/UnsolicitedPackets.h.
class ProcessTreeLockHooks final : public TreeLockHooks {
public:
    Process* connectionOfThisRun(int32_t connId) override;
    const char* user(const Process& process) override;
    const char* host(const Process& process) override;
    // interopMode 1 while the security monitor is enabled: only its allow
    // list admits such a connection.
    bool isInteropClient(const Process& process) override;
    bool registersSessions(const Process& process) override;
    const char* sendLockAvailable(const char* itemText, int32_t kind, uint32_t tag, Process& to) override;
    const char* sendMessage(const char* header, const char* message, Process& from, Process& to) override;
};

// What the security monitor reads and sets of a connection.
class ProcessMonitorConnections final : public ServerSecurity::MonitorConnections {
public:
    int32_t connectionId(const Process& process) override;
    bool isInteropClient(const Process& process) override;
    std::string hostName(const Process& process) override;
    std::string userName(const Process& process) override;
    // PROC_WAIT_OUTPUT with PendingAccessCheck, or PROC_RUNNING with no
    // pending operation.
    void setWaitingForMonitor(Process& process, bool waiting) override;
    bool isWaitingForMonitor(const Process& process) override;
    bool certificateDn(const Process& process, std::string& dn) override;
    // serv_addLock and serv_removeLock, exclusive.
    bool addWriteLock(Process& process, const std::string& name) override;
    const char* removeWriteLock(Process& process, const std::string& name) override;
};

// Registers the server's hooks for the life of the process, those of the
// file layer (server/FileLayerHooks.h) and of tree locks with them.
void registerProcessHooks();

}  // namespace TolvadProtocol
