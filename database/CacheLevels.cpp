#include "database/CacheLevels.h"

namespace TolvadProtocol {

void db_clear_cache_(Process*) {}

const char* db_close_cache_(Process*, unsigned, const char*) { return nullptr; }

std::vector<std::string> db_cache_file_paths(const Process*) { return {}; }

}  // namespace TolvadProtocol
