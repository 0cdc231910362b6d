#pragma once
// Connections to a broker named by a URI "tcp://HOST:PORT" with an optional
// query ("?socket.tcpNoDelay=true&..."): the client connects to HOST:PORT
// (an IPv6 address in brackets; a host name is looked up within the connect
// bound) and speaks STOMP 1.2 there. The port
// defaults to 61616. Query options are accepted and ignored (TCP_NODELAY is
// always on and the client sends no heart-beats); any scheme but "tcp" is
// refused when the connection is made ("ssl" with its own text: not built).
#include <memory>
#include <string>

#include "platform/CmsConnection.h"

namespace activemq {
namespace core {

class ActiveMQConnectionFactory : public cms::ConnectionFactory {
public:
    // An empty user name sends no login.
    explicit ActiveMQConnectionFactory(const std::string& brokerURI, const std::string& username = std::string(),
                                       const std::string& password = std::string());

    // Connects within the client's bound; throws cms::CMSException with the
    // cause (a refused or unreachable address, a broker that does not
    // answer, a refused login, a bad URI).
    std::unique_ptr<cms::Connection> createConnection() override;

    const std::string& getBrokerURI() const { return brokerURI_; }

private:
    std::string brokerURI_;
    std::string username_;
    std::string password_;
};

}  // namespace core
}  // namespace activemq
