#include "database/IndexFiles.h"

namespace TolvadProtocol {

void db_index_set_dirty(const char*) {}

}  // namespace TolvadProtocol
