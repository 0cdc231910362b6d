#include "server/ProcessHooks.h"

#include "database/Packet.h"
#include "security/ServerSecurityManager.h"
#include "server/FileLayerHooks.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "server/Sequencing.h"
#include "server/UnsolicitedPackets.h"

namespace TolvadProtocol {

int32_t ProcessConnectionHooks::connectionId(const Process& process) { return process.connId; }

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

void ProcessConnectionHooks::lockGranted(Process& process) {
    process.state = PROC_RUNNING;
    ++runnable_procs;
}

void ProcessConnectionHooks::lockWaitTimedOut(Process& process, const char* failure) {
    if (process.lastRequest != nullptr) {
        PacketPtr request(process.lastRequest);
        process.lastRequest = nullptr;
        serverReturnPacket(nullptr, request->packetClass, request->packetType, nullptr, failure, 1, &process);
    }
    if (process.stream != nullptr && process.state != PROC_WAIT_RECONNECT) {
        process.state = PROC_WAIT_OUTPUT;
    }
}

Process* ProcessTreeLockHooks::connectionOfThisRun(int32_t connId) {
    return TolvadProtocol::connectionOfThisRun(connId);
}

const char* ProcessTreeLockHooks::user(const Process& process) { return process.user; }

const char* ProcessTreeLockHooks::host(const Process& process) { return process.host; }

bool ProcessTreeLockHooks::isInteropClient(const Process& process) {
    return process.interopMode == 1 && ServerSecurity::ServerSecurityManager::getInstance().isServerSecurityEnabled();
}

bool ProcessTreeLockHooks::registersSessions(const Process& process) { return process.registersSessions; }

const char* ProcessTreeLockHooks::sendLockAvailable(const char* itemText, int32_t kind, uint32_t tag, Process& to) {
    return db_server_sendLockAvailableMessage(itemText, kind, tag, &to);
}

const char* ProcessTreeLockHooks::sendMessage(const char* header, const char* message, Process& from, Process& to) {
    return db_server_sendMessageFrom(header, message, &from, &to);
}

void registerProcessHooks() {
    static ProcessConnectionHooks hooks;
    static ProcessTreeLockHooks treeLockHooks;
    setConnectionHooks(&hooks);
    setTreeLockHooks(&treeLockHooks);
    registerFileLayerHooks();
}

}  // namespace TolvadProtocol
