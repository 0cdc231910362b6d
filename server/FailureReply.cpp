/*
 * Copies the class and type out of the prepared reply before destroying it, since the failure
 * reply is built from both.
 */
#include "server/FailureReply.h"

namespace TolvadProtocol {

dbp_packet* serverBadPacket(dbp_packet* reply, const char* text) {
    char replyClass = '0';
    char replyType = '0';
    if (reply != nullptr) {
        replyClass = reply->replyClass;
        replyType = reply->replyType;
        dbp_destroyPacket(reply);
    }
    return dbp_errorPacket(replyClass, replyType, text);
}

}  // namespace TolvadProtocol
