#pragma once
// Copies and deletions of whole directory trees. They can take long, so they
// run in a child process while the server's one thread goes on serving; the
// connection that asked waits until the child has ended, and a failure
// inside the child reaches it only through the child's exit status.
//
// Results are null on success, else a failure text (a catalogue text, or an
// interned text of the system interface).
#include <string>

namespace TolvadProtocol {

class Process;

// What a child runs, with its work block. The child's exit status is the
// error number the job leaves (0 on success).
using ChildJob = void (*)(void* block);
// Starts a child for the waiting connection that runs job(block); null, or
// the start failure ("Too many processes", "Fork failed"). The block stays
// the caller's: the child works on its own copy of it.
using ChildStarter = const char* (*)(Process* process, ChildJob job, void* block);
// The server registers its child-process starter at start-up; tests their
// own. Without one, a job is refused with "database error".
void setChildStarter(ChildStarter starter);

// The work block of a job.
struct DirectoryJob {
    std::string source;       // the tree to copy, or to delete
    std::string destination;  // where a copy goes; empty for a delete
};

// Copies the tree `from` to `to` in a child. A null or empty name gives "null
// directory name"; both paths must pass the path check. After a successful
// start, the cached index files under `to` are marked for re-reading.
const char* db_fcopy_dir(const char* from, const char* to, Process* proc);
// Deletes the tree `path` in a child, after the path check.
const char* db_fdeletedir_proc(const char* path, Process* proc);

// The jobs the children run (the block is a DirectoryJob): the delete
// (sys_unix_dir_delete), the copy (db_fcopy_dir_contents).
void db_ffdeletedir(void* block);
void db_ffcopy_dir_contents(void* block);

// The recursive copy: a source that is no directory is copied as one file;
// otherwise the destination is made (mode 0700) when missing, and every
// subdirectory and regular file is copied into it (other entries, symbolic
// links among them, are skipped). The first failure ends the copy. A source
// directory that cannot be read, or a destination inside the source, is a
// failure.
const char* db_fcopy_dir_contents(const char* from, const char* to);

}  // namespace TolvadProtocol
