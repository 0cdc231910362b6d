#include "tests/support/LocalZone.h"

#include <ctime>

namespace testsupport {

LocalZone::LocalZone(const char* zone) {
    zone_.emplace("TZ", zone);
    tzset();
}

LocalZone::~LocalZone() {
    zone_.reset();  // the previous zone back before it is read again
    tzset();
}

}  // namespace testsupport
