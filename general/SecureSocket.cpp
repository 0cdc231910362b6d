// The secure socket over a plain one. Opening toolkit connections comes with
// the TLS environments; until then no environment resolves.
#include "general/SecureSocket.h"

#include "general/GeneralMessages.h"
#include "general/SecureCommsException.h"
#include "general/SslEnvFactory.h"

#include <cerrno>

namespace SSL {

namespace {

[[noreturn]] void throwNoEnvironment() {
    throw SecureCommsException(__FILE__, __LINE__,
                               TolvaException::ArgsDef(String_Secure_badEnvReference_G11NID,
                                                       String_Secure_badEnvReference_Mess_EN_PRIVATE));
}

constexpr char Uninitialised[] = "Uninitialised";

}  // namespace

SecureSocket::SecureSocket(SslEnvFactory* factory, std::unique_ptr<PlainSocket> plain, bool server,
                           const std::string& expectedPeer)
    : plainSocket(std::move(plain)), expectedPeerCN(expectedPeer), isServer(server) {
    if (factory) environment = server ? factory->getServerEnvironment() : factory->getClientEnvironment();
    if (!environment) throwNoEnvironment();
}

SecureSocket::~SecureSocket() { SecureSocket::close(); }

void SecureSocket::initialize() { throwNoEnvironment(); }

// Without an initialised connection no record moves: every transfer fails
// with an I/O error.
int SecureSocket::send(const unsigned char*, int, int& error) {
    error = EIO;
    return -1;
}

int SecureSocket::recv(unsigned char*, int, int& error, int) {
    error = EIO;
    return -1;
}

int SecureSocket::getRawSocket() { return plainSocket ? plainSocket->getRawSocket() : -1; }

void SecureSocket::close() {
    if (plainSocket) plainSocket->close();
}

bool SecureSocket::isDataAvailable(int timeoutMs) {
    if (timeoutMs < 0) return true;
    return plainSocket && plainSocket->isDataAvailable(timeoutMs);
}

std::string SecureSocket::getTextualDescription() { return Uninitialised; }

std::string SecureSocket::getPartnerCN() const { return {}; }

std::string SecureSocket::getPartnerFingerprint() const { return {}; }

std::string SecureSocket::getDN() const { return Uninitialised; }

}  // namespace SSL
