#pragma once
// SSL::SecureSocket, the TLS ISocket. It owns a connected PlainSocket, opens
// a toolkit connection on the factory's server environment (an accepted
// connection) or client environment, and lets the toolkit move its records
// through the plain socket by two I/O callbacks. initialize() runs the
// handshake, fetches both certificates and, on a client, checks that the
// server's certificate names the host that was dialled (ignoring case). The
// toolkit checks chains, dates and revocation under the environment's rules.
//
// Every toolkit call that opens, initialises or closes the connection or
// reads certificate data is written to the program log at level 3.
#include "general/ISocket.h"
#include "general/PlainSocket.h"
#include "general/SslCertificate.h"
#include "general/SslTrzWrapper.h"

#include <memory>
#include <string>

namespace SSL {

class SslEnvFactory;

class SecureSocket : public ISocket {
public:
    // Takes over plainSocket. A server socket opens its connection on the
    // server environment and must complete its whole handshake within the
    // configuration's receive time-out; a client socket uses the client
    // environment and expects the server's certificate to carry
    // expectedPeerCN. Throws SecureCommsException; the plain socket is then
    // closed.
    SecureSocket(SslEnvFactory* factory, std::unique_ptr<PlainSocket> plainSocket, bool isServer,
                 const std::string& expectedPeerCN);
    // close()
    ~SecureSocket() override;

    // The handshake and the certificate checks; throws SecureCommsException
    // with the reason. A second call throws "Usage: already initialized.".
    void initialize() override;
    // The handshake in steps that never wait (the toolkit's handshake steps,
    // receives of the handshake without waiting); the time-out counts from
    // the first step.
    bool advanceInitialization() override;
    // Before initialize() both throw "Usage: not yet initialized.  Call
    // initialize().". -1 with error 11 when nothing moved within the
    // time-out, 5 for any other failure; recv gives 0 when the peer closed
    // the connection.
    int send(const unsigned char* bytes, int length, int& error) override;
    int recv(unsigned char* buffer, int size, int& error, int timeoutMs) override;
    int getRawSocket() override;
    // Ends the TLS connection (with its closing alert once established),
    // then closes the plain socket. A second call does nothing more.
    void close() override;
    // True at once for a negative time-out or when decrypted bytes wait;
    // otherwise whether the plain socket has data within the time-out.
    bool isDataAvailable(int timeoutMs) override;
    // "Uninitialised" before initialize(), then the partner certificate's
    // description.
    std::string getTextualDescription() override;
    // Subject name and fingerprint of the partner's certificate; empty before
    // initialize() and when the certificate has none.
    std::string getPartnerCN() const override;
    std::string getPartnerFingerprint() const override;
    // The partner certificate's printable distinguished name;
    // "Uninitialised" before initialize().
    std::string getDN() const;

    // Decrypted bytes wait inside the TLS layer: a receive returns them
    // without waiting on the socket, and a poll of the descriptor does not
    // see them.
    bool hasBufferedInput() override;
    // Queued output is the encrypted bytes the plain socket keeps: the TLS
    // layer never waits for the descriptor.
    void setQueueOutput(bool on) override;
    std::size_t pendingOutput() const override;
    long flushOutput(int& error) override;

private:
    // The toolkit connection handle, closed when it ends.
    class TRZHandleHelper {
    public:
        TRZHandleHelper(SslTrzWrapper& table, bool isServer);
        ~TRZHandleHelper();
        TRZHandleHelper(const TRZHandleHelper&) = delete;
        TRZHandleHelper& operator=(const TRZHandleHelper&) = delete;

        // Closes the connection when one is held.
        void close();
        const char* socketType() const { return isServer ? "server socket" : "client socket"; }

        trz_handle handle = nullptr;

    private:
        SslTrzWrapper& trz;
        bool isServer;
    };

    static int readCallback(int descriptor, void* buffer, int length, void* userData);
    static int writeCallback(int descriptor, const void* buffer, int length, void* userData);
    static SecureSocket* socketOf(void* userData);

    void trzErrorHelper(int code, const char* action) const;
    [[noreturn]] void initFailure(const std::string& text) const;
    void checkHandshakeCode(int code);
    void checkServerHandshakeCode(int code, const std::string& codeText);
    void checkClientHandshakeCode(int code);
    void logValidationError() const;
    std::unique_ptr<SslCertificate> retrieveCertificate(int which) const;
    void validateCertificates();
    // After the handshake: the certificates and their checks.
    void finishInitialization();
    void requireInitialised() const;
    // Decrypted bytes waiting in the toolkit, -1 when it cannot say.
    int bufferedBytes() const;

    std::unique_ptr<PlainSocket> plainSocket;
    TRZHandleHelper handleHelper;
    int receiveTimeout = 0;  // milliseconds
    std::string expectedPeerCN;
    bool initialised = false;
    bool inSteps = false;  // the handshake runs in steps: its receives do not wait
    bool isServer;
    std::unique_ptr<SslCertificate> localCertificate;
    std::unique_ptr<SslCertificate> partnerCertificate;
    SslTrzWrapper& trz;
};

}  // namespace SSL
