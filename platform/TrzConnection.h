#pragma once
// One secure connection: an OpenSSL connection whose records move through
// the program's I/O callbacks, the handshake under an optional deadline, and
// the validation of the partner's chain, revocation lists included.
#include "platform/TrzEnvironment.h"

#include <memory>
#include <string>
#include <vector>

namespace trz {

class Connection : public trz_object {
public:
    explicit Connection(std::shared_ptr<Environment> environment);
    ~Connection() override;

    // False when OpenSSL could not make the connection.
    bool made() const { return ssl_ != nullptr; }

    // Sets the verification mode and the callbacks of this class on an
    // environment's context.
    static void installCallbacks(SSL_CTX* context, int verifyMode);

    int setBuffer(int id, const void* bytes, int length);
    int setNumber(int id, int value);
    int setCallback(int id, const void* callback);
    int getBuffer(int id, const char** bytes, int* length) const;
    int getNumber(int id, int* value) const;
    int certificateInfo(int id, const trz_cert_element** elements, int* count);
    const trz_key_label_node* keyLabels() const { return environment_->keyLabels(); }

    int handshake();
    int read(void* buffer, int size, int* count);
    int write(const void* bytes, int length, int* count);
    // Sends the closing alert of an established connection.
    void shutdown();

private:
    enum class State { Opened, Handshaking, Established, Failed };

    static BIO_METHOD* bioMethod();
    static int bioRead(BIO* bio, char* buffer, int length);
    static int bioWrite(BIO* bio, const char* buffer, int length);
    static long bioControl(BIO* bio, int command, long number, void* pointer);
    static int verifyCallback(int ok, X509_STORE_CTX* store);
    static int chainCallback(X509_STORE_CTX* store, void* unused);
    static int certificateCallback(SSL* ssl, void* unused);

    int transfer(BIO* bio, bool reading, void* buffer, int length);
    bool waitUntilReady(short events);
    int useKey(const std::string& label);
    int selectCertificate();
    bool acceptsMissingCrl(X509_STORE_CTX* store, X509* cert) const;
    bool acceptsSha1Signature(X509* cert) const;
    int verifyChain(X509_STORE_CTX* store);
    int prepareRevocation(X509_STORE_CTX* store);
    bool chainIsSha2Signed(X509_STORE_CTX* store);
    void recordValidationFailure(int value, X509* cert);
    void resetTransferState();
    int handshakeFailure(int result);
    int transferFailure(int result);

    std::shared_ptr<Environment> environment_;
    SslPtr ssl_;
    State state_ = State::Opened;
    int failedCode_ = TRZ_OK;
    int fd_ = -1;
    trz_io_callbacks io_{};
    std::vector<unsigned char> userData_;
    std::string label_;
    int handshakeTimeoutMs_ = 0;
    bool handshakeSteps_ = false;  // TRZ_HANDSHAKE_STEPS

    // What the callbacks met during the latest call.
    bool inHandshake_ = false;
    bool hasDeadline_ = false;
    bool waitsInHandshake_ = false;  // the handshake waits for the descriptor up to the deadline
    Clock::time_point deadline_;
    bool deadlinePassed_ = false;
    bool wouldBlock_ = false;
    bool endOfStream_ = false;
    int ioError_ = 0;
    int selectionCode_ = TRZ_OK;

    int validationError_ = 0;
    std::string validationSubject_;
    CrlStackPtr crls_;
    std::unique_ptr<CertElements> partnerCertificate_;
    std::unique_ptr<CertElements> localCertificate_;
};

}  // namespace trz
