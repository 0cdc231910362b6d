/*
 * Keeps one process-wide pointer to the hooks, null until registration; the getter aborts on null,
 * so callers may use the returned reference unchecked.
 */
#include "database/ConnectionHooks.h"

#include <cstdlib>

#include "general/Assertions.h"

namespace TolvadProtocol {

namespace {

ConnectionHooks* registeredHooks = nullptr;

}  // namespace

void setConnectionHooks(ConnectionHooks* hooks) {
    registeredHooks = hooks;
}

ConnectionHooks& connectionHooks() {
    if (!registeredHooks) {
        zek_assert_fn("no connection hooks are registered", __FILE__, __LINE__);
        std::abort();
    }
    return *registeredHooks;
}

}  // namespace TolvadProtocol
