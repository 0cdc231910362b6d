#pragma once
// The commit of a connection's top cache level: under exclusive locks on its
// files, the version of every directory that changes rises by one
// (database/ItemVersion.h), then every new copy P + "n" of the level
// replaces its current copy P + "c" by one rename. A kill at any moment
// leaves every current copy whole, old or new.
//
// Locks: the lock name of a file is its path with the data directory taken
// off (it begins with "/"). The commit claims the names exclusively in text
// order; a name the connection already holds, in either mode, is committed
// under that hold. When a claim has to wait, the commit returns at once with
// nothing changed and the connection waiting for the lock; it is run again
// when the connection runs again, and then goes on where it stopped. The
// commit gives back only the claims it took itself, each once its file is in
// place. A commit whose wait lasts CommitWaitLimitSeconds gives up.
//
// Backups: a file opened with policy 2 keeps its old current copy as P + "b",
// made as a second name of the current copy (or a copy of it) before the
// rename, so the current copy is never taken away.
//
// Renames: errors that can clear (EBUSY, EINTR, ETXTBSY, EAGAIN) are tried
// up to 10 times with pauses of 0, 25, ... 225 milliseconds, and after the
// tenth failure the new copy is copied over the current one; a rename
// across file systems (EXDEV) goes to that copy at once; any other error
// leaves the file as its new copy at once. A file of the level whose new
// copy is not there (a level above committed it, or another connection's
// level removed it) changes nothing. Either way its lock is given back and
// the security monitor told.
#include <cstdint>

namespace TolvadProtocol {

class Process;
struct cache_list;

// Seconds a commit may wait for its locks before it gives up.
constexpr int32_t CommitWaitLimitSeconds = 600;
// Attempts at renaming one new copy before it is copied instead.
constexpr int CommitRenameAttempts = 10;

// Commits the top level; with `save` set the emptied level is popped. The
// third argument is not used. Null when the level is committed or its commit
// waits for a lock (db_cache_commit_waits tells which); else a failure text:
// a claim that could not be made (nothing changed, the commit's own claims
// given back), a wait that lasted CommitWaitLimitSeconds (logged at LogAlways
// with the connection and the names; the level and its new copies stay, the
// commit's claims are given back), or the interned text naming every file
// left as its new copy and every file that had no new copy (release it
// with Str_Delete_Ex).
const char* db_close_cache_(Process* process, unsigned save, const char* lockName);

// True while the connection's top level has a commit waiting for locks.
bool db_cache_commit_waits(Process* process);

// Gives back the claims that the commit of `level` took itself (withdrawing
// those still queued) and forgets its wait. For a level that is abandoned
// or dropped.
void db_cache_forget_commit(Process* process, cache_list& level);

// Makes every connection whose commit has waited CommitWaitLimitSeconds run
// again, so that the loop's next run of its deferred commit gives up. Run by
// the housekeeping, after the lock time-outs.
void db_cache_commit_timeouts();

// The pause before a rename attempt. Tests put a recorder in; null puts the
// real sleep back.
using CommitPause = void (*)(int milliseconds);
void setCommitPause(CommitPause pause);

// Called after each step of a commit that changes the disk ("claims held",
// "version raised", "old backup deleted", "backup linked", "backup copied",
// "renamed", "copied"), for tests that stop the process there. Null (the
// reset) calls nothing.
using CommitStepHook = void (*)(const char* step);
void setCommitStepHook(CommitStepHook hook);

}  // namespace TolvadProtocol
