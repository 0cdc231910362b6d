/*
 * Lets the database layer's lock list, tree locks and the security monitor read and change a
 * server connection through hook interfaces. The bodies read a field, pass the call on, or move
 * the connection between states: waitForLock parks it, and lockGranted or lockWaitTimedOut then
 * ends the wait. The monitor has a wait of its own, marked by state and pendingKind together.
 * registerProcessHooks installs one shared object for each interface; the objects hold no state,
 * which all stays in Process.
 */
#include "server/ProcessHooks.h"

#include "database/LockList.h"
#include "database/Packet.h"
#include "security/ServerSecurityManager.h"
#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/SecureSocket.h"
#include "server/FileLayerHooks.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "server/Sequencing.h"
#include "server/UnsolicitedPackets.h"

namespace TolvadProtocol {

int32_t ProcessConnectionHooks::connectionId(const Process& process) { return process.connId; }

// Hands out the connection's own map, not a copy, so changes by the caller show up in
// serv_LockedFiles.
HeldLockMap& ProcessConnectionHooks::heldLocks(Process& process) { return process.heldLocks; }

OpenHandleList& ProcessConnectionHooks::openHandles(Process& process) { return process.openFiles; }

int32_t ProcessConnectionHooks::lockWaitDeadline(const Process& process) { return process.lockWaitDeadline; }

bool ProcessConnectionHooks::commitPending(const Process& process) {
    return process.pendingKind == PendingCacheCommit;
}

void ProcessConnectionHooks::waitForLock(Process& process, int32_t deadline) {
    process.state = PROC_WAIT_LOCK;
    process.lockWaitDeadline = deadline;
}

// Leaves lockWaitDeadline as it was, so that field means something only while the state is
// PROC_WAIT_LOCK.
void ProcessConnectionHooks::lockGranted(Process& process) {
    process.state = PROC_RUNNING;
    ++runnable_procs;
}

void ProcessConnectionHooks::lockWaitTimedOut(Process& process, const char* failure) {
    if (process.lastRequest != nullptr) {
        // Ownership moves to the local pointer and lastRequest is cleared before the reply goes
        // out, so code reached from the send cannot find the request and free it a second time.
        PacketPtr request(process.lastRequest);
        process.lastRequest = nullptr;
        serverReturnPacket(nullptr, request->packetClass, request->packetType, nullptr, failure, 1, &process);
    }
    // Tested after the reply, so a stream or state changed by sending it counts here.
    if (process.stream != nullptr && process.state != PROC_WAIT_RECONNECT) {
        process.state = PROC_WAIT_OUTPUT;
    }
}

Process* ProcessTreeLockHooks::connectionOfThisRun(int32_t connId) {
    // The qualified name picks the free function; unqualified, the method would call itself
    // without end.
    return TolvadProtocol::connectionOfThisRun(connId);
}

const char* ProcessTreeLockHooks::user(const Process& process) { return process.user; }

const char* ProcessTreeLockHooks::host(const Process& process) { return process.host; }

bool ProcessTreeLockHooks::isInteropClient(const Process& process) {
    // Stricter than the monitor's method of the same name: with interopMode 1 and server security
    // disabled, this gives false and the other true.
    return process.interopMode == 1 && ServerSecurity::ServerSecurityManager::getInstance().isServerSecurityEnabled();
}

bool ProcessTreeLockHooks::registersSessions(const Process& process) { return process.registersSessions; }

const char* ProcessTreeLockHooks::sendLockAvailable(const char* itemText, int32_t kind, uint32_t tag, Process& to) {
    return db_server_sendLockAvailableMessage(itemText, kind, tag, &to);
}

const char* ProcessTreeLockHooks::sendMessage(const char* header, const char* message, Process& from, Process& to) {
    return db_server_sendMessageFrom(header, message, &from, &to);
}

int32_t ProcessMonitorConnections::connectionId(const Process& process) { return process.connId; }

bool ProcessMonitorConnections::isInteropClient(const Process& process) { return process.interopMode == 1; }

std::string ProcessMonitorConnections::hostName(const Process& process) {
    // A std::string must not be built from a null pointer, so a missing host becomes an empty
    // string.
    return process.host != nullptr ? process.host : "";
}

std::string ProcessMonitorConnections::userName(const Process& process) {
    return process.user != nullptr ? process.user : "";
}

void ProcessMonitorConnections::setWaitingForMonitor(Process& process, bool waiting) {
    process.state = waiting ? PROC_WAIT_OUTPUT : PROC_RUNNING;
    // Overwrites whatever was pending before, in both directions.
    process.pendingKind = waiting ? PendingAccessCheck : PendingNone;
}

bool ProcessMonitorConnections::isWaitingForMonitor(const Process& process) {
    // PROC_WAIT_OUTPUT is also used for plain output, as after a lock timeout, so the state alone
    // would not prove a wait for the monitor.
    return process.state == PROC_WAIT_OUTPUT && process.pendingKind == PendingAccessCheck;
}

bool ProcessMonitorConnections::certificateDn(const Process& process, std::string& dn) {
    const auto* socket =
        process.stream != nullptr ? dynamic_cast<const SSL::SecureSocket*>(process.stream->dataSocket()) : nullptr;
    // Covers both a missing stream and a socket that is not a SecureSocket; dn is then left
    // untouched.
    if (socket == nullptr) return false;
    dn = socket->getDN();
    return true;
}

bool ProcessMonitorConnections::addWriteLock(Process& process, const std::string& name) {
    InternedString interned(Str_Save_Ex(nullptr, name.c_str()));
    if (!serv_heldLock(&process, interned.get())) return false;
    bool acquired = false;
    // A null result means no failure but not yet a lock, so acquired must be true as well.
    return serv_addLock(&process, interned.get(), ClaimExclusive, acquired) == nullptr && acquired;
}

const char* ProcessMonitorConnections::removeWriteLock(Process& process, const std::string& name) {
    return serv_removeLock(&process, name.c_str(), ClaimExclusive, 1);
}

void registerProcessHooks() {
    // Function-local statics keep their address until the process exits, so the registered
    // pointers stay valid, and a second call registers the same objects.
    static ProcessConnectionHooks hooks;
    static ProcessTreeLockHooks treeLockHooks;
    setConnectionHooks(&hooks);
    setTreeLockHooks(&treeLockHooks);
    static ProcessMonitorConnections monitorHooks;
    ServerSecurity::setMonitorConnections(&monitorHooks);
    registerFileLayerHooks();
}

}  // namespace TolvadProtocol
