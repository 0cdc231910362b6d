#pragma once
// The process table: every client connection of the server in one
// process-wide list, the lookups and listings over it, the connection ids,
// and the release of a connection (KillProcess).
#include <cstdint>
#include <string>
#include <vector>

#include "database/IdCounter.h"
#include "server/Process.h"

namespace TolvadProtocol {

// The list of connections, in the order the loop serves them. It does not
// own its members: KillProcess destroys a connection it unlinks.
struct ProcessList {
    Process* head = nullptr;
    Process* tail = nullptr;

    void append(Process* process);
    void unlink(Process* process);
    void moveToTail(Process* process);
    int size() const;
};

extern ProcessList procs;
// Connections with work in the current turn of the loop.
extern int runnable_procs;
// The connection-id counter.
extern lockableInt lConnId;

// The value the connection-id counter was seeded with: this run's ids are
// above it, up to lConnId's value.
extern int32_t connIdSeed;

// Seeds the connection-id counter with the current time (seconds since the
// epoch) and keeps the seed; getNextId(&lConnId, &id) then hands out ids.
void initializeConnId();

// The connection with that id, when the id was handed out in this run
// (above connIdSeed, at most lConnId's value); else null.
Process* connectionOfThisRun(int32_t connId);

// The first connection in list order with that id, or null.
Process* db_proc_from_procid(int connId);

// The first connection with that id is halted; one waiting for a child only
// gets its child state set to ChildStopped, so that it is halted when the
// child ends.
void serv_shutdownProcess(int connId);

// Counts the connections that have been answered at least once (outSeq above
// 0). With `lines`, also logs the table and fills one line per counted
// connection: "<connId>*<user>@<host>" for an authorised administrator, else
// with ":"; user or host "Unknown" when missing, control bytes in them
// escaped as in the log (general/LogEscape.h); a longer line is cut at
// UserLineMaxLength characters.
constexpr std::size_t UserLineMaxLength = 140;
void serv_Users(int* count, std::vector<std::string>* lines);

// Counts every held lock of every connection; with `lines`, one line per
// lock: "<connId>:<name>:<mode>:<use count>:pending|acquired", control bytes
// in the name escaped as in the log.
void serv_LockedFiles(int* count, std::vector<std::string>* lines);

// In the first connection with that id, finds the held lock by the identity
// of the interned name and takes the lock away whatever its use count; a
// claim still pending stays (serv_dropLock). Null in every case.
const char* serv_forceUnlockFile(int connId, char* name);

// Releases a connection: its locks and open files, its security state, its
// stream, its cache levels, its user and host, its parked request and child
// reply, its reply cache and its pending data. A connection waiting for a
// child stays listed with nothing but its id, state and child state, until
// the child's completion halts it; otherwise it is unlinked and destroyed.
// Safe to call again on a connection that stayed listed.
void KillProcess(Process* process);

// Releases every connection of the table (at stop, and in tests), whatever
// its state.
void serv_killAllProcesses();

}  // namespace TolvadProtocol
