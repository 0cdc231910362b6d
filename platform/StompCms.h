#pragma once
// The broker client's cms:: classes over a STOMP connection
// (platform/StompClient.h): how destinations, messages, producers and
// consumers become frames and back. Used by ActiveMQConnectionFactory.
//
// Destinations on the wire: a queue is "/queue/NAME", a topic
// "/topic/NAME", a temporary queue or topic of this connection
// "/temp-queue/NAME" or "/temp-topic/NAME"; one the broker names for another
// connection arrives as "/remote-temp-queue/ID" or "/remote-temp-topic/ID"
// and can be sent to, not consumed.
//
// Messages on the wire: a SEND with the destination, "reply-to" when set,
// "persistent:true" for persistent delivery only, and one header per string
// property. A bytes message carries "content-length"; a text message does
// not (its body ends at the zero byte). A received MESSAGE with
// "content-length" is a bytes message, one without is a text message.
#include <memory>
#include <string>

#include "platform/CmsConnection.h"
#include "platform/StompClient.h"

namespace stomp {

// A cms::Connection over a connected client; it closes the client when it
// is closed or released.
std::unique_ptr<cms::Connection> makeConnection(std::shared_ptr<StompClient> client);

}  // namespace stomp
