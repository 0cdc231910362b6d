#pragma once
// What tree locks and lock requests need of the server's connections beyond
// the lock list's hooks (database/ConnectionHooks.h): the connection that an
// id in a tree-lock record names, who a connection is, and the unsolicited
// packets that tell a client a lock is free or bring it a holder's message.
// The server registers an implementation at start-up; tests register their
// own.
//
// Everything here runs on the server's one thread.
#include <cstdint>

namespace TolvadProtocol {

class Process;

class TreeLockHooks {
public:
    virtual ~TreeLockHooks() = default;

    // The live connection with that id, or null. Only ids handed out in this
    // run name a connection (above the run's seed, at most the last one
    // handed out): a record left by an earlier run never passes to a new
    // connection that happens to get its id.
    virtual Process* connectionOfThisRun(int32_t connId) = 0;
    // The connection's own user and host name (null when unknown).
    virtual const char* user(const Process& process) = 0;
    virtual const char* host(const Process& process) = 0;
    // The interoperation client, admitted by an enabled security monitor's
    // allow list.
    virtual bool isInteropClient(const Process& process) = 0;
    // The connection has registered web sessions in this run (a web-access
    // server), so it may release the locks of web sessions.
    virtual bool registersSessions(const Process& process) = 0;

    // The lock-available notice with the item text and the requester's two
    // numbers; null or the send's failure.
    virtual const char* sendLockAvailable(const char* itemText, int32_t kind, uint32_t tag, Process& to) = 0;
    // A message under `header` from one connection to another; null or the
    // send's failure.
    virtual const char* sendMessage(const char* header, const char* message, Process& from, Process& to) = 0;
};

// Registers the hooks (not owned; they must outlive their use). Null removes
// them again, the reset for tests.
void setTreeLockHooks(TreeLockHooks* hooks);
// The registered hooks. Reaching a connection before any are registered is a
// programming error: it is logged as a failed assertion and the process
// aborts.
TreeLockHooks& treeLockHooks();

}  // namespace TolvadProtocol
