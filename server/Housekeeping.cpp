/*
 * Does the server's periodic upkeep over the global connection list. One entry point runs the
 * timeouts of locks, new copies, cache commits, reconnects and child processes, then looks for
 * idle connections and sends outstanding notifications. An idle connection waiting for input is
 * probed with a keep-alive packet, and a failed probe moves it to the reconnect wait, whose
 * deadline a later pass enforces. Connections are ended here only by setting their state to
 * halted; they are not unlinked or freed in this code.
 */
#include "server/Housekeeping.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "database/CacheCommit.h"
#include "database/LockList.h"
#include "database/LockRequests.h"
#include "database/NewCopyOwners.h"
#include "database/Packet.h"
#include "general/IPC.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "security/DataChangeNotifications.h"
#include "server/ChildProcesses.h"
#include "server/ConnectionTimeout.h"
#include "server/ProcessTable.h"
#include "server/Sequencing.h"
#include "server/ServerDefaults.h"

namespace TolvadProtocol {

namespace {

constexpr unsigned TraceLevel = 20;

Debug::Logger& log() { return Debug::Logger::getLogger(); }

// The keep-alive: an unsolicited "A"/"M" without arguments, made once.
dbp_packet* keepAlivePacket() {
    // Built on the first call and shared by all connections afterwards, so callers must not
    // destroy it; the static pointer keeps ownership.
    static const PacketPtr packet(dbp_returnPacket('A', 'M', '0', '0', 0, 0, 0));
    return packet.get();
}

void haltExpiredReconnects(int32_t now) {
    for (Process* connection = procs.head; connection != nullptr; connection = connection->next) {
        // The deadline second itself still counts as in time: with a deadline of 100, the
        // connection survives a pass at 100 and is halted at 101.
        if (connection->state != PROC_WAIT_RECONNECT || connection->reconnectDeadline >= now) continue;
        log().writeLn(Debug::Logger::LogProcs, "process %d exiting, connection timed out %s", connection->connId,
                      connection->getLogDescription().c_str());
        connection->state = PROC_HALTED;
    }
}

// Sends only if the socket can take data right now, so one stuck client does not hold up the pass
// over the others. Both a poll error and a failed send put the connection into the reconnect wait.
void sendKeepAlive(Process* connection) {
    pollfd entry{ipcGetSocket(connection->stream, nullptr), POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready == -1 && errno == EINTR);
    if (ready == -1) {
        connection->setReconnectState("select returned SOCKET_ERROR", getConnectionTimeout());
        return;
    }
    // Not writable at the moment is no failure: the state stays as it is, and a later pass tries
    // again if the connection is still idle.
    if (ready == 0 || (entry.revents & POLLOUT) == 0) return;
    if (const char* failure = db_server_sendPacket(keepAlivePacket(), connection, false)) {
        const std::string reason = std::string("db_server_sendPacket returned \"") + failure + "\"";
        connection->setReconnectState(reason.c_str(), getConnectionTimeout());
    }
}

void cleanUpIdle(Process* connection) {
    if (connection->state == PROC_WAIT_INPUT) {
        if (connection->connId != -1) {
            sendKeepAlive(connection);
            return;
        }
        const char* peer = connection->stream->peerName.get();
        if (peer == nullptr || std::strcmp(peer, "127.0.0.1") != 0) {
            log().writeLn(Debug::Logger::LogAlways, "Halting a lethargic non-localhost connectionless process %s",
                          connection->getLogDescription().c_str());
            connection->state = PROC_HALTED;
        } else {
            log().writeLn(Debug::Logger::LogAlways, "Ignoring LOCALHOST lethargic connectionless process %s",
                          connection->getLogDescription().c_str());
        }
        return;
    }
    if (connection->state == PROC_SHUTDOWN) {
        log().writeLn(Debug::Logger::LogAlways, "Process timed out whilst in SHUTDOWN state %s",
                      connection->getLogDescription().c_str());
        connection->state = PROC_HALTED;
    }
    // Also reached after the shutdown branch, so a connection just halted there gets this trace
    // line too. Other states are only traced, not changed.
    log().writeLn(TraceLevel, "Inactive non-WAIT_INPUT proc %s", connection->getLogDescription().c_str());
}

void dumpConnections() {
    // Needs a masked level of 20 or more, the same threshold as TraceLevel, although the lines
    // themselves are written at LogProcs. Returning early also saves the walk over the list.
    if ((log().getLevel() & Debug::Logger::LogMask) <= 19) return;
    log().write(Debug::Logger::LogProcs, "Dumping procs\n");
    int number = 1;
    for (Process* connection = procs.head; connection != nullptr; connection = connection->next) {
        log().write(Debug::Logger::LogProcs, "%2d: %s", number++, connection->getLogDescription().c_str());
    }
    log().write(Debug::Logger::LogProcs, "Dumped procs\n");
}

}  // namespace

void doProcessCleanup() {
    log().writeLn(TraceLevel, "Starting process cleanup");
    // Activity must be older than the limit, not equal to it: if the interval were 60 at time
    // 1000, the limit would be 940, so 939 is idle and 940 is not.
    const int32_t idleLimit = ServerTime::timestamp() - inactiveClientPollInterval;
    for (Process* connection = procs.head; connection != nullptr;) {
        // Taken before the connection is handled, so the walk does not depend on its link
        // afterwards.
        Process* next = connection->next;
        if (connection->stream == nullptr) {
            log().writeLn(TraceLevel, "Process without stream %s", connection->getLogDescription().c_str());
        } else if (connection->stream->lastActivity < idleLimit) {
            cleanUpIdle(connection);
        }
        connection = next;
    }
    log().writeLn(TraceLevel, "Done process cleanup");
}

// Reconnect deadlines are checked before the idle pass, so a connection that a failed keep-alive
// puts into the reconnect wait is not judged until the next call. The dump comes last and shows
// the states this pass has left.
void service_periodic_timeout() {
    serv_ProcessLockTimeouts();
    db_new_copy_timeouts();
    db_cache_commit_timeouts();
    haltExpiredReconnects(ServerTime::timestamp());
    serverStopOverdueChildren();
    doProcessCleanup();
    LockIndex::sendAllLockAvailableMessages();
    if (DataChangeNotifications::checkDcnProducerBeforeSend() == DataChangeNotifications::DcnEnabled) {
        std::string error;
        DataChangeNotifications::sendFailedDcnMessages(error);
    }
    dumpConnections();
}

}  // namespace TolvadProtocol
