#pragma once
// The cache levels of a connection. While a level is open, every file the
// connection opens for writing with a cache policy other than 0 is written
// to its new copy P + "n" and entered in the top level; nothing other
// connections read changes. Committing the level puts every new copy in
// place of its current copy (database/CacheCommit.h); abandoning it deletes
// the new copies. Levels nest: a connection holds a stack of them, and a
// commit (db_close_cache_) or abandon works on the top level only.
//
// The stack is reached through the registered CacheHooks. Log lines of this
// layer begin with the depth of the connection's stack. Single-threaded.
#include <cstdint>
#include <string>
#include <vector>

#include "database/CacheCommit.h"
#include "database/CachePolicy.h"
#include "general/InternedStrings.h"

namespace TolvadProtocol {

class Process;

// Bits of cache_entry::flags.
constexpr uint32_t CacheEntryDirectory = 0x1;  // a directory made inside the level
constexpr uint32_t CacheEntryBackup = 0x2;     // keep a backup copy (policy 2)

// One file (its full path without suffix) or directory entered in a level.
// A file opened for writing twice is entered twice.
struct cache_entry {
    char* name = nullptr;  // interned; the entry holds one reference
    uint32_t flags = 0;
    cache_entry* next = nullptr;
};

// The most levels a connection's stack may hold through the levels of an
// open: each level is a scope the client must close again, and a stack
// deeper than any real nesting only costs the server memory and time.
constexpr int MaxCacheLevels = 1000;

// One cache level.
struct cache_list {
    cache_entry* head = nullptr;  // newest first
    cache_list* next = nullptr;   // the level below
    int32_t depth = 1;            // levels from this one down, itself included
    // A commit of this level that waits for locks: the lock names it claimed
    // itself (given back as each file is committed, or when the commit gives
    // up), and the server time at which its wait began (0: not waiting).
    std::vector<InternedString> commitClaims;
    int32_t commitWaitSince = 0;
};

// With `save` set, pushes a new empty level; then makes sure the connection
// has at least one level.
void db_init_cache_(Process* process, unsigned save);
// Pushes a new empty level.
void db_save_cache(cache_list** top);
// Pops the top level, when there is one, and frees it with the entries left
// in it (each logged at LogAlways).
void db_restore_cache(cache_list** top);
// Enters a file in the top level (made when the connection has none), with
// the backup bit for policy 2.
void db_cache_file(Process* process, const char* path, cachePolicy policy);
// Enters a directory made inside the top level (made when the connection has
// none), so that abandoning the level deletes it; returns that level.
cache_list* db_cache_dir(Process* process, char* directory);
// Frees every level and entry of the connection without touching any file
// (its new copies stay on disk); each entry left is logged at LogAlways.
// Called when the connection ends, after its locks were released.
void db_clear_cache_(Process* process);
// Discards the top level: directories made in it are deleted with their
// contents, the new copies of its files are deleted (failures ignored), the
// current copies stay. With `save` set the level is popped afterwards.
void db_abandon_cache_(Process* process, unsigned save);
// True when no level of the connection holds an entry.
bool db_cache_is_empty(Process* process);
// The full paths (without suffix) of the files the top level holds a new
// copy of, newest first, each once.
std::vector<std::string> db_cache_file_paths(const Process* process);
// The number of levels the connection has, kept with the top level (no
// walk of the stack).
int db_cache_depth(Process* process);

}  // namespace TolvadProtocol
