/*
 * Keeps one lazily made packet reader per connection, paired with the stream it was made for;
 * stored connection pointers serve as map keys and are never followed.
 */
#include "server/ConnectionReaders.h"

#include <unordered_set>

#include "server/ProcessTable.h"

namespace TolvadProtocol {

PacketReader& ConnectionReaders::readerFor(const Process* connection) {
    Entry& entry = readers[connection];
    if (!entry.reader || entry.stream != connection->stream) {
        entry.reader = std::make_unique<PacketReader>();
        entry.stream = connection->stream;
    }
    // The reader lives on the heap, so this reference survives a rehash of the map, but not a
    // stream change, forget or sweep.
    return *entry.reader;
}

void ConnectionReaders::forget(const Process* connection) { readers.erase(connection); }

void ConnectionReaders::sweep(const ProcessList& list) {
    if (readers.empty()) return;
    std::unordered_set<const Process*> live;
    for (const Process* connection = list.head; connection != nullptr; connection = connection->next) {
        if (connection->stream != nullptr) live.insert(connection);
    }
    for (auto entry = readers.begin(); entry != readers.end();) {
        entry = live.count(entry->first) != 0 ? std::next(entry) : readers.erase(entry);
    }
}

}  // namespace TolvadProtocol
