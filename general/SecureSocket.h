#pragma once
// SSL::SecureSocket, the TLS ISocket: it owns a connected PlainSocket and
// runs a TLS connection over it on the factory's server or client
// environment, the handshake and the certificate checks in initialize().
//
// Until TLS environments can be started there is no environment to open a
// connection on: construction then throws the SecureCommsException of an
// unresolved environment reference, and the plain socket it was given is
// closed.
#include "general/ISocket.h"
#include "general/PlainSocket.h"

#include <memory>
#include <string>

namespace SSL {

class SslEnvFactory;
class SslEnvironment;

class SecureSocket : public ISocket {
public:
    // Takes over plainSocket. isServer chooses the server environment (an
    // accepted connection) or the client one; a non-empty expectedPeerCN is
    // the name the server's certificate must carry. Throws
    // SecureCommsException on failure.
    SecureSocket(SslEnvFactory* factory, std::unique_ptr<PlainSocket> plainSocket, bool isServer,
                 const std::string& expectedPeerCN);
    ~SecureSocket() override;

    void initialize() override;
    int send(const unsigned char* bytes, int length, int& error) override;
    int recv(unsigned char* buffer, int size, int& error, int timeoutMs) override;
    int getRawSocket() override;
    void close() override;
    bool isDataAvailable(int timeoutMs) override;
    std::string getTextualDescription() override;
    std::string getPartnerCN() const override;
    std::string getPartnerFingerprint() const override;
    // The distinguished name of the peer's certificate; "Uninitialised"
    // before initialize().
    std::string getDN() const;

private:
    std::unique_ptr<PlainSocket> plainSocket;
    SslEnvironment* environment = nullptr;
    std::string expectedPeerCN;
    bool initialised = false;
    bool isServer;
};

}  // namespace SSL
