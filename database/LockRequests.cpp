#include "database/LockRequests.h"

namespace TolvadProtocol {

const char* LockIndex::sendAllLockAvailableMessages() { return nullptr; }

}  // namespace TolvadProtocol
