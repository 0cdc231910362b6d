#pragma once
// The lock list: the process-wide register that maps a lock name (a database
// path relative to the data directory, beginning with "/", or any other name
// that callers agree on) to a reader/writer resource with queues of waiting
// connections, and each connection's own side of it: one HeldLock record per
// name it holds or waits for, with a use count of nested takes.
//
// A claim that has to wait puts its connection into the lock wait for
// LockWaitSeconds of the server clock (the caller parks its request, which
// runs again when the claim is granted); the five-second housekeeping drops
// the waits that have run out (serv_ProcessLockTimeouts), and their requests
// are answered "Lock request timed out". A wait of a deferred cache commit is
// never timed out here.
//
// Failure texts are catalogue texts; null means success. Connections are
// reached through the registered ConnectionHooks. Single-threaded.
#include <cstdint>
#include <string>
#include <vector>

#include "database/ConnectionHooks.h"
#include "database/GenericList.h"
#include "database/QueuedResource.h"

namespace TolvadProtocol {

class Process;

// Seconds of the server clock a queued claim waits before it times out.
constexpr int32_t LockWaitSeconds = 10;

// One lock name held (or waited for) by one connection.
struct HeldLock {
    char* name = nullptr;  // interned lock name; the record holds one reference
    bool pending = false;  // the claim is queued, or granted and not yet taken up
    int32_t mode = 0;      // claim kind it was first taken with: 1 exclusive, 2 shared
    int32_t useCount = 0;  // nested takes by this connection
};

// The register: interned lock names (compared as text, one reference owned
// per key) to QueuedResource pointers (owned).
extern filellist LockList;

// Creates the register at start-up. Disposing of it removes every entry,
// releasing its key and destroying its resource (the connections' records
// are not touched: release the connections first). Both return null. Init
// after dispose gives an empty register again (the reset for tests).
const char* serv_initLockList();
const char* serv_disposeLockList();

// Takes a lock of `mode` (1 exclusive, 2 shared) for the connection.
// `acquired` tells whether it is held now or queued: a queued claim has put
// the connection into the lock wait, and the caller parks its request. A
// name the connection already holds is taken again whatever the mode: one
// more use, acquired. A queued claim re-issued by the parked request (after
// the grant, or before it) claims again without adding a use. A null name or
// connection, or another mode, gives "Invalid parameter" and records nothing.
const char* serv_addLock(Process* process, const char* name, int mode, bool& acquired);
const char* serv_addLock(Process* process, const char* name, int mode);

// Gives back one use of the connection's lock on `name`. When the last use
// goes, the record is freed and, when `unlock` is non-zero, the lock is
// released in the mode the record holds it in (the `mode` argument is kept
// for the callers and not used for the release); a claim still queued is
// withdrawn from its queue instead. A resource left without holder is
// removed from the register. A name the connection does not hold is logged
// and is no error. Null arguments give "Invalid parameter"; a connection
// without any lock gives "There are no locks to remove".
const char* serv_removeLock(Process* process, const char* name, int mode, unsigned unlock);

// Takes the connection's lock on `name` away at once, whatever its use
// count (an administrator's forced unlock): the record is freed and the lock
// given back in the record's own mode, granting the waiters behind. A claim
// that is still pending is left as it is: its wait ends with its grant or its
// time-out, while a withdrawn claim would leave the parked request waiting
// for ever. `name` must be the interned pointer. False when nothing was
// taken away.
bool serv_dropLock(Process* process, const char* name);

// True when the connection holds the lock and is not waiting for it. `name`
// must be the interned pointer: the lookup is by identity only.
bool serv_heldLock(Process* process, const char* name);

// Drops the lock waits that have run out, for every name of the register in
// key order (RemoveAllTimeouts).
void serv_ProcessLockTimeouts();

// The time-out walk of one resource, `name` being its lock name: the shared
// queue, then the exclusive queue, each from its head with the server clock
// read once. The walk of a queue stops at the first waiter whose deadline has
// not passed; a waiter whose deferred cache commit waits is passed over and
// stays. Every other waiter is taken out of the queue, one use of its pending
// record is dropped (serv_removeLock without unlocking) and the connection's
// lockWaitTimedOut hook answers its parked request "Lock request timed out".
// Nothing is granted afterwards; the resource keeps its holders.
void RemoveAllTimeouts(QueuedResource* resource, const char* name);

// Releases everything the connection holds, as its end requires: first its
// queued claims are withdrawn from every queue (so that nothing can grant or
// wake it later), then each held lock is released in its record's own mode,
// whatever its use count, granting the waiters behind as the rules say; the
// map is empty afterwards. Then every open file of the connection is closed
// and removed from the open-file list. Null connection: "Invalid parameter";
// otherwise the failure text of the last open handle that was not
// registered, or null.
const char* serv_abandonAllLocks(Process* process);

// Withdraws the connection's pending claims only: each is taken out of its
// queue (or, when it was granted and not yet taken up, released) and its
// record freed; locks it holds stay held. For a commit that gives up its
// wait. Null connection: "Invalid parameter".
const char* serv_withdrawPendingLocks(Process* process);

// The names of the connection's pending claims, in text order (for the log
// line of a commit that gives up its wait).
std::vector<std::string> serv_pendingLockNames(Process* process);

// The register's resource of a lock name, or null. For diagnostics and tests.
QueuedResource* serv_findLockResource(const char* name);

}  // namespace TolvadProtocol
