#pragma once
// The reply of a listing ("H" and "P" of the file packets, "L" of the index
// packets): a success reply whose declared count grows with each name added,
// so that a listing of any length fits one reply, within the bounds below.
// Past a bound the listing is refused as a whole with "Listing too large"
// before anything is sent, so no client can make the server build a reply
// its peers could not take (the server itself takes at most 100,000
// arguments in a packet).
#include <cstddef>
#include <cstdint>

#include "database/Packet.h"

namespace TolvadProtocol {

struct ListingLimits {
    std::uint32_t maxNames;   // names in one listing
    std::size_t maxBytes;     // encoded bytes of all its arguments
};
constexpr ListingLimits ListingBounds{100000u, 16u * 1024u * 1024u};

class ListingReply {
public:
    // A success reply to the request, without arguments yet.
    explicit ListingReply(const dbp_packet* request);

    // Adds one integer or one name. False when the reply cannot be made or
    // a bound would be passed (then tooLarge() tells which); the reply
    // takes nothing more after a false.
    bool addInteger(int value);
    bool addName(const char* name);

    // The names added.
    std::uint32_t names() const { return names_; }
    // A bound was passed: the listing is "Listing too large".
    bool tooLarge() const { return tooLarge_; }
    // The reply, null when it could not be made or filled; the caller owns
    // it from now on.
    dbp_packet* release();

private:
    bool grow(std::size_t bytes, bool name);

    PacketPtr reply;
    std::uint32_t names_ = 0;
    std::size_t bytes_ = 0;
    bool tooLarge_ = false;
    bool failed_ = false;
};

}  // namespace TolvadProtocol
