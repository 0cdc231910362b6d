#pragma once
// The server at run time: one thread, one poll over the listening socket and
// every connection's socket, serving each ready connection in turn.
//
// One turn of the loop:
// 1. With the security monitor on, its queued answers are handled and its
//    expired cache entries dropped. A request parked for the service runs
//    again only in a turn in which an answer (or any message) was handled or
//    a waiting request dropped, or once its deadline has come: the poll
//    waits for the processor's wake descriptor, which every queued message
//    makes readable, and at most until the nearest deadline. With the
//    monitor switched off, parked requests run again at once (and pass).
// 2. The poll set: the listening socket for input, every connection waiting
//    for input or shut down for input, every connection waiting for output
//    for output; halted connections are released. A connection still
//    initialising first takes one step of its TLS handshake that never waits
//    (plain ones are ready at once): done, it waits for input; failed or
//    past the "timeout" deadline, it is halted; else it is polled for input
//    and the poll waits at most 100 ms, so that other connections are served
//    while handshakes wait for their peers. A connection waiting for
//    input whose endpoint holds received bytes not yet served (following
//    packets an earlier bulk receive brought in, or decrypted bytes in its
//    TLS layer) counts as readable (the poll waits 0 and the serving pass
//    reads it), though its socket may not be.
// 3. Ended child processes are collected right after the poll; in a turn in
//    which children have ended the housekeeping and the poll are skipped.
//    Otherwise the housekeeping runs when its time has come (every
//    `housekeepingInterval` seconds of the server clock), then the poll
//    waits 0 seconds when a connection is runnable or the housekeeping ran
//    (it may have answered a connection the poll set does not watch yet),
//    else `idleWaitMs`.
// 4. A failed listening socket stops the loop; a failed connection socket
//    puts the connection into the reconnect wait; pending new connections
//    are accepted, up to `acceptsPerTurn`, without their handshakes.
// 5. Output pass: each connection waiting for output whose socket is
//    writable first sends what its socket kept (sends never block: a reply
//    the socket cannot take whole is kept, and the connection gets nothing
//    else until it has gone); then a reconnect's resend goes on with its
//    next replies; a drained connection waits for input again, or runs when
//    it streams a file or waits for an access check (once: afterwards it
//    waits as step 1 says). Kept output that makes
//    no progress for the reconnect time-out puts the connection into the
//    reconnect wait (step 2).
// 6. Serving passes from the head of the list: each ready connection reads
//    one packet (or re-runs its parked request), is served and moves to the
//    end of the list. The read takes at most 256 KiB from the socket, and a
//    connection that has no connection id yet may send packets of at most
//    64 KiB of declared string and data bytes (32 MiB afterwards). After a successful reply its deferred operation runs.
//    A connection that failed has its sending side shut down and waits for
//    the peer to close (or is released when that cannot be done). An
//    exception out of a request ends only its connection: it is logged, the
//    token streams the request opened are closed, and the connection goes
//    into the reconnect wait (without an id it is halted).
#include <chrono>
#include <cstdint>
#include <unordered_set>

#include "server/ConnectionReaders.h"
#include "server/PollSet.h"

class IPC;

namespace TolvadProtocol {

class Process;
struct dbp_packet;

// A stop was requested: the loop returns at the start of its next turn.
extern int shutdownserver;
// The last poll reported ready descriptors.
extern int got_io;

// The loop's pace. The server clock itself is general/ServerTime.h's, which
// tests replace through ServerTime::setTimeSource.
struct LoopTimings {
    // Seconds of the server clock between two housekeeping runs.
    int32_t housekeepingInterval = 5;
    // Poll time-out in milliseconds while no connection is runnable.
    int idleWaitMs = 5000;
    // When accepting fails while the listening socket stays readable (out of
    // descriptors), accepting pauses this long, so that the loop does not
    // spin; the failure is logged once per pause. A failed handshake is no
    // failure of accepting and never pauses it.
    int acceptBackoffMs = 1000;
    // New connections accepted in one turn at most, so that a burst of
    // connects is taken in quickly and the connections already served are
    // not held long by it.
    int acceptsPerTurn = 64;
};

// Serves until a stop is requested (0) or the listening socket fails (1).
int mainProcessLoop(IPC* listener);

class ProcessLoop {
public:
    explicit ProcessLoop(IPC* listener, const LoopTimings& timings = LoopTimings());
    ProcessLoop(const ProcessLoop&) = delete;
    ProcessLoop& operator=(const ProcessLoop&) = delete;

    // What the loop does before its first turn: the first housekeeping is one
    // interval away, the notification data is set up and connections left in
    // the table are released.
    void start();
    // One turn; false when the listening socket failed (shutdownserver is
    // then set).
    bool turn();
    // start, then turns until a stop is requested; the result of
    // mainProcessLoop.
    int run();

    int32_t nextHousekeepingTime() const { return nextHousekeeping; }

private:
    using Clock = std::chrono::steady_clock;

    void buildPollSet();
    // A connection whose request waits for the security service and that
    // has no kept output is not polled: it runs its request again only when
    // the monitor may have decided it or at its deadline. True when it was
    // made runnable; else the poll's wait is bounded by its deadline.
    bool wakeParkedCheck(Process* connection);
    // An accepted connection's TLS handshake, one step that never waits:
    // done, it waits for input; failed (or past the "timeout" deadline), it
    // is halted; else it stays initialising.
    void advanceHandshake(Process* connection);
    void pollOrCollectChildren();
    void pollConnections();
    void handlePollFailure();
    // False when the turn ends here.
    bool handleEvents();
    bool failConnectionsOnException();
    void acceptConnections();
    // False when no connection was accepted.
    bool acceptConnection();
    void outputPass();
    // Sends kept output and goes on with a resend; true when the output has
    // drained and the connection is still connected.
    bool drainOutput(Process* connection);
    void servingPasses();
    bool serve(Process* connection);
    void readAndRun(Process* connection);
    const char* receive(Process* connection, dbp_packet** out);
    void runParked(Process* connection);
    void run(Process* connection, dbp_packet* packet);
    void finishTurnOf(Process* connection, const char* failure);
    // True when the connection was released.
    bool close(Process* connection);
    void release(Process* connection);

    bool acceptPaused() const;
    int pollTimeoutMs(bool runnable) const;
    short eventsOf(const Process* connection) const;

    IPC* const listener;
    const LoopTimings timings;
    int32_t nextHousekeeping = 0;
    PollSet polls;
    ConnectionReaders readers;
    // Connections whose poll events were used in this turn.
    std::unordered_set<const Process*> servedOnEvents;
    Clock::time_point acceptResumes{};
    // Connections of this turn's poll set whose handshake waits.
    int handshaking = 0;
    // This turn: the security monitor is on, and whether requests parked for
    // it may have been decided (a message handled, a waiting request
    // dropped, or the monitor off).
    bool monitorOn = false;
    bool wakeParkedChecks = false;
    // The poll waits at most this long for the nearest deadline of a parked
    // check; -1 while none waits.
    int parkedWaitMs = -1;
};

}  // namespace TolvadProtocol
