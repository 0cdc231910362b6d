#include "database/DatabaseFileNames.h"

const char* const DB_data_ext = "dt";
const char* const DB_lock_file = "lock";
const char* const DB_absno_file = "absno";
const char* const DB_version_file = "version";
const char* const DB_tree_file = "treedata";
