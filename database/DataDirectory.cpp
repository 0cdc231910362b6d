/*
 * Holds the two directory pointers, null until set, and judges the database empty by one existence
 * test on a path below the data directory.
 */
#include "database/DataDirectory.h"

#include <string>

#include "database/DatabaseMessages.h"
#include "general/FileOperations.h"

char* db_data_dir = nullptr;
char* db_archive_data_dir = nullptr;

namespace TolvadProtocol {

bool db_emptyDatabase() {
    const std::string hierarchy = std::string(db_data_dir ? db_data_dir : "") + "/" + hierarchy_Mess_EN_PRIVATE;
    return !sys_unix_file_exists(hierarchy.c_str());
}

}  // namespace TolvadProtocol
