#pragma once
// The housekeeping the loop runs every few seconds of the server clock
// (server/MainLoop.h), before it polls.
namespace TolvadProtocol {

// One run, in this order: lock waits that ran out are dropped; connections
// whose deferred cache commit has waited for its locks as long as a commit
// may are made runnable, so that the commit gives up; connections
// whose reconnect wait ran out are halted; children past their time limit
// are stopped (serverStopOverdueChildren); the idle pass (below); the
// lock-available messages collected since the last run are sent; stored data
// change notifications are sent again when the producer is sending; at a log
// level above 19 the connection table is logged.
void service_periodic_timeout();

// The idle pass over connections whose stream has been idle for longer than
// inactiveClientPollInterval: one that waits for input with an id gets a
// keep-alive packet ("A"/"M", when its socket can take it; a failed send puts
// it into the reconnect wait); one without an id is halted unless it comes
// from 127.0.0.1; one whose sending side is shut down is halted.
void doProcessCleanup();

}  // namespace TolvadProtocol
