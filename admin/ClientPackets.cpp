// The client's receive with its pending slot.
#include "admin/ClientPackets.h"

#include "database/DatabaseMessages.h"
#include "database/PacketReader.h"
#include "database/PacketWire.h"

namespace TolvadProtocol {

namespace {

// The client takes from the server what the server takes from a client.
PacketReader& clientReader() {
    // Static, so that a packet read only in part stays here between calls and the next receive
    // goes on with it.
    static PacketReader reader(ServerPacketLimits);
    return reader;
}

PacketPtr& pendingSlot() {
    static PacketPtr pending;
    return pending;
}

}  // namespace

bool dbp_isUnsolicited(const dbp_packet* packet) {
    return packet && packet->packetClass == 'A' &&
           (packet->packetType == 'O' || packet->packetType == 'M' || packet->packetType == 'K');
}

const char* dbp_receivePacket(IPC* ipc, dbp_packet** out, bool unsolicitedOnly) {
    if (out) *out = nullptr;
    if (!out) return String_Protocol_Error_Mess_EN_PRIVATE;
    PacketPtr& pending = pendingSlot();
    if (pending) {
        // release() empties the slot, so a held packet is handed out once; when it is kept back,
        // the caller sees null in *out and no error.
        if (!unsolicitedOnly || dbp_isUnsolicited(pending.get())) *out = pending.release();
        return nullptr;
    }
    if (!ipc) return String_Protocol_Error_Mess_EN_PRIVATE;
    dbp_packet* packet = nullptr;
    const char* failure = dbp_receivePacket(ipc, &packet, clientReader());
    if (!packet) return failure;
    // A filled slot has already returned above, so the slot is empty here and storing never
    // destroys an earlier packet.
    if (unsolicitedOnly && !dbp_isUnsolicited(packet))
        pending.reset(packet);
    else
        *out = packet;
    return nullptr;
}

void dbp_resetClientReceive() {
    clientReader().reset();
    pendingSlot().reset();
}

}  // namespace TolvadProtocol
