#pragma once
// The index files of the database, kept in memory once read.
//
// So far only the marking for re-reading is declared: no index is cached
// yet, so it has nothing to mark.
namespace TolvadProtocol {

// Every cached index whose file name begins with `prefix` is marked not
// loaded, so that its next use reads the file again. A null prefix does
// nothing.
void db_index_set_dirty(const char* prefix);

}  // namespace TolvadProtocol
