#include "server/MainLoop.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstring>
#include <string>
#include <thread>

#include "database/Packet.h"
#include "database/PacketWire.h"
#include "database/TokenStream.h"
#include "general/IPC.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
#include "general/TolvaException.h"
#include "security/DataChangeNotifications.h"
#include "security/ServerSecurityManager.h"
#include "server/ChildProcesses.h"
#include "server/ConnectionTimeout.h"
#include "server/DeferredOperations.h"
#include "server/Housekeeping.h"
#include "server/PacketDispatch.h"
#include "server/ProcessTable.h"
#include "server/Reconnect.h"
#include "server/Sequencing.h"
#include "server/ServerDefaults.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

int shutdownserver = 0;
int got_io = 0;

namespace {

constexpr unsigned ConnectionEvents = 3;
// The longest poll while a handshake waits for its peer.
constexpr int HandshakeStepMs = 100;

Debug::Logger& log() { return Debug::Logger::getLogger(); }

int socketOf(const Process* connection) {
    return connection->stream != nullptr ? ipcGetSocket(connection->stream, nullptr) : -1;
}

bool streamsContinuously(const Process* connection) {
    return connection->pendingKind == PendingFileStream && connection->streamContinuous;
}

// Whether the request just run stays parked, to run again when the
// connection runs: it waits for a child or a lock, streams a file block by
// block, or waits for the security service.
bool parksRequest(const Process* connection) {
    return connection->state == PROC_WAIT_CHILD || connection->state == PROC_WAIT_LOCK ||
           streamsContinuously(connection) ||
           (connection->state == PROC_WAIT_OUTPUT && connection->pendingKind == PendingAccessCheck);
}

// A request waits for the security service and nothing of the connection's
// waits to be sent: the socket is not polled (it is writable all along).
bool parkedForMonitor(const Process* connection) {
    return connection->state == PROC_WAIT_OUTPUT && connection->pendingKind == PendingAccessCheck &&
           ipcPendingOutput(connection->stream) == 0;
}

// The state after a packet was served. A running connection waits until
// its socket can take more (a writing stream waits for its next block at
// once, unless its reply is still kept, waiting for the socket); waits for a lock, a child or a reconnect, a halt and a shut-down
// sending side stay as they are.
void settleState(Process* connection) {
    switch (connection->state) {
    case PROC_RUNNING:
        connection->state = connection->pendingKind == PendingFileStream && !connection->streamContinuous &&
                                    !serverOutputPending(connection)
                                ? PROC_WAIT_INPUT
                                : PROC_WAIT_OUTPUT;
        break;
    case PROC_INITIALIZING:
    case PROC_WAIT_INPUT:
        connection->state = PROC_WAIT_OUTPUT;
        break;
    default:
        break;
    }
}

// Kept output that has not moved for the reconnect time-out: the peer does
// not read.
bool outputStalled(Process* connection) {
    if (ipcPendingOutput(connection->stream) == 0) return false;
    const int64_t still = int64_t{ServerTime::timestamp()} - connection->stream->lastOutputProgress;
    return still >= getConnectionTimeout();
}

void logAcceptFailure(IPC* listener, const char* failure) {
    const char* peer = listener->peerName.get();
    log().writeLn(Debug::Logger::LogAlways, "%s: %s; %s; %s", "received invalid socket", failure,
                  peer != nullptr ? peer : "", listener->getTextualDescription().c_str());
}

// Serves the request. An exception it throws ends here: it is logged with
// the connection's description, the token streams the request opened are
// closed (its DatabaseCache scopes abandoned as the exception left them), and
// the result is false.
bool serveRequest(dbp_packet* packet, Process* connection, const char*& failure) {
    const std::size_t streams = token_depth();
    try {
        failure = serverProcessPacket(packet, connection);
        return true;
    } catch (...) {
        const std::string text = exceptionText(std::current_exception());
        log().writeLn(Debug::Logger::LogAlways, "Request %c%c ended by an exception: %s; %s", packet->packetClass,
                      packet->packetType, text.c_str(), connection->getLogDescription().c_str());
        token_close_to(streams);
        failure = nullptr;
        return false;
    }
}

bool stillReadable(IPC* listener) {
    pollfd entry{listener->sd(), PollSet::Readable, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & PollSet::Readable) != 0;
}

}  // namespace

int mainProcessLoop(IPC* listener) {
    ProcessLoop loop(listener);
    return loop.run();
}

ProcessLoop::ProcessLoop(IPC* listener, const LoopTimings& timings) : listener(listener), timings(timings) {}

void ProcessLoop::start() {
    nextHousekeeping = ServerTime::timestamp() + timings.housekeepingInterval;
    DataChangeNotifications::initDcnData();
    serv_killAllProcesses();
    readers.clear();
}

int ProcessLoop::run() {
    start();
    while (shutdownserver == 0) {
        if (!turn()) return 1;
    }
    return 0;
}

bool ProcessLoop::turn() {
    ServerSecurity::ServerSecurityManager& monitor = ServerSecurity::ServerSecurityManager::getInstance();
    monitorOn = monitor.isServerSecurityEnabled();
    wakeParkedChecks = !monitorOn || monitor.handleMessages();
    if (!listener->descriptorsValid()) {
        log().write(Debug::Logger::LogMinimal, "TOLVAD server IPC has invalid socket\n");
    }
    buildPollSet();
    pollOrCollectChildren();
    servedOnEvents.clear();
    if (runnable_procs <= 0) return true;
    if (got_io) {
        if (polls.listenerEvents() & PollSet::Failed) {
            shutdownserver = 1;
            return false;
        }
        if (!handleEvents()) return true;
    }
    outputPass();
    servingPasses();
    return true;
}

void ProcessLoop::buildPollSet() {
    polls.reset(listener->sd(), acceptPaused() ? 0 : PollSet::Readable);
    runnable_procs = 0;
    int runnable = 0;
    handshaking = 0;
    parkedWaitMs = -1;
    for (Process* connection = procs.head; connection != nullptr;) {
        Process* next = connection->next;
        if (connection->state == PROC_INITIALIZING) advanceHandshake(connection);
        switch (connection->state) {
        case PROC_INITIALIZING:
            // Its TLS handshake waits for the peer's next bytes.
            polls.add(socketOf(connection), PollSet::Readable, false);
            ++handshaking;
            break;
        case PROC_WAIT_INPUT:
        case PROC_SHUTDOWN:
        case PROC_WAIT_OUTPUT: {
            const int descriptor = socketOf(connection);
            if (descriptor < 0) {
                log().writeLn(Debug::Logger::LogAlways, "Attempt to select on unconnected proc %s",
                              connection->getLogDescription().c_str());
                connection->setReconnectState("Attempt to select on unconnected process.", getConnectionTimeout());
                break;
            }
            if (connection->state == PROC_WAIT_OUTPUT && outputStalled(connection)) {
                log().writeLn(Debug::Logger::LogAlways, "Output made no progress for %d seconds: %s",
                              getConnectionTimeout(), connection->getLogDescription().c_str());
                if (connection->connId == -1) {
                    connection->state = PROC_HALTED;
                    release(connection);
                } else {
                    connection->setReconnectState("Output made no progress", getConnectionTimeout());
                }
                break;
            }
            if (parkedForMonitor(connection)) {
                if (wakeParkedCheck(connection)) ++runnable;
                break;
            }
            // Bytes held in the endpoint (following packets, decrypted TLS
            // records) are input the poll does not see: without this, the
            // rest of a segment or record that carried more than one packet
            // would wait for the peer's next bytes.
            const bool inputHeld =
                connection->state == PROC_WAIT_INPUT && ipcHasBufferedInput(connection->stream) != 0;
            polls.add(descriptor, connection->state == PROC_WAIT_OUTPUT ? PollSet::Writable : PollSet::Readable,
                      inputHeld);
            break;
        }
        case PROC_HALTED:
            release(connection);
            break;
        case PROC_RUNNING:
            ++runnable;
            break;
        default:
            break;
        }
        connection = next;
    }
    if (monitorOn) {
        const int wake = ServerSecurity::ServerSecurityManager::getInstance().getMessageProcessor().wakeDescriptor();
        if (wake >= 0) polls.add(wake, PollSet::Readable);
    }
    readers.sweep(procs);
    runnable_procs = runnable;
}

bool ProcessLoop::wakeParkedCheck(Process* connection) {
    const int64_t deadline = ServerSecurity::ServerSecurityManager::getInstance().parkedDeadline(connection);
    const int64_t now = ServerTime::timestamp();
    // A request the monitor does not know as parked has no deadline to wait
    // for: it runs again, as it would after an answer.
    if (wakeParkedChecks || deadline == 0 || now >= deadline) {
        connection->state = PROC_RUNNING;
        return true;
    }
    const int64_t waitMs = std::min<int64_t>((deadline - now) * 1000, timings.idleWaitMs);
    parkedWaitMs = parkedWaitMs < 0 ? static_cast<int>(waitMs) : std::min(parkedWaitMs, static_cast<int>(waitMs));
    return false;
}

void ProcessLoop::advanceHandshake(Process* connection) {
    IPC* stream = connection->stream;
    if (stream != nullptr && stream->handshakePending()) {
        if (const char* failure = stream->advanceHandshake()) {
            log().writeLn(Debug::Logger::LogAlways, "%s: %s; %s", "received invalid socket", failure,
                          connection->getLogDescription().c_str());
            Str_Delete_Ex(nullptr, failure);
            connection->state = PROC_HALTED;
            return;
        }
        if (stream->handshakePending()) return;
    }
    connection->state = PROC_WAIT_INPUT;
}

void ProcessLoop::pollOrCollectChildren() {
    const int runnable = runnable_procs;
    errno = 0;
    runnable_procs = 0;
    got_io = 0;
    int ready = 0;
    if (childrenExited() == 0) {
        bool housekept = false;
        if (ServerTime::timestamp() >= nextHousekeeping) {
            service_periodic_timeout();
            nextHousekeeping += timings.housekeepingInterval;
            housekept = true;
        }
        // The housekeeping may have moved connections the poll set does not
        // watch yet (a lock wait answered now waits for output): the poll
        // does not sleep, so that the next turn's set takes them in.
        ready = polls.poll(pollTimeoutMs(runnable > 0 || housekept));
        if (ready < 0) {
            if (errno != EINTR) handlePollFailure();
            ready = 0;
        }
        got_io = ready > 0;
    }
    runnable_procs = ready + runnable;
    // One ended child per call; children ending meanwhile wait for the next turn.
    for (int ended = childrenExited(); ended > 0 && childrenExited() > 0; --ended) server_child_cleanup();
}

void ProcessLoop::handlePollFailure() {
    log().writeLn(Debug::Logger::LogAlways, "%s: %s", "server select failed:", std::strerror(errno));
    for (Process* connection = procs.head; connection != nullptr; connection = connection->next) {
        if (connection->descriptorsValid()) continue;
        ipcDeleteAndNull(&connection->stream);
        if (connection->connId == -1) {
            connection->state = PROC_HALTED;
        } else {
            connection->setReconnectState("invalid IPC descriptor(s)", getConnectionTimeout());
        }
    }
}

int ProcessLoop::pollTimeoutMs(bool runnable) const {
    if (runnable) return 0;
    int timeout = timings.idleWaitMs;
    // A silent handshake is stepped again soon, so that its deadline ends it.
    if (handshaking > 0) timeout = std::min(timeout, HandshakeStepMs);
    if (parkedWaitMs >= 0) timeout = std::min(timeout, parkedWaitMs);
    if (acceptPaused()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(acceptResumes - Clock::now());
        timeout = std::min<int>(timeout, static_cast<int>(left.count()) + 1);
    }
    return timeout;
}

bool ProcessLoop::acceptPaused() const { return Clock::now() < acceptResumes; }

short ProcessLoop::eventsOf(const Process* connection) const {
    const int descriptor = socketOf(connection);
    return descriptor < 0 ? 0 : polls.eventsOf(descriptor);
}

bool ProcessLoop::handleEvents() {
    if (!failConnectionsOnException()) return false;
    if ((polls.listenerEvents() & PollSet::Readable) == 0) return true;
    acceptConnections();
    return --runnable_procs > 0;
}

bool ProcessLoop::failConnectionsOnException() {
    for (Process* connection = procs.head; connection != nullptr; connection = connection->next) {
        const int32_t state = connection->state;
        if (state != PROC_WAIT_INPUT && state != PROC_WAIT_OUTPUT && state != PROC_SHUTDOWN) continue;
        if ((eventsOf(connection) & PollSet::Failed) == 0) continue;
        log().writeLn(Debug::Logger::LogAlways, "process %d exiting on exception", connection->connId);
        connection->setReconnectState("socket exception", getConnectionTimeout());
        if (--runnable_procs <= 0) return false;
    }
    return true;
}

void ProcessLoop::acceptConnections() {
    // The poll showed one connection pending; each further one is taken only
    // while the listening socket still shows one, so no accept blocks.
    for (int accepted = 0; accepted < timings.acceptsPerTurn; ++accepted) {
        if (accepted > 0 && !stillReadable(listener)) return;
        if (!acceptConnection()) return;
    }
}

bool ProcessLoop::acceptConnection() {
    log().write(ConnectionEvents, "Attempting to accept new connection\n");
    // The TLS handshake runs later, in steps that never wait for the peer.
    if (const char* failure = listener->accept(false)) {
        logAcceptFailure(listener, failure);
        Str_Delete_Ex(nullptr, failure);
        // The connection is still waiting (the process is out of descriptors,
        // or the system of memory): try again later instead of spinning.
        if (stillReadable(listener)) {
            acceptResumes = Clock::now() + std::chrono::milliseconds(timings.acceptBackoffMs);
            log().writeLn(Debug::Logger::LogAlways, "Accepting paused for %d ms", timings.acceptBackoffMs);
        }
        return false;
    }
    IPC* stream = ipcGetServerClient(listener);
    if (stream == nullptr) return false;
    // The one thread never waits for a client to read.
    ipcQueueSends(stream);
    auto connection = std::make_unique<Process>(stream);
    log().writeLn(Debug::Logger::LogProcs, "Successfully accepted %s", connection->getLogDescription().c_str());
    procs.append(connection.release());
    return true;
}

void ProcessLoop::outputPass() {
    Process* last = procs.tail;
    for (Process* connection = procs.head; connection != nullptr && runnable_procs > 0;) {
        Process* next = connection->next;
        const bool wasLast = connection == last;
        if (connection->state == PROC_WAIT_OUTPUT && (eventsOf(connection) & PollSet::Writable)) {
            servedOnEvents.insert(connection);
            if (!drainOutput(connection)) {
                // Still kept (or the connection failed): nothing else for it.
                --runnable_procs;
            } else if (connection->resending || connection->state != PROC_WAIT_OUTPUT) {
                // The resend went on (or ended and left the connection in the
                // state the take-over gave it).
                if (connection->state == PROC_RUNNING) ++runnable_procs;
                procs.moveToTail(connection);
                --runnable_procs;
            } else if (streamsContinuously(connection) || connection->pendingKind == PendingAccessCheck) {
                connection->state = PROC_RUNNING;
                ++runnable_procs;
                procs.moveToTail(connection);
                --runnable_procs;
            } else {
                connection->state = PROC_WAIT_INPUT;
                procs.moveToTail(connection);
                --runnable_procs;
            }
        }
        if (wasLast) break;
        connection = next;
    }
}

bool ProcessLoop::drainOutput(Process* connection) {
    if (const char* failure = ipcFlushOutput(connection->stream)) {
        log().writeLn(Debug::Logger::LogProcs, "Sending kept output failed: %s; %s", failure,
                      connection->getLogDescription().c_str());
        if (connection->connId == -1) {
            connection->state = PROC_HALTED;
        } else {
            connection->setReconnectState("Send of kept output failed", getConnectionTimeout());
        }
        return false;
    }
    if (ipcPendingOutput(connection->stream) > 0) return false;
    serverResendNextReplies(connection);
    return connection->state != PROC_WAIT_RECONNECT;
}

void ProcessLoop::servingPasses() {
    while (runnable_procs > 0) {
        bool served = false;
        Process* last = procs.tail;
        for (Process* connection = procs.head; connection != nullptr && runnable_procs > 0;) {
            Process* next = connection->next;
            const bool wasLast = connection == last;
            if (serve(connection)) {
                served = true;
                --runnable_procs;
            }
            if (wasLast) break;
            connection = next;
        }
        if (!served) return;
    }
}

bool ProcessLoop::serve(Process* connection) {
    if (got_io && servedOnEvents.count(connection) == 0) {
        const bool readable = (eventsOf(connection) & PollSet::Readable) != 0;
        if (readable && connection->state == PROC_SHUTDOWN) {
            connection->state = PROC_HALTED;
            release(connection);
            return true;
        }
        if (readable && connection->state == PROC_WAIT_INPUT) {
            servedOnEvents.insert(connection);
            readAndRun(connection);
            return true;
        }
    }
    if (connection->state != PROC_RUNNING) return false;
    runParked(connection);
    return true;
}

void ProcessLoop::runParked(Process* connection) {
    if (streamsContinuously(connection) && connection->lastRequest != nullptr &&
        connection->pendingData.streamFinished) {
        connection->state = PROC_WAIT_INPUT;
        readAndRun(connection);
        return;
    }
    run(connection, connection->lastRequest);
}

void ProcessLoop::readAndRun(Process* connection) {
    dbp_packet* packet = nullptr;
    if (const char* failure = receive(connection, &packet)) {
        serverHandleReceiveFailure(connection, failure);
        finishTurnOf(connection, nullptr);
        return;
    }
    connection->state = PROC_RUNNING;
    run(connection, packet);
}

const char* ProcessLoop::receive(Process* connection, dbp_packet** out) {
    *out = nullptr;
    if (connection->stream == nullptr) return String_NotConnected_Mess_EN_PRIVATE;
    dbp_packet* packet = nullptr;
    PacketReader& reader = readers.readerFor(connection);
    reader.setMaxPacketBytes(connection->connId == -1 ? UnidentifiedPacketBytes : ServerPacketLimits.maxPacketBytes);
    const char* failure = dbp_receivePacket(connection->stream, &packet, reader);
    if (packet == nullptr) return failure != nullptr ? failure : Error_ReceivePacketFailed_Mess_EN_PRIVATE;
    if (receive_delay_ms > 0 && packet->connId > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(receive_delay_ms));
    }
    if (packet->timestamp != 0) packet->transit = secondsBetween(ServerTime::timestamp(), packet->timestamp);
    if ((failure = serverCheckConnectionId(packet, connection)) != nullptr) {
        dbp_destroyPacket(packet);
        return failure;
    }
    if ((failure = serverCheckSequence(packet, connection)) != nullptr) return failure;
    *out = packet;
    return nullptr;
}

void ProcessLoop::run(Process* connection, dbp_packet* packet) {
    const char* failure = nullptr;
    if (packet != nullptr && !serveRequest(packet, connection, failure)) {
        // Only this connection ends, as after a broken receive; the request
        // is not parked to fail again after a reconnect.
        if (connection->lastRequest == packet) connection->lastRequest = nullptr;
        dbp_destroyPacket(packet);
        if (connection->connId == -1) {
            connection->state = PROC_HALTED;
        } else {
            connection->setReconnectState("Request ended by an exception", getConnectionTimeout());
        }
        finishTurnOf(connection, nullptr);
        return;
    }
    if (connection->state == PROC_WAIT_RECONNECT) {
        // The request was served; a parked one stays for after the reconnect.
        if (packet != connection->lastRequest) dbp_destroyPacket(packet);
    } else if (parksRequest(connection)) {
        if (connection->lastRequest != packet) {
            dbp_destroyPacket(connection->lastRequest);
            connection->lastRequest = packet;
        }
    } else {
        if (connection->lastRequest != packet) dbp_destroyPacket(connection->lastRequest);
        connection->lastRequest = nullptr;
        dbp_destroyPacket(packet);
        if (failure == nullptr) failure = serverRunDeferredOperation(connection);
    }
    settleState(connection);
    finishTurnOf(connection, failure);
}

void ProcessLoop::finishTurnOf(Process* connection, const char* failure) {
    if ((failure != nullptr || connection->state == PROC_HALTED) && close(connection)) return;
    if (connection->state != PROC_HALTED) procs.moveToTail(connection);
}

bool ProcessLoop::close(Process* connection) {
    // What the socket takes now of kept output goes before the sending side
    // is shut down; the rest is lost with a peer that does not read.
    if (connection->stream != nullptr) ipcFlushOutput(connection->stream);
    if (connection->state != PROC_SHUTDOWN && connection->stream != nullptr &&
        connection->stream->shutdownSocket(1)) {
        connection->state = PROC_SHUTDOWN;
        if (!connection->stream->isAccepted()) {
            log().writeLn(Debug::Logger::LogAlways, "Shutdown IPC should be accepted");
        }
        return false;
    }
    release(connection);
    return true;
}

void ProcessLoop::release(Process* connection) {
    readers.forget(connection);
    KillProcess(connection);
}

}  // namespace TolvadProtocol
