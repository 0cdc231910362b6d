#include "database/IdCounter.h"

namespace TolvadProtocol {

const char* getNextId(lockableInt* counter, int* out) {
    // Wraps like the server's 32-bit ids, without signed overflow.
    counter->value = static_cast<int32_t>(static_cast<uint32_t>(counter->value) + 1u);
    *out = counter->value;
    return nullptr;
}

}  // namespace TolvadProtocol
