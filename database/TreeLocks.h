#pragma once
// Tree locks: locks that users hold on items of the database tree (a
// module, for example) for as long as they work on them, across
// connections. They are kept in the item's tree-lock file, a token stream
// beside the item, one record per lock; the data packets "ModuleLock",
// "LockQuery" and "LockRequest" take, release and read them.
//
// File format. The file is named by the client (".../treedatalock.dt", its
// copies "c", "n", "b"), written through a cache level of its own with cache
// policy 2; its header line holds the request's three header words. One
// element per lock:
//   <Lock
//    <Username <user> > <Date <server time, "%x %X"> > <Hostname <host> >
//    <Shared <1 shared, 0 exclusive> >
//    [<Identifier <id> >] [<Info <annotation> >] [<ConnId <holder's id> >]
//   >
// "ConnId" is left out for a lock of a web-access session (held as -1). A
// file with no lock left is deleted, current and backup copy. Only the
// tree-lock request changes these files (database/ProtectedPaths.h).
//
// Stale records. Loading drops the record of a connection that is not live
// in this run (database/TreeLockHooks.h: ids of an earlier run never name a
// connection), and the shared session lock of a web session its web-access
// server no longer lists (database/QebSessionsRegistry.h).
//
// Releasing. A release names its records by user and identifier. It drops
// the requester's own records; a web session's record when the request is a
// session lock or the requester registers web sessions; any record for the
// interoperation client (unlogged). A matching record of another live
// connection goes only when the requester's connection has that record's
// user: it is logged ("Removing lock by %s from machine %s when lock was
// created by a different connection") and counted in "/v6data/lockcount.dt"
// (keyword "Number"); otherwise the line is logged with "Refused " in front
// and counted, nothing is written, and the release fails "Lock was created
// by a different connection". A user name in a request alone never releases
// another's lock.
//
// Waiting lock requests learn of each change only after the file was
// written or deleted (database/LockRequests.h).
//
// Bounds: a tree-lock file is read up to TreeLockFileMaxBytes ("read failed"
// beyond); an item holds at most MaxTreeLocks locks ("Too many locks on item
// %s" for one more).
//
// Callers serialise operations on one item by an exclusive lock on a lock
// name of their own. Failure texts are interned or catalogue texts (release
// with Str_Delete_Ex); null means success. Single-threaded.
#include <cstdint>
#include <memory>

namespace TolvadProtocol {

class Process;

constexpr int64_t TreeLockFileMaxBytes = 1024 * 1024;
constexpr int MaxTreeLocks = 1000;

// One lock record; the texts are interned (identifier and info may be null).
struct treelock {
    char* user = nullptr;
    char* date = nullptr;
    char* host = nullptr;
    char* identifier = nullptr;
    char* info = nullptr;
    int32_t shared = 0;
    treelock* next = nullptr;
    int32_t connId = -1;
};

// Releases one record and its texts; db_destroy_locks a whole list (null).
void delete_treelock(treelock* lock);
const char* db_destroy_locks(treelock* locks);
struct TreeLockListDeleter {
    void operator()(treelock* locks) const { db_destroy_locks(locks); }
};
using TreeLockList = std::unique_ptr<treelock, TreeLockListDeleter>;

// The kind of a tree item: 0 "Formal", 1 "Descriptive", 2 "Link", 3
// "Folder", 4 "Project".
struct treetype {
    int32_t type = 0;
};
// Maps a kind name to its number; false for a blank text, a null target or
// any other name.
bool db_get_treetype(const char* text, treetype* out);

// Reads the records of the tree-lock file `path` (without suffix), dropping
// stale ones, into *out (file order). With `remove` set, also drops the
// records whose user is `user` and whose identifier is `identifier` (both
// absent count as equal) and stores the connection id of the last one in
// *removedConnId; no holder rule applies here (db_fgen_tree_lock has it).
// `host` and the header words are not used.
const char* db_load_locks(const char* path, const char* user, const char* host, const char* word1,
                          const char* word2, const char* word3, const char* identifier, unsigned remove,
                          treelock** out, int* removedConnId);

// Reads one "Lock" element of the current token stream. The texts are new
// interned references (identifier and info null when absent); connId is -1
// without "ConnId".
const char* db_read_lock_info(char*& user, char*& date, char*& host, unsigned& shared, char*& identifier,
                              char*& info, int& connId);

// Takes (release 0) or releases a tree lock on the item whose tree-lock file
// is `path`. The low two bits of `mode`: 2 shared, 0 exclusive, 1 and 3
// exclusive without failing on shared holders. When taking:
// - an exclusive holder: the result is its date, *holderUser and *holderHost
//   its user and host (new references);
// - shared holders and an exclusive request of mode 0: *holderUser is
//   "<n>,<user>,<host>..." and the result "Item %s locked (shared) by %d
//   user(s)" with word2 and n;
// - a shared request with an annotation that locks an object another shared
//   record locks: with `sessionLock` the first record's date, user and host
//   as for a holder; else "Duplicate lock annotation" (the requester's own
//   record) or "Lock is held by another session".
// Otherwise the new record goes in front; a shared one gets the identifier
// "<user>-<host>-<date>" (with "." appended while another record has it), an
// exclusive one the caller's identifier when `kind` is not 0. When taking,
// *identifier is set to a new reference to the record's identifier, or null
// (the text it pointed to stays the caller's). With `lockName`, runs under
// an exclusive lock on that name, which must be free ("Lock request timed
// out" otherwise: this call never waits).
const char* db_fgen_tree_lock(const char* lockName, const char* path, const char* user, const char* host,
                              const char* info, const char* word1, const char* word2, const char* word3,
                              char** identifier, char** holderUser, char** holderHost, int kind, int mode,
                              unsigned release, Process* proc, unsigned sessionLock);

// Whether a tree lock matches: for each record in file order, when
// `identifier` is given and the record has one they must be equal;
// otherwise a record with info matches when `info` is given and equal, and a
// record without info when it is the requester's.
const char* db_fgen_lock_exists(const char* path, const char* identifier, const char* info, Process* proc,
                                bool& exists);

}  // namespace TolvadProtocol
