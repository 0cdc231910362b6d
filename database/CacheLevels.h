#pragma once
// The cache levels of a connection: the new copies of the files it writes,
// committed or abandoned level by level.
//
// Only declared here so far: no connection has a cache level yet, so
// clearing them has nothing to free.
namespace TolvadProtocol {

class Process;
struct cache_list;

// Frees every cache level of the connection without touching any file.
void db_clear_cache_(Process* process);

}  // namespace TolvadProtocol
