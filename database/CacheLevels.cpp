// The stack of cache levels of a connection, and abandoning a level.
#include "database/CacheLevels.h"

#include <algorithm>
#include <string>

#include "database/CacheCommit.h"
#include "database/CacheHooks.h"
#include "database/DatabaseFileOperations.h"
#include "database/NewCopyOwners.h"
#include "general/FileOperations.h"
#include "general/Logger.h"
#include "general/UserFileOperations.h"

namespace TolvadProtocol {

namespace {

constexpr unsigned CacheLogLevel = 5;

// Reads the depth stored in the top level, so the cost does not grow with the stack; an empty
// stack counts as 0.
int depthOf(const cache_list* top) { return top ? top->depth : 0; }

// Frees the level's entries, newest first, each with a LogAlways line.
void destroyEntries(cache_list& level, int depth) {
    // Each name is logged before its reference is given back, and the loop leaves the level with a
    // null head.
    while (cache_entry* entry = level.head) {
        Debug::Logger::getLogger().write(Debug::Logger::LogAlways, "ERROR: %d: destroying file %s in cache\n", depth,
                                         entry->name);
        level.head = entry->next;
        Str_Delete_Ex(nullptr, entry->name);
        delete entry;
    }
}

// A new entry at the head of the top level, made when there is none.
cache_list* enter(Process* process, const char* name, uint32_t flags) {
    // A reference to the connection's own pointer, so that a level pushed here becomes its top; a
    // push onto a copy would be lost to the connection.
    cache_list*& top = cacheHooks().cacheLevels(*process);
    if (!top) db_save_cache(&top);
    cache_entry* entry = new cache_entry;
    entry->name = Str_Save_Ex(nullptr, name);
    entry->flags = flags;
    entry->next = top->head;
    top->head = entry;
    return top;
}

// Deletes what the entry made on disk; failures are ignored.
void deleteNewCopy(const cache_entry& entry) {
    const char* failure = nullptr;
    if (entry.flags & CacheEntryDirectory) {
        failure = sys_unix_dir_delete(entry.name);
    } else {
        // The suffix keeps the current copy out of reach. A file entered twice is deleted twice,
        // and the second failure is dropped like any other.
        failure = sys_unix_delete_file((std::string(entry.name) + DB_new_suffix).c_str());
    }
    Str_Delete_Ex(nullptr, failure);
}

}  // namespace

void db_save_cache(cache_list** top) {
    Debug::Logger::getLogger().write(CacheLogLevel, "%d: cache save\n", depthOf(*top));
    cache_list* level = new cache_list;
    // Taken before the new level becomes the top: the first level gets 0 + 1 = 1, one pushed onto
    // a stack of 2 gets 3.
    level->depth = depthOf(*top) + 1;
    level->next = *top;
    *top = level;
}

void db_restore_cache(cache_list** top) {
    cache_list* level = *top;
    if (!level) return;
    const int depth = depthOf(level);
    Debug::Logger::getLogger().write(CacheLogLevel, "%d: cache restore\n", depth);
    *top = level->next;
    db_release_new_copies(*level);
    destroyEntries(*level, depth);
    delete level;
}

void db_init_cache_(Process* process, unsigned save) {
    if (!process) return;
    cache_list*& top = cacheHooks().cacheLevels(*process);
    // One push serves both conditions, so an empty stack with `save` set ends with one level, not
    // two.
    if (save || !top) db_save_cache(&top);
}

void db_cache_file(Process* process, const char* path, cachePolicy policy) {
    if (!process || !path) return;
    const uint32_t flags = policy == CachePolicyCachedWithBackup ? CacheEntryBackup : 0;
    cache_list* level = enter(process, path, flags);
    // Uses the level that enter returned, since it may have been made by that very call.
    db_own_new_copy(process, level, path);
    Debug::Logger::getLogger().write(CacheLogLevel, "%d: caching file %s\n", depthOf(level), path);
}

cache_list* db_cache_dir(Process* process, char* directory) {
    if (!process || !directory) return nullptr;
    return enter(process, directory, CacheEntryDirectory);
}

void db_clear_cache_(Process* process) {
    if (!process) return;
    cache_list*& top = cacheHooks().cacheLevels(*process);
    db_forget_new_copy_waits(process);
    while (top) {
        // The claims are stored in the level itself, so they must be given back before it is
        // freed.
        db_cache_forget_commit(process, *top);
        cache_list* level = top;
        db_release_new_copies(*level);
        destroyEntries(*level, depthOf(level));
        top = level->next;
        delete level;
    }
}

void db_abandon_cache_(Process* process, unsigned save) {
    if (!process) return;
    cache_list*& top = cacheHooks().cacheLevels(*process);
    if (!top) return;
    // Done even when `save` is 0: the level then stays on the stack, emptied, and must not keep a
    // commit waiting for files it no longer lists.
    db_cache_forget_commit(process, *top);
    db_release_new_copies(*top);
    const int depth = depthOf(top);
    // Newest first, so a file entered after its directory is deleted before the directory is.
    while (cache_entry* entry = top->head) {
        deleteNewCopy(*entry);
        Debug::Logger::getLogger().write(CacheLogLevel, "%d: abandoning %s\n", depth, entry->name);
        top->head = entry->next;
        Str_Delete_Ex(nullptr, entry->name);
        delete entry;
    }
    // The entries are gone by now, so the pop logs none as destroyed.
    if (save) db_restore_cache(&top);
}

bool db_cache_is_empty(Process* process) {
    const cache_list* top = process ? cacheHooks().cacheLevels(*process) : nullptr;
    bool empty = true;
    // Stops at the first level that holds an entry; directories count as well as files, and a
    // connection without levels is empty.
    for (const cache_list* level = top; level && empty; level = level->next) empty = !level->head;
    Debug::Logger::getLogger().write(CacheLogLevel, empty ? "%d: cache is empty\n" : "%d: cache not empty\n",
                                     depthOf(top));
    return empty;
}

std::vector<std::string> db_cache_file_paths(const Process* process) {
    std::vector<std::string> paths;
    if (!process) return paths;
    // The hook takes a non-const connection; the stack is only read here.
    const cache_list* top = cacheHooks().cacheLevels(*const_cast<Process*>(process));
    for (const cache_entry* entry = top ? top->head : nullptr; entry; entry = entry->next) {
        if (entry->flags & CacheEntryDirectory) continue;
        // Compares the text of the paths and keeps the first one met: entries A, B, A from the
        // head down give A, B.
        if (std::find(paths.begin(), paths.end(), entry->name) == paths.end()) paths.emplace_back(entry->name);
    }
    return paths;
}

int db_cache_depth(Process* process) { return process ? depthOf(cacheHooks().cacheLevels(*process)) : 0; }

}  // namespace TolvadProtocol
