/*
 * Builds the poll entries for one turn and finds a descriptor's events through a table indexed by
 * descriptor. A turn calls reset, then add for its connections, then poll, and reads the events
 * afterwards.
 */
#include "server/PollSet.h"

namespace TolvadProtocol {

void PollSet::reset(int listener, short events) {
    // Clears just the slots the last turn used, which must happen before the entries are dropped.
    for (const pollfd& entry : entries) {
        if (entry.fd >= 0 && static_cast<std::size_t>(entry.fd) < entryOf.size()) entryOf[entry.fd] = -1;
    }
    entries.clear();
    holdingInput.clear();
    entries.push_back(pollfd{listener, events, 0});
}

void PollSet::add(int descriptor, short events, bool inputHeld) {
    if (descriptor < 0) return;
    const std::size_t index = static_cast<std::size_t>(descriptor);
    if (index >= entryOf.size()) entryOf.resize(index + 1, -1);
    entryOf[index] = static_cast<int>(entries.size());
    if (inputHeld) holdingInput.push_back(entries.size());
    entries.push_back(pollfd{descriptor, events, 0});
}

int PollSet::poll(int timeoutMs) {
    for (pollfd& entry : entries) entry.revents = 0;
    int ready = ::poll(entries.data(), entries.size(), holdingInput.empty() ? timeoutMs : 0);
    if (ready < 0) return ready;
    for (std::size_t entry : holdingInput) {
        // An entry poll already counted is not counted again: one ready entry plus one silent
        // holding entry gives 2.
        if (entries[entry].revents == 0) ++ready;
        entries[entry].revents |= POLLIN;
    }
    return ready;
}

short PollSet::listenerEvents() const { return entries.empty() ? 0 : entries[0].revents; }

// The listener has no slot in the table, so its events come from listenerEvents.
short PollSet::eventsOf(int descriptor) const {
    if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= entryOf.size()) return 0;
    const int entry = entryOf[descriptor];
    return entry < 0 ? 0 : entries[entry].revents;
}

}  // namespace TolvadProtocol
