#include "server/ReplyCache.h"

#include "database/Packet.h"

namespace TolvadProtocol {

void dbp_uncachePackets(int limit, dbp_packetList** head, dbp_packetList** tail) {
    if (head == nullptr) {
        return;
    }
    while (*head != nullptr && (limit < 0 || (*head)->packet == nullptr || (*head)->packet->seq < limit)) {
        dbp_packetList* node = *head;
        *head = node->next;
        dbp_destroyPacket(node->packet);
        delete node;
    }
    if (*head == nullptr && tail != nullptr) {
        *tail = nullptr;
    }
}

}  // namespace TolvadProtocol
