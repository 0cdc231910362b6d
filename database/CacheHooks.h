#pragma once
// What the cache levels need of the server above them: a connection's stack
// of levels, its state and its deferred operation, the lock lines of the
// process table, and the security monitor's notice of a committed file. The
// server registers an implementation at start-up; tests register their own.
// The lock list's side of a connection is database/ConnectionHooks.h.
//
// Everything here runs on the server's one thread.
#include <cstdint>
#include <string>
#include <vector>

namespace TolvadProtocol {

class Process;
struct cache_list;

class CacheHooks {
public:
    virtual ~CacheHooks() = default;

    // The connection's top cache level (null: none). The levels belong to
    // the cache layer (database/CacheLevels.h), which makes and frees them.
    virtual cache_list*& cacheLevels(Process& process) = 0;

    // The connection's state as an opaque number: a commit that must not
    // leave the connection waiting for a lock puts back the state it found.
    virtual int32_t state(const Process& process) = 0;
    virtual void setState(Process& process, int32_t state) = 0;

    // True when the connection has a pending operation of any kind.
    virtual bool hasPendingOperation(const Process& process) = 0;
    // Hands the commit of the top level to the connection as its deferred
    // operation (commit flag `save`, no lock name, no notification), which
    // the loop runs after the reply has been sent.
    virtual void deferCacheCommit(Process& process, unsigned save) = 0;

    // The lock lines of every connection ("<connId>:<name>:<mode>:<uses>:
    // pending|acquired"), for the commit's log.
    virtual std::vector<std::string> lockedFileLines() = 0;

    // A committed file took the place of its current copy; `lockName` is its
    // path relative to the data directory.
    virtual void cacheFileRolled(const char* lockName) = 0;
};

// Registers the hooks (not owned; they must outlive their use). Null removes
// them again, the reset for tests.
void setCacheHooks(CacheHooks* hooks);
// The registered hooks. Reaching a connection's cache before any are
// registered is a programming error: it is logged as a failed assertion and
// the process aborts.
CacheHooks& cacheHooks();

}  // namespace TolvadProtocol
