#pragma once
// Which cache level owns the new copy of a file, and the connections that
// wait for it.
//
// A file has one new copy P + "n" on disk, whichever levels write it. The
// first level that enters P (database/CacheLevels.h: db_cache_file) owns
// that copy until the level is committed, abandoned or dropped. While it
// does, no other connection may touch the copy: a write of P through a
// cache level by a second connection, and a policy-0 write, rename or
// delete of one of P's names on disk ("Pc", "Pn", "Pb"), wait as for a lock:
// the connection waits (LockWaitSeconds of the server clock) and its
// request, parked by the caller, runs again once the owner's level is done;
// a wait that runs out is answered "Lock request timed out". The owner's
// own connection never waits (its nested levels share the copy; a commit
// finds it gone when a level above committed it).
//
// Names are full paths (the data directory and the client path) without a
// suffix. Connections are reached through the registered ConnectionHooks.
// Single-threaded.
#include <string>

namespace TolvadProtocol {

class Process;
struct cache_list;

// The level of the connection now owns the new copy of `path`, unless a
// level owns it already.
void db_own_new_copy(Process* process, cache_list* level, const std::string& path);
// The level's files are done with (committed, abandoned or dropped): the new
// copies it owns are free, and the connections waiting for one run again.
void db_release_new_copies(const cache_list& level);

// For a write of `path` through a cache level: true when another
// connection's level owns its new copy; the connection then waits, and the
// caller parks its request. False (no wait) otherwise.
bool db_new_copy_wait(Process* process, const std::string& path);
// For a policy-0 write, rename or delete of the name on disk: a name ending
// in "c", "n" or "b" waits as db_new_copy_wait does for the file without
// that letter.
bool db_disk_copy_wait(Process* process, const std::string& name);

// Answers every wait that has run out "Lock request timed out". Run by the
// housekeeping with the lock time-outs.
void db_new_copy_timeouts();
// Forgets the connection's waits; for a connection that ends.
void db_forget_new_copy_waits(Process* process);

}  // namespace TolvadProtocol
