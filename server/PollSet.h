#pragma once
// The descriptors one turn of the loop polls: entry 0 is the listening
// socket, then one entry per polled connection, and a table from descriptor
// number to entry, so that a connection's events are found from its socket.
// Both tables grow with the descriptors they are given, so any descriptor
// the process may open (up to its raised open-file limit) has its place.
//
// An entry may be marked as having input already: its endpoint holds
// received bytes that a poll of the descriptor does not show (decrypted TLS
// records). Such an entry does not wait: the poll returns at once and
// reports it readable.
#include <poll.h>

#include <cstddef>
#include <vector>

namespace TolvadProtocol {

class PollSet {
public:
    static constexpr short Readable = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
    static constexpr short Writable = POLLOUT | POLLWRNORM | POLLWRBAND;
    static constexpr short Failed = POLLERR | POLLNVAL;

    // Empties the set and makes entry 0 the listening socket, asking for
    // `events` (0 while accepting is paused: only failures are then told).
    void reset(int listener, short events);
    // Adds a connection's descriptor (not negative) asking for `events`;
    // `inputHeld`: the connection has input that the poll cannot see.
    void add(int descriptor, short events, bool inputHeld = false);

    // poll(2) over the entries, waiting 0 when an entry holds input; each
    // such entry is reported readable. The number of entries with events, or
    // poll's failure (-1) with errno as it leaves it.
    int poll(int timeoutMs);

    // The events the last poll returned for entry 0, and for a descriptor
    // (0 for one not in the set).
    short listenerEvents() const;
    short eventsOf(int descriptor) const;

    std::size_t size() const { return entries.size(); }

private:
    std::vector<pollfd> entries;
    std::vector<int> entryOf;  // indexed by descriptor: entry number, or -1
    std::vector<std::size_t> holdingInput;  // entry numbers
};

}  // namespace TolvadProtocol
