#include "server/ProcessHooks.h"

#include "database/Packet.h"
#include "server/FileLayerHooks.h"
#include "server/Process.h"
#include "server/ProcessTable.h"
#include "server/Sequencing.h"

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

void registerProcessHooks() {
    static ProcessConnectionHooks hooks;
    setConnectionHooks(&hooks);
    registerFileLayerHooks();
}

}  // namespace TolvadProtocol
