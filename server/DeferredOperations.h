#pragma once
// The operations a handler leaves for after its reply (server/Process.h:
// SetDeferredCloseCache, SetDeferredFileWrite), run by the loop once the
// reply has been sent successfully.
namespace TolvadProtocol {

class Process;

// Runs the connection's deferred operation, if it has one:
//
// - Cache commit: commits the top cache level. When the commit has to wait
//   for a lock (the connection is left in PROC_WAIT_LOCK) everything stays
//   pending and the commit runs again once the connection runs. Otherwise a
//   collected data change notification is sent (when notifications are on
//   and the commit went through) and released, a lock name registered for
//   the commit is given back, and the operation is cleared. A commit that
//   fails loses nothing: the level and its new copies stay, the failure is
//   logged at LogAlways with the connection and every file left as its new
//   copy, and the connection goes on.
// - File write: writes the data to the node's file and keeps the outcome as
//   the node's writeError, which the connection's next write or close of the
//   file reports; the data is freed and the operation cleared.
//
// Null, or the failure after which the connection must end: that of giving
// back the lock name.
const char* serverRunDeferredOperation(Process* connection);

}  // namespace TolvadProtocol
