#include "server/ConnectionTimeout.h"

#include "general/Environment.h"
#include "general/InternedStrings.h"
#include "general/NumberText.h"

namespace TolvadProtocol {

int getConnectionTimeout() {
    int seconds = DefaultReconnectTimeout;
    char* value = sys_unix_get_env("RECTIMEOUT");
    int parsed = 0;
    if (value != nullptr && strtoint(value, &parsed)) {
        seconds = parsed;
    }
    Str_Delete_Ex(nullptr, value);
    return seconds;
}

}  // namespace TolvadProtocol
