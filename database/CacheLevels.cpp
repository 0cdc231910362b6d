#include "database/CacheLevels.h"

namespace TolvadProtocol {

void db_clear_cache_(Process*) {}

}  // namespace TolvadProtocol
