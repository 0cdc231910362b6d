/*
 * Builds a listing's reply one argument at a time. Each add first asks grow whether the argument
 * fits, which also books its encoded size and raises the packet's declared count; only then is the
 * argument written. The first failure or passed bound is kept in a flag that refuses later adds.
 */
#include "server/ListingReply.h"

#include <cstring>

namespace TolvadProtocol {

ListingReply::ListingReply(const dbp_packet* request) : reply(dbp_successPacket(request, 0)) {
    failed_ = reply == nullptr;
}

bool ListingReply::grow(std::size_t bytes, bool name) {
    if (failed_ || tooLarge_) return false;
    if ((name && names_ + 1 > ListingBounds.maxNames) || bytes_ + bytes > ListingBounds.maxBytes) {
        tooLarge_ = true;
        return false;
    }
    bytes_ += bytes;
    if (name) ++names_;
    // Raised before the argument is written: if that write fails, failed_ makes release() return
    // null, so no packet with a wrong count gets out.
    ++reply->argCount;
    return true;
}

bool ListingReply::addInteger(int value) {
    if (!grow(static_cast<std::size_t>(dbp_integerArgSize(value)), false)) return false;
    failed_ = !dbp_addIntegerArg(reply.get(), value);
    return !failed_;
}

bool ListingReply::addName(const char* name) {
    const std::size_t length = name != nullptr ? std::strlen(name) : 0;
    if (!grow(static_cast<std::size_t>(dbp_stringArgSize(static_cast<int>(length))), true)) return false;
    failed_ = !dbp_addStringArg(reply.get(), name);
    return !failed_;
}

dbp_packet* ListingReply::release() {
    if (failed_) return nullptr;
    return reply.release();
}

}  // namespace TolvadProtocol
