// The toolkit's library directory, taken from OpenSSL.
#include "platform/ToolkitPath.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace {

// The text belongs to the environment or to OpenSSL, so trzzuxs_path copies it at once and does
// not free it.
const char* modulesDirectory() {
    const char* fromEnvironment = std::getenv("OPENSSL_MODULES");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return fromEnvironment;
    }
    return OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
}

}  // namespace

int trzzuxs_path(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return -1;
    }
    buffer[0] = '\0';
    const char* directory = modulesDirectory();
    if (directory == nullptr || *directory == '\0') {
        return 0;
    }
    const std::size_t length = std::strlen(directory);
    // Equal lengths are refused too, because the zero byte needs room: a directory of 10
    // characters fits into 11 bytes but not into 10.
    if (length >= static_cast<std::size_t>(size)) {
        return -1;
    }
    std::memcpy(buffer, directory, length + 1);
    return static_cast<int>(length);
}
