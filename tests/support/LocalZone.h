#pragma once
// Sets the process's local time zone (TZ) for the life of the object and
// puts the previous one back after.
#include "tests/support/ScopedEnvironment.h"

#include <optional>

namespace testsupport {

class LocalZone {
public:
    explicit LocalZone(const char* zone);
    ~LocalZone();
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<ScopedEnvironment> zone_;
};

}  // namespace testsupport
