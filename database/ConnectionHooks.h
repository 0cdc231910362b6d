#pragma once
// What the database layer needs of a client connection. Connections are the
// server's objects (TolvadProtocol::Process); this layer never sees inside
// them: it holds them as opaque pointers, compares them by identity and
// reaches their members through the hooks below, which the server registers
// at start-up. Tests register their own connections the same way.
//
// Everything here runs on the server's one thread.
#include <cstdint>
#include <list>
#include <map>

namespace TolvadProtocol {

class Process;
struct HeldLock;

// The locks a connection holds or waits for, keyed by the identity of the
// interned lock name (not by its text). The records are owned by the lock
// list, which creates and frees them.
using HeldLockMap = std::map<const char*, HeldLock*>;
// The handles of a connection's open files, newest first.
using OpenHandleList = std::list<int32_t>;

class ConnectionHooks {
public:
    virtual ~ConnectionHooks() = default;

    // The connection id written in log lines (-1 before the connect packet).
    virtual int32_t connectionId(const Process& process) = 0;
    // The connection's own side of the lock list and of the open-file list.
    virtual HeldLockMap& heldLocks(Process& process) = 0;
    virtual OpenHandleList& openHandles(Process& process) = 0;

    // The server-clock time (whole seconds) at which the connection's
    // current lock wait ends.
    virtual int32_t lockWaitDeadline(const Process& process) = 0;
    // True while the connection's pending operation is a deferred cache
    // commit: such a wait is never timed out by the lock list.
    virtual bool commitPending(const Process& process) = 0;

    // A claim of the connection was queued: it waits for the lock
    // (PROC_WAIT_LOCK) until `deadline` of the server clock.
    virtual void waitForLock(Process& process, int32_t deadline) = 0;
    // A queued claim was granted: the connection runs again (PROC_RUNNING)
    // and counts as runnable in the loop's current turn.
    virtual void lockGranted(Process& process) = 0;
    // A lock wait ended without a grant. Answers the parked request, when
    // there is one, with a failure reply carrying `failure` (the reply's class
    // and type are those of the request) and destroys the request; then a
    // connection that still has its stream and is not waiting for a
    // reconnect waits for output (PROC_WAIT_OUTPUT).
    virtual void lockWaitTimedOut(Process& process, const char* failure) = 0;
};

// Registers the hooks (not owned; they must outlive their use). Null removes
// them again, the reset for tests.
void setConnectionHooks(ConnectionHooks* hooks);
// The registered hooks. Calling a lock or file function that reaches a
// connection before any are registered is a programming error: it is logged
// as a failed assertion and the process aborts.
ConnectionHooks& connectionHooks();

}  // namespace TolvadProtocol
