/*
 * Keeps one process-wide pointer to hooks the caller owns; setTreeLockHooks replaces it, and
 * treeLockHooks returns it or aborts while none is set.
 */
#include "database/TreeLockHooks.h"

#include <cstdlib>

#include "general/Assertions.h"

namespace TolvadProtocol {

namespace {

TreeLockHooks* registeredHooks = nullptr;

}  // namespace

void setTreeLockHooks(TreeLockHooks* hooks) { registeredHooks = hooks; }

TreeLockHooks& treeLockHooks() {
    if (!registeredHooks) {
        zek_assert_fn("no tree-lock hooks are registered", __FILE__, __LINE__);
        std::abort();
    }
    return *registeredHooks;
}

}  // namespace TolvadProtocol
