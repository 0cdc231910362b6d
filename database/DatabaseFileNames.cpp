/*
 * Holds the text of the fixed names, extensions and prefixes that database file names are joined
 * from. They are plain constants with no start-up work, and a changed text makes existing files on
 * disk unreachable under their old names.
 */
#include "database/DatabaseFileNames.h"

const char* const DB_data_ext = "dt";
const char* const DB_lock_file = "lock";
const char* const DB_absno_file = "absno";
const char* const DB_version_file = "version";
const char* const DB_tree_file = "treedata";
const char* const DB_lock_ext = "lck";
const char* const DB_index_ext = "ix";
const char* const DB_settings_file = "server_settings";
const char* const DB_v6data_file = "v6data";
const char* const DB_config_file = "config";
const char* const DB_users_file = "users";
const char* const DB_userlist_file = "userlist";
const char* const DB_grouplist_file = "grouplist";
const char* const DB_user_prefix = "u";
const char* const DB_user_password_history_prefix = "w";
const char* const DB_module_file = "module";
const char* const DB_relational_store_dir = "relData";
const char* const DB_relational_store_file = "store.rdb";
// Spelled out whole, so it must change together with DB_tree_file, DB_lock_file and DB_data_ext.
const char* const DB_tree_lock_file = "treedatalock.dt";
const char* const DB_lock_count_file = "/v6data/lockcount.dt";
const char* const DB_dcn_cache_file = "dcnCache";
