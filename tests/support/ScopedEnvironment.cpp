/*
 * Saves a variable's value, changes it and restores it on destruction; null means unset.
 */
#include "tests/support/ScopedEnvironment.h"

#include <cstdlib>
#include <utility>

namespace testsupport {

namespace {

void assign(const std::string& name, const char* value) {
    if (value != nullptr) {
        setenv(name.c_str(), value, 1);
    } else {
        unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::string name, const char* value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    // Tells an unset variable from an empty one, which must come back empty.
    hadOld_ = old != nullptr;
    // Copied before assign(), which may invalidate the pointer from getenv.
    if (hadOld_) old_ = old;
    assign(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() { assign(name_, hadOld_ ? old_.c_str() : nullptr); }

}  // namespace testsupport
