#include "server/RequestArguments.h"

#include <cstring>

#include "database/Packet.h"

namespace TolvadProtocol {

bool hasArguments(const dbp_packet* packet, const char* kinds) {
    const std::size_t count = std::strlen(kinds);
    if (packet == nullptr || packet->argCount != count || packet->argsAdded != count) return false;
    const dbp_arg* argument = packet->firstArg;
    for (std::size_t i = 0; i < count; ++i, argument = argument->next) {
        if (argument == nullptr || argument->kind != kinds[i]) return false;
    }
    return true;
}

}  // namespace TolvadProtocol
