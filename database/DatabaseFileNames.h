#pragma once
// Names of the database's own files, from which the file names in the data
// directory are formed (for example the counter file "absno.dt" is
// DB_absno_file, ".", DB_data_ext).
extern const char* const DB_data_ext;      // "dt": extension of data files
extern const char* const DB_lock_file;     // "lock"
extern const char* const DB_absno_file;    // "absno": a module's object-number counter
extern const char* const DB_version_file;  // "version"
extern const char* const DB_tree_file;     // "treedata": with DB_lock_file, the tree-lock file
extern const char* const DB_lock_ext;      // "lck": lock files
extern const char* const DB_index_ext;     // "ix": index files
extern const char* const DB_settings_file;  // "server_settings": the server's options
extern const char* const DB_v6data_file;   // "v6data": the database's own tree
extern const char* const DB_config_file;   // "config": the database configuration
extern const char* const DB_users_file;    // "users": the folder of the user files
extern const char* const DB_userlist_file;   // "userlist"
extern const char* const DB_grouplist_file;  // "grouplist"
extern const char* const DB_user_prefix;   // "u": a user's file, "u<16 hex digits>.dt"
extern const char* const DB_user_password_history_prefix;  // "w": a user's password history
extern const char* const DB_module_file;   // "module": a module's data and index files
// The relational store: the file DB_relational_store_file in the folder
// DB_relational_store_dir of the folder DB_v6data_file of the data directory.
extern const char* const DB_relational_store_dir;   // "relData"
extern const char* const DB_relational_store_file;  // "store.rdb"
// An item's tree-lock file, DB_tree_file DB_lock_file "." DB_data_ext.
extern const char* const DB_tree_lock_file;   // "treedatalock.dt"
// The counter of locks removed by another connection than the one that
// took them, from the data directory.
extern const char* const DB_lock_count_file;  // "/v6data/lockcount.dt"
// The cache of data change notifications not yet delivered, in the data
// directory; its rewrite goes through the name followed by ".new".
extern const char* const DB_dcn_cache_file;  // "dcnCache"
