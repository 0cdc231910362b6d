#pragma once
// The packet reader of each connection (database/PacketReader.h). A reader
// keeps a packet that arrived in part, so it belongs to one stream: when a
// connection's stream changes (a reconnect hands it another, a broken one was
// dropped) its reader starts afresh.
#include <memory>
#include <unordered_map>

#include "database/PacketReader.h"

class IPC;

namespace TolvadProtocol {

class Process;
struct ProcessList;

class ConnectionReaders {
public:
    // The reader of the connection's current stream.
    PacketReader& readerFor(const Process* connection);
    // Drops the reader of a connection that is released.
    void forget(const Process* connection);
    // Drops the readers of connections that are no longer listed or have no
    // stream.
    void sweep(const ProcessList& list);
    void clear() { readers.clear(); }
    std::size_t size() const { return readers.size(); }

private:
    struct Entry {
        const IPC* stream = nullptr;
        std::unique_ptr<PacketReader> reader;
    };
    std::unordered_map<const Process*, Entry> readers;
};

}  // namespace TolvadProtocol
