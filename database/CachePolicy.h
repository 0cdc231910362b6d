#pragma once
// How a database file open chooses the copy of a file it touches. Carried as
// a signed 32-bit integer in the file packets; values 0 to 2 come from
// clients, and an open request with a value of 3 or more is a relational
// command instead of a file.
#include <cstdint>

enum cachePolicy : int32_t {
    // The file is used under its own name.
    CachePolicyPlain = 0,
    // Writes go to a new copy registered in the connection's current cache
    // level; reads go to the current copy.
    CachePolicyCached = 1,
    // As CachePolicyCached; the commit keeps the previous current copy as a
    // backup, and deleting also deletes the backup.
    CachePolicyCachedWithBackup = 2,
    // Opens the current copy for reading without the path check (relational
    // query files).
    CachePolicyQuery = 99,
};
