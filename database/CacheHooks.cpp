/*
 * Keeps one process-wide pointer to the registered hooks; a lookup while it is null logs a failed
 * assertion and aborts instead of dereferencing it.
 */
#include "database/CacheHooks.h"

#include <cstdlib>

#include "general/Assertions.h"

namespace TolvadProtocol {

namespace {

CacheHooks* registeredHooks = nullptr;

}  // namespace

void setCacheHooks(CacheHooks* hooks) { registeredHooks = hooks; }

CacheHooks& cacheHooks() {
    if (!registeredHooks) {
        zek_assert_fn("no cache hooks are registered", __FILE__, __LINE__);
        std::abort();
    }
    return *registeredHooks;
}

}  // namespace TolvadProtocol
