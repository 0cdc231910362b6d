/*
 * Keeps the connections in a doubly linked list and offers lookup, listing and release over it.
 * The lookups walk from the head, and connectionOfThisRun first checks the id against the seed and
 * the counter. Stopping a connection takes two steps: serv_shutdownProcess just marks it, while
 * KillProcess frees what it holds and, unless a child is still running, unlinks and deletes it.
 * The list and counters are process-wide and no lock is taken here around their use.
 */
#include "server/ProcessTable.h"

#include <ctime>

#include "database/CacheLevels.h"
#include "database/LockList.h"
#include "general/Buffer.h"
#include "general/InternedStrings.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "security/ServerSecurityManager.h"
#include "server/ChildProcesses.h"

namespace TolvadProtocol {

ProcessList procs;
int runnable_procs = 0;
lockableInt lConnId;
int32_t connIdSeed = 0;

namespace {

Debug::Logger& log() { return Debug::Logger::getLogger(); }

bool isListed(const Process* process) {
    // A sole member has two null links, just like an unlisted connection, so the head must be
    // compared too.
    return process->previous != nullptr || process->next != nullptr || procs.head == process;
}

}  // namespace

// The connection must not be in the list already: its links are overwritten, which would cut off
// its neighbours. moveToTail unlinks first for that reason.
void ProcessList::append(Process* process) {
    process->next = nullptr;
    process->previous = tail;
    if (tail != nullptr) {
        tail->next = process;
    } else {
        head = process;
    }
    tail = process;
}

// Each side is repaired on its own. With A and B listed, unlinking A makes B the head and clears
// B's previous link, while the tail stays B. For an unlisted connection with null links, head and
// tail do not change.
void ProcessList::unlink(Process* process) {
    if (process->previous != nullptr) {
        process->previous->next = process->next;
    } else if (head == process) {
        head = process->next;
    }
    if (process->next != nullptr) {
        process->next->previous = process->previous;
    } else if (tail == process) {
        tail = process->previous;
    }
    process->next = nullptr;
    process->previous = nullptr;
}

void ProcessList::moveToTail(Process* process) {
    if (tail == process) {
        return;
    }
    unlink(process);
    append(process);
}

int ProcessList::size() const {
    int count = 0;
    for (const Process* p = head; p != nullptr; p = p->next) {
        ++count;
    }
    return count;
}

void initializeConnId() {
    lConnId.value = static_cast<int32_t>(std::time(nullptr));
    // The seed must be taken before the first id is handed out, or connectionOfThisRun would
    // reject ids of this run.
    connIdSeed = lConnId.value;
}

Process* connectionOfThisRun(int32_t connId) {
    // With seed 1000 and counter 1003, ids 1001 to 1003 pass, while 1000 and 1004 are refused
    // without a search.
    if (connId <= connIdSeed || connId > lConnId.value) return nullptr;
    return db_proc_from_procid(connId);
}

// The id -1 is not unique: a reconnect leaves it on the connection that gave up its stream, so
// mayTakeOver refuses a candidate found under it.
Process* db_proc_from_procid(int connId) {
    for (Process* p = procs.head; p != nullptr; p = p->next) {
        if (p->connId == connId) {
            return p;
        }
    }
    return nullptr;
}

void serv_shutdownProcess(int connId) {
    Process* process = db_proc_from_procid(connId);
    if (process == nullptr) {
        return;
    }
    if (process->state == PROC_WAIT_CHILD) {
        // The state must stay PROC_WAIT_CHILD here, because KillProcess relies on it to keep the
        // connection in memory while the child runs.
        process->pendingData.childState = ChildStopped;
    } else {
        process->state = PROC_HALTED;
    }
}

void serv_Users(int* count, std::vector<std::string>* lines) {
    int counted = 0;
    if (lines != nullptr) {
        lines->clear();
        log().write(Debug::Logger::LogProcs, "Dumping procs\n");
    }
    int number = 0;
    for (const Process* p = procs.head; p != nullptr; p = p->next) {
        if (lines != nullptr) {
            log().writeLn(Debug::Logger::LogProcs, "%2d: %s", ++number, p->getLogDescription().c_str());
        }
        // Skipped connections still appear in the log with a number. Of three connections, one
        // with outSeq 0, the log shows 1 to 3 but the count is 2.
        if (p->outSeq <= 0) {
            continue;
        }
        ++counted;
        if (lines != nullptr) {
            std::string line;
            // User and host are the client's own texts: escaped, so that a
            // listing line is one line.
            StringSprl(line, "%d%c%s@%s", p->connId, p->adminState == 1 ? '*' : ':',
                       p->user != nullptr ? logEscape(p->user).c_str() : "Unknown",
                       p->host != nullptr ? logEscape(p->host).c_str() : "Unknown");
            // The cut comes after escaping, so it limits the finished line and may fall inside an
            // escape.
            if (line.size() > UserLineMaxLength) {
                line.resize(UserLineMaxLength);
            }
            lines->push_back(std::move(line));
        }
    }
    if (lines != nullptr) {
        log().write(Debug::Logger::LogProcs, "Dumped procs\n");
    }
    if (count != nullptr) {
        *count = counted;
    }
}

void serv_LockedFiles(int* count, std::vector<std::string>* lines) {
    int counted = 0;
    if (lines != nullptr) {
        lines->clear();
    }
    for (const Process* p = procs.head; p != nullptr; p = p->next) {
        for (const auto& entry : p->heldLocks) {
            const HeldLock* lock = entry.second;
            // Counted before the null check, so an entry without a lock adds to the count but
            // gives no line.
            ++counted;
            if (lines != nullptr && lock != nullptr) {
                std::string line;
                // Lock names come from clients: escaped, so that a line is one line.
                StringSprl(line, "%d:%s:%d:%d:%s", p->connId, lock->name != nullptr ? logEscape(lock->name).c_str() : "", lock->mode,
                           lock->useCount, lock->pending ? "pending" : "acquired");
                lines->push_back(std::move(line));
            }
        }
    }
    if (count != nullptr) {
        *count = counted;
    }
}

const char* serv_forceUnlockFile(int connId, char* name) {
    Process* process = db_proc_from_procid(connId);
    if (process == nullptr || name == nullptr) {
        // An unknown id gives the same null as a completed call, so the result does not tell
        // whether a lock was taken away.
        return nullptr;
    }
    // The whole lock, not one use: a lock taken twice (a lock request and an
    // open of the same name, say) would otherwise stay held.
    serv_dropLock(process, name);
    return nullptr;
}

void KillProcess(Process* process) {
    if (process == nullptr) {
        return;
    }
    // Locks, log line and monitor notice come first, while the stream, user and host are still in
    // place.
    serv_abandonAllLocks(process);
    log().writeLn(Debug::Logger::LogProcs, "Process exiting %s", process->getLogDescription().c_str());
    ServerSecurity::ServerSecurityManager::getInstance().notifyKillProcess(process);
    process->dropStream();
    db_clear_cache_(process);
    process->releaseIdentityAndPackets();
    // Before the reply cache goes: dropping a stream's last reply must not
    // close the stream's file a second time.
    process->releasePendingData();
    process->dropReplyCache();
    // Deleting now would leave the child's completion with a dangling connection. The steps above
    // therefore have to tolerate a second run, as they are repeated when the connection is
    // released for good.
    if (process->state == PROC_WAIT_CHILD) {
        // Halted and released again when its child has ended.
        return;
    }
    if (isListed(process)) {
        procs.unlink(process);
    }
    // Has to precede the delete, since it is given the pointer.
    forgetChildConnection(process);
    delete process;
}

void serv_killAllProcesses() {
    // The head is read afresh each round, because KillProcess deletes the connection and a saved
    // next pointer is not needed.
    while (procs.head != nullptr) {
        Process* process = procs.head;
        if (process->state == PROC_WAIT_CHILD) {
            // Without this, KillProcess would return early and leave the connection at the head,
            // and the loop would never end.
            process->state = PROC_HALTED;
        }
        KillProcess(process);
    }
}

}  // namespace TolvadProtocol
