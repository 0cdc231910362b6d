#pragma once
// The connection's side of the lock list: the record of one lock a
// connection holds or waits for, giving a lock back, and releasing
// everything a connection holds when it ends.
//
// Only declared here so far: the lock list itself is not built yet, so no
// connection ever holds a lock, giving back changes nothing and releasing
// everything has nothing to release.
#include <cstdint>

namespace TolvadProtocol {

class Process;

// One lock name held (or waited for) by one connection.
struct HeldLock {
    char* name = nullptr;  // interned lock name
    bool pending = false;  // the claim is queued, not yet granted
    int32_t mode = 0;      // claim kind it was first taken with: 1 exclusive, 2 shared
    int32_t useCount = 0;  // nested takes by this connection
};

// Gives back one use of a held lock; with `unlock` set and the last use gone,
// the lock is released. Null or a catalogue text.
const char* serv_removeLock(Process* process, const char* name, int mode, unsigned unlock);

// Releases every lock the connection holds and closes its open files. Null,
// or the failure text of the last handle that was not registered.
const char* serv_abandonAllLocks(Process* process);

}  // namespace TolvadProtocol
