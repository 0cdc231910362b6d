#pragma once
// A counter that hands out ids one above the last (the connection ids of the
// server come from one of these).
#include <cstdint>

namespace TolvadProtocol {

struct lockableInt {
    int32_t value = 0;
};

// Adds one to the counter, stores the new value in *out and returns null.
const char* getNextId(lockableInt* counter, int* out);

}  // namespace TolvadProtocol
