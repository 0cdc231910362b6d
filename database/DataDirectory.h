#pragma once
// The data directory: the resolved absolute path of the database, without a
// trailing separator. Start-up sets it (interned) from the setting
// "SERVERDATA"; tests set it directly. Client paths are relative to it and
// begin with "/" (see database/PathCheck.h).
extern char* db_data_dir;
// The archive directory below the data directory: the command line's, else
// the setting "TOLVA_ARCHIVE_LOCATION"; null when neither gives one.
// Interned.
extern char* db_archive_data_dir;

namespace TolvadProtocol {

// True when the data directory has no directory "hierarchy" yet, that is,
// the database has never been set up.
bool db_emptyDatabase();

}  // namespace TolvadProtocol
