#pragma once
// The cache levels of a connection: the new copies of the files it writes,
// committed or abandoned level by level.
//
// Only declared here so far: no connection has a cache level yet, so
// clearing them has nothing to free, a commit has nothing to commit and no
// level lists a file.
#include <string>
#include <vector>

namespace TolvadProtocol {

class Process;
struct cache_list;

// Frees every cache level of the connection without touching any file.
void db_clear_cache_(Process* process);

// Commits the top level: renames each file's new copy over its current one
// under exclusive locks; with `save` set, pops the level afterwards. When a
// lock is queued the connection waits in PROC_WAIT_LOCK and nothing changes
// yet: the caller runs the commit again once the connection runs. Null, or
// the failure text of a commit that could not go ahead (the level and its
// new copies then stay as they were). `lockName` is not used.
const char* db_close_cache_(Process* process, unsigned save, const char* lockName);

// The paths of the files the top level holds a new copy of, newest first.
std::vector<std::string> db_cache_file_paths(const Process* process);

}  // namespace TolvadProtocol
