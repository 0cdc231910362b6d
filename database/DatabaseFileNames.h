#pragma once
// Names of the database's own files, from which the file names in the data
// directory are formed (for example the counter file "absno.dt" is
// DB_absno_file, ".", DB_data_ext).
extern const char* const DB_data_ext;      // "dt": extension of data files
extern const char* const DB_lock_file;     // "lock"
extern const char* const DB_absno_file;    // "absno": a module's object-number counter
extern const char* const DB_version_file;  // "version"
extern const char* const DB_tree_file;     // "treedata": with DB_lock_file, the tree-lock file
