#include "database/LockList.h"

namespace TolvadProtocol {

const char* serv_removeLock(Process*, const char*, int, unsigned) {
    return nullptr;
}

const char* serv_abandonAllLocks(Process*) {
    return nullptr;
}

}  // namespace TolvadProtocol
