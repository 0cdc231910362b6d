/*
 * Turns a stored broker URI and login into a live connection: the constructor only keeps the
 * strings, and each createConnection call parses the URI, connects a new client and wraps it.
 */
#include "platform/ActiveMQConnectionFactory.h"

#include "platform/StompClient.h"
#include "platform/StompCms.h"

namespace activemq {
namespace core {

ActiveMQConnectionFactory::ActiveMQConnectionFactory(const std::string& brokerURI, const std::string& username,
                                                     const std::string& password)
    : brokerURI_(brokerURI), username_(username), password_(password) {}

std::unique_ptr<cms::Connection> ActiveMQConnectionFactory::createConnection() {
    stomp::BrokerAddress address;
    // A bad URI therefore surfaces here and not at construction, before any connection is
    // attempted.
    if (const char* failure = stomp::parseBrokerUri(brokerURI_, &address)) throw cms::CMSException(failure);
    return stomp::makeConnection(stomp::StompClient::connect(address, username_, password_));
}

}  // namespace core
}  // namespace activemq
