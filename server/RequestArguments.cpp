/*
 * Checks the shape of a request's argument list and copies its texts out, so a handler can read
 * arguments by position afterwards.
 */
#include "server/RequestArguments.h"

#include <algorithm>
#include <cstring>

#include "database/Packet.h"
#include "general/InternedStrings.h"

namespace TolvadProtocol {

bool hasArguments(const dbp_packet* packet, const char* kinds) {
    const std::size_t count = std::strlen(kinds);
    // The declared count and the number actually added must both match before the list is walked.
    if (packet == nullptr || packet->argCount != count || packet->argsAdded != count) return false;
    const dbp_arg* argument = packet->firstArg;
    for (std::size_t i = 0; i < count; ++i, argument = argument->next) {
        if (argument == nullptr || argument->kind != kinds[i]) return false;
    }
    return true;
}

std::string requestText(const dbp_packet* packet, unsigned index) {
    char* text = nullptr;
    if (!dbp_getStringArgCopy(packet, index, &text)) return std::string();
    InternedString held(text);
    return text != nullptr ? std::string(text) : std::string();
}

bool isPlainText(const std::string& text, std::size_t maxLength) {
    return !text.empty() && text.size() <= maxLength && std::none_of(text.begin(), text.end(), [](char byte) {
        const auto value = static_cast<unsigned char>(byte);
        // The cast matters where char is signed: byte 195 would be -61 and fail as a control byte,
        // though bytes from 128 up are accepted.
        return value < 32 || value == 127;
    });
}

}  // namespace TolvadProtocol
