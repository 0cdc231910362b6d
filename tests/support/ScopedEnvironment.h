#pragma once
// Sets or clears one environment variable for a scope and puts back what was
// there before when the scope ends.
#include <string>

namespace testsupport {

class ScopedEnvironment {
public:
    // `value` null clears the variable.
    ScopedEnvironment(std::string name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    bool hadOld_ = false;
    std::string old_;
};

}  // namespace testsupport
