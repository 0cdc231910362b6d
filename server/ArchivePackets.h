#pragma once
// Archive packets (class "B"): archive a folder of the data directory into
// a zip file ("A", "B", "F", "G", "Z"), restore a zip file into a folder
// ("R", "S", "L", "T", "U"), and the small archive-directory commands ("C").
//
// Archives and restores run as child processes (database/ArchiveRestore.h):
// the handler checks every name (db_client_path, and the archive permission
// of the security monitor, which restores ask too), builds the success reply,
// parks it on the connection and leaves the connection in PROC_WAIT_CHILD.
// The child's end, or its notification packet (server/NotifyPackets.h),
// completes the parked reply and makes the connection runnable; the rerun of
// the request then sends it. Meanwhile the child's progress reaches the
// client as "B"/"P" packets, at most one a second (zipProgress).
//
// A failure is answered with an "A"/"F" reply carrying its text, starts
// nothing, and ends the connection (the text is the handler's result).
// Names of "U", "Z" and "C" are inside the archive directory; without one
// those requests (commands 3 to 6 of "C") fail "No archive directory is
// configured".
namespace TolvadProtocol {

struct dbp_packet;
class Process;

// The progress packet "B"/"P" with the connection's progress count, unless
// one went out in the same second of the server clock. It takes the
// connection's next sequence number and is not cached; the parked request
// then acknowledges it.
void zipProgress(Process* process);

}  // namespace TolvadProtocol
