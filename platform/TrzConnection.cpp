/*
 * Runs one TLS connection over OpenSSL, with its bytes moved by read and write callbacks the
 * caller supplies. A custom BIO leads from the SSL object to transfer(), which notes an end of
 * stream, an I/O error or a wait in fields that are cleared before an operation and turned into
 * TRZ codes after it. The callbacks must be set before handshake(), and data flows only once that
 * has succeeded. During the handshake OpenSSL calls back to choose a certificate and to verify the
 * partner's chain. A failed connection stays failed and repeats its code on read and write.
 */
#include "platform/TrzConnection.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trz {
namespace {

// Inclusive bound: 64 bytes of user data are accepted, 65 are refused.
const int kMaxUserDataBytes = 64;

// Folds OpenSSL's verification errors into a few TRZ_VALIDATE values; an error not listed, such as
// a wrong certificate purpose, becomes TRZ_VALIDATE_FAILED.
int validationValue(int x509Error) {
    switch (x509Error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return TRZ_VALIDATE_EXPIRED;
    case X509_V_ERR_CERT_REVOKED:
        return TRZ_VALIDATE_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return TRZ_VALIDATE_CHAIN_NOT_TRUSTED;
    // A list that is there but cannot be used counts as unavailable too, for example one that has
    // expired or whose signature does not verify.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        return TRZ_VALIDATE_CRL_UNAVAILABLE;
    default:
        return TRZ_VALIDATE_FAILED;
    }
}

bool isSha2(int digest) {
    return digest == NID_sha224 || digest == NID_sha256 || digest == NID_sha384 || digest == NID_sha512;
}

Connection* connectionOf(SSL* ssl) { return ssl == nullptr ? nullptr : static_cast<Connection*>(SSL_get_app_data(ssl)); }

// While OpenSSL verifies a handshake's chain, the store context carries the SSL object in this
// ex-data slot, and the SSL object carries the connection as its app data.
Connection* connectionOf(X509_STORE_CTX* store) {
    return connectionOf(static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx())));
}

}  // namespace

// Does not throw when OpenSSL fails to deliver an object: an empty ssl_ marks a connection that
// could not be set up.
Connection::Connection(std::shared_ptr<Environment> environment)
    : trz_object(Kind::Connection), environment_(std::move(environment)), ssl_(SSL_new(environment_->context())) {
    if (!ssl_) return;
    BIO* bio = BIO_new(bioMethod());
    if (bio == nullptr) {
        ssl_.reset();
        return;
    }
    // The BIO points back here for the I/O functions, and the SSL object below for the certificate
    // and chain callbacks, so the connection must keep its address while they exist.
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // One BIO serves both directions; SSL_set_bio takes over its single reference, so it is freed
    // with the SSL object.
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_app_data(ssl_.get(), this);
    if (environment_->isServer()) {
        SSL_set_accept_state(ssl_.get());
    } else {
        SSL_set_connect_state(ssl_.get());
    }
}

Connection::~Connection() = default;

// The chain callback takes the place of OpenSSL's own call of X509_verify_cert, so verifyChain()
// has to make that call itself; verifyCallback then hears the findings made inside it.
void Connection::installCallbacks(SSL_CTX* context, int verifyMode) {
    SSL_CTX_set_verify(context, verifyMode, verifyCallback);
    SSL_CTX_set_cert_verify_callback(context, chainCallback, nullptr);
    SSL_CTX_set_cert_cb(context, certificateCallback, nullptr);
}

BIO_METHOD* Connection::bioMethod() {
    // Made on first use, which C++ guarantees to happen once even with several threads, and shared
    // by later connections.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "trz callbacks");
        if (made != nullptr) {
            BIO_meth_set_read(made, bioRead);
            BIO_meth_set_write(made, bioWrite);
            BIO_meth_set_ctrl(made, bioControl);
        }
        return made;
    }();
    return method;
}

int Connection::bioRead(BIO* bio, char* buffer, int length) {
    // A retry flag left from an earlier wait would make a later hard error look like
    // SSL_ERROR_WANT_READ.
    BIO_clear_retry_flags(bio);
    return static_cast<Connection*>(BIO_get_data(bio))->transfer(bio, true, buffer, length);
}

int Connection::bioWrite(BIO* bio, const char* buffer, int length) {
    BIO_clear_retry_flags(bio);
    return static_cast<Connection*>(BIO_get_data(bio))->transfer(bio, false, const_cast<char*>(buffer), length);
}

// OpenSSL flushes after its handshake messages and takes a refusal for an error. Nothing is
// buffered here, so a flush succeeds at once; other commands answer 0.
long Connection::bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Moves bytes through the caller's callback. In the handshake, with a
// deadline, it waits for the descriptor first, so that no callback waits
// past the deadline, and a callback's EAGAIN only means waiting on.
int Connection::transfer(BIO* bio, bool reading, void* buffer, int length) {
    // The callback gets the connection's own copy of the user data, or null when there is none.
    void* userData = userData_.empty() ? nullptr : userData_.data();
    for (;;) {
        if (!waitUntilReady(reading ? POLLIN : POLLOUT)) break;
        errno = 0;
        const int moved = reading ? io_.read(fd_, buffer, length, userData) : io_.write(fd_, buffer, length, userData);
        if (moved > 0 && moved <= length) return moved;
        if (moved == 0 && reading) {
            endOfStream_ = true;
            return 0;
        }
        // A write that moves nothing counts as a wait, and a count above the length asked for as
        // EIO: with a length of 100, a result of 101 is not passed on to OpenSSL.
        const int error = moved == 0 ? EAGAIN : moved < 0 ? errno : EIO;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            ioError_ = error;
            return -1;
        }
        if (!waitsInHandshake_) break;
    }
    // The retry flag makes SSL_get_error report a wait instead of SSL_ERROR_SYSCALL. A deadline
    // that runs out leaves through here as well, told apart by deadlinePassed_.
    wouldBlock_ = true;
    if (reading) {
        BIO_set_retry_read(bio);
    } else {
        BIO_set_retry_write(bio);
    }
    return -1;
}

bool Connection::waitUntilReady(short events) {
    if (!waitsInHandshake_) return true;
    for (;;) {
        // Computed anew in each round, so an interrupted poll does not extend the deadline. The
        // cast drops fractions: with 0.4 ms left the deadline counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) {
            deadlinePassed_ = true;
            return false;
        }
        // Without a descriptor there is nothing to poll; waiting is then up to the callback, and
        // the deadline is looked at between its calls.
        if (fd_ < 0) return true;
        pollfd entry{fd_, events, 0};
        // One poll lasts an hour at most, which keeps the value within an int. With two hours left
        // (7200000 ms) it waits 3600000 ms, returns 0 and the loop goes round again.
        const int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 3600 * 1000LL)));
        // An error on the descriptor is for the callback to report.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

int Connection::setBuffer(int id, const void* bytes, int length) {
    switch (id) {
    case TRZ_USER_DATA:
        if (length > kMaxUserDataBytes) return TRZ_ERR_BAD_VALUE;
        userData_.assign(static_cast<const unsigned char*>(bytes), static_cast<const unsigned char*>(bytes) + length);
        return TRZ_OK;
    case TRZ_KEYRING_LABEL:
        // Also from the certificate selection, inside the handshake.
        if (state_ != State::Opened && state_ != State::Handshaking) return TRZ_ERR_BAD_STATE;
        // handshake() loads the key for a label on its first call; a label set after that takes
        // effect only through selectCertificate().
        label_.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
        return TRZ_OK;
    default:
        return TRZ_ERR_BAD_ATTRIBUTE;
    }
}

int Connection::setNumber(int id, int value) {
    switch (id) {
    case TRZ_FD:
        // -1 is allowed and stands for no descriptor, which waitUntilReady() then does not poll.
        if (value < -1) return TRZ_ERR_BAD_VALUE;
        fd_ = value;
        return TRZ_OK;
    case TRZ_HANDSHAKE_TIMEOUT:
        // 0 is allowed and means a handshake without a deadline.
        if (value < 0) return TRZ_ERR_BAD_VALUE;
        handshakeTimeoutMs_ = value;
        return TRZ_OK;
    case TRZ_HANDSHAKE_STEPS:
        if (value != 0 && value != 1) return TRZ_ERR_BAD_VALUE;
        if (state_ != State::Opened) return TRZ_ERR_BAD_STATE;
        handshakeSteps_ = value == 1;
        return TRZ_OK;
    default:
        return TRZ_ERR_BAD_ATTRIBUTE;
    }
}

int Connection::setCallback(int id, const void* callback) {
    if (id != TRZ_IO_CALLBACK) return TRZ_ERR_BAD_ATTRIBUTE;
    const auto* table = static_cast<const trz_io_callbacks*>(callback);
    if (table == nullptr || table->read == nullptr || table->write == nullptr) return TRZ_ERR_BAD_PARAMETER;
    if (std::any_of(std::begin(table->unused), std::end(table->unused),
                    [](void (*entry)(void)) { return entry != nullptr; })) {
        return TRZ_ERR_BAD_VALUE;
    }
    // The table is copied, so the caller's own need not outlive this call.
    io_ = *table;
    return TRZ_OK;
}

// The text stays the connection's: the pointer holds only until that value changes. A value not
// set gives an empty text and TRZ_OK, not an error.
int Connection::getBuffer(int id, const char** bytes, int* length) const {
    const std::string* value = nullptr;
    switch (id) {
    case TRZ_VALIDATION_FAILURE_CERT:
        value = &validationSubject_;
        break;
    case TRZ_KEYRING_LABEL:
        value = &label_;
        break;
    default:
        return TRZ_ERR_BAD_ATTRIBUTE;
    }
    *bytes = value->c_str();
    if (length != nullptr) *length = static_cast<int>(value->size());
    return TRZ_OK;
}

int Connection::getNumber(int id, int* value) const {
    switch (id) {
    case TRZ_CERT_VALIDATION_ERROR:
        *value = validationError_;
        return TRZ_OK;
    case TRZ_FD:
        *value = fd_;
        return TRZ_OK;
    case TRZ_HANDSHAKE_TIMEOUT:
        *value = handshakeTimeoutMs_;
        return TRZ_OK;
    case TRZ_HANDSHAKE_STEPS:
        *value = handshakeSteps_ ? 1 : 0;
        return TRZ_OK;
    default:
        return TRZ_ERR_BAD_ATTRIBUTE;
    }
}

int Connection::certificateInfo(int id, const trz_cert_element** elements, int* count) {
    if (id != TRZ_CERT_PARTNER && id != TRZ_CERT_LOCAL) return TRZ_ERR_BAD_ATTRIBUTE;
    // After a failed handshake too: which certificate this side had presented
    // tells why the partner refused it.
    if (state_ == State::Opened || state_ == State::Handshaking) return TRZ_ERR_BAD_STATE;
    // Built on the first request and kept, so the pointers handed out stay valid and later calls
    // return the same array.
    std::unique_ptr<CertElements>& held = id == TRZ_CERT_PARTNER ? partnerCertificate_ : localCertificate_;
    if (!held) {
        // Both functions only lend the certificate, so there is no reference to free.
        X509* cert = id == TRZ_CERT_PARTNER ? SSL_get0_peer_certificate(ssl_.get()) : SSL_get_certificate(ssl_.get());
        if (cert == nullptr) return TRZ_ERR_NO_CERTIFICATE;
        held = std::make_unique<CertElements>(cert);
    }
    *elements = held->elements();
    *count = held->count();
    return TRZ_OK;
}

// SSL_get_error also looks at the thread's error queue, where an entry left by another operation
// would turn a plain wait into a failure. The selection and validation failures are not cleared
// here, as they last for the connection.
void Connection::resetTransferState() {
    ERR_clear_error();
    deadlinePassed_ = false;
    wouldBlock_ = false;
    endOfStream_ = false;
    ioError_ = 0;
}

int Connection::handshake() {
    if (state_ != State::Opened && state_ != State::Handshaking) return TRZ_ERR_BAD_STATE;
    if (io_.read == nullptr || io_.write == nullptr) return TRZ_ERR_BAD_STATE;
    resetTransferState();
    if (state_ == State::Opened) {
        if (!label_.empty()) {
            const int rc = useKey(label_);
            if (rc != TRZ_OK) {
                state_ = State::Failed;
                failedCode_ = rc;
                return rc;
            }
        }
        state_ = State::Handshaking;
        // Set on the first call only, so that steps share one deadline: with a time-out of 5000
        // ms, a step 4 s after the first call may go on and one after 5 s fails.
        deadline_ = Clock::now() + std::chrono::milliseconds(handshakeTimeoutMs_);
    }
    hasDeadline_ = handshakeTimeoutMs_ > 0;
    // In steps the handshake never waits; its deadline is checked at each step.
    waitsInHandshake_ = hasDeadline_ && !handshakeSteps_;
    if (handshakeSteps_ && hasDeadline_ && Clock::now() >= deadline_) deadlinePassed_ = true;
    inHandshake_ = true;
    // A passed deadline skips OpenSSL altogether; with no other cause recorded, handshakeFailure()
    // then answers TRZ_WOULD_BLOCK.
    const int result = deadlinePassed_ ? -1 : SSL_do_handshake(ssl_.get());
    inHandshake_ = false;
    waitsInHandshake_ = false;
    if (result == 1) {
        state_ = State::Established;
        return TRZ_OK;
    }
    // Pending needs a real wait with no failure recorded. Without steps a wait is final: it falls
    // through and the connection fails.
    if (handshakeSteps_ && !deadlinePassed_ && wouldBlock_ && selectionCode_ == TRZ_OK && validationError_ == 0) {
        const int sslError = SSL_get_error(ssl_.get(), result);
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return TRZ_HANDSHAKE_PENDING;
        }
    }
    // The code is kept because later calls of read() and write() return it.
    state_ = State::Failed;
    failedCode_ = handshakeFailure(result);
    ERR_clear_error();
    return failedCode_;
}

int Connection::handshakeFailure(int result) {
    // Taken before anything else, because it depends on the error queue and on the result of the
    // call just made.
    const int sslError = SSL_get_error(ssl_.get(), result);
    const unsigned long error = ERR_peek_error();
    const bool fromSsl = ERR_GET_LIB(error) == ERR_LIB_SSL;
    // OpenSSL reports a received alert as SSL_AD_REASON_OFFSET (1000) plus the alert number, so
    // handshake_failure (40) arrives as 1040.
    const int reason = ERR_GET_REASON(error);
    // The order decides which cause is named. A refused selection or a rejected chain also leaves
    // a general OpenSSL error behind, so the causes recorded on this side come first.
    if (selectionCode_ != TRZ_OK) return selectionCode_;
    const long verifyResult = SSL_get_verify_result(ssl_.get());
    if (validationError_ == 0 && verifyResult != X509_V_OK) {
        recordValidationFailure(validationValue(static_cast<int>(verifyResult)), nullptr);
    }
    if (validationError_ != 0) return TRZ_ERR_BAD_PEER_CERTIFICATE;
    if (deadlinePassed_ || sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) return TRZ_WOULD_BLOCK;
    if (fromSsl && reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return TRZ_ERR_NO_CERTIFICATE;
    // A fatal alert from the partner.
    if (fromSsl && reason >= SSL_AD_REASON_OFFSET) return TRZ_ERR_SOCKET_CLOSED;
    if (endOfStream_ || ioError_ == ECONNRESET || ioError_ == EPIPE) return TRZ_ERR_SOCKET_CLOSED;
    if (ioError_ != 0 || sslError == SSL_ERROR_SYSCALL) return TRZ_ERR_SOCKET_IO;
    return TRZ_ERR_BAD_MESSAGE;
}

int Connection::read(void* buffer, int size, int* count) {
    *count = 0;
    if (state_ == State::Failed) return failedCode_;
    if (state_ != State::Established) return TRZ_ERR_BAD_STATE;
    // A null buffer with size 0 asks how many decrypted bytes are waiting, without reading from
    // the partner.
    if (buffer == nullptr && size == 0) {
        *count = SSL_pending(ssl_.get());
        return TRZ_OK;
    }
    if (buffer == nullptr || size < 0) return TRZ_ERR_BAD_PARAMETER;
    if (size == 0) return TRZ_OK;
    resetTransferState();
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_.get(), buffer, static_cast<std::size_t>(size), &got);
    if (result == 1) {
        *count = static_cast<int>(got);
        return TRZ_OK;
    }
    return transferFailure(result);
}

int Connection::write(const void* bytes, int length, int* count) {
    *count = 0;
    if (state_ == State::Failed) return failedCode_;
    if (state_ != State::Established) return TRZ_ERR_BAD_STATE;
    if ((bytes == nullptr && length != 0) || length < 0) return TRZ_ERR_BAD_PARAMETER;
    resetTransferState();
    const auto* data = static_cast<const unsigned char*>(bytes);
    int written = 0;
    // A length of 0 never reaches SSL_write_ex and succeeds with a count of 0.
    while (written < length) {
        std::size_t moved = 0;
        const int result = SSL_write_ex(ssl_.get(), data + written, static_cast<std::size_t>(length - written), &moved);
        // The count also tells what was accepted before a failure: with 100 bytes to send, 60
        // accepted and then a wait, it is 60 and the code is TRZ_WOULD_BLOCK.
        if (result != 1) {
            *count = written;
            return transferFailure(result);
        }
        written += static_cast<int>(moved);
    }
    *count = written;
    return TRZ_OK;
}

// Nothing within the callback's time-out leaves the connection usable; any
// other failure ends it.
int Connection::transferFailure(int result) {
    const int sslError = SSL_get_error(ssl_.get(), result);
    int code = TRZ_ERR_BAD_MESSAGE;
    // Tested first, since a wait has to return before state_ is changed.
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return TRZ_WOULD_BLOCK;
    }
    // The partner's close_notify gives SSL_ERROR_ZERO_RETURN, a stream that just ends sets
    // endOfStream_; callers get the same code for both.
    if (sslError == SSL_ERROR_ZERO_RETURN || endOfStream_ || ioError_ == ECONNRESET || ioError_ == EPIPE) {
        code = TRZ_ERR_SOCKET_CLOSED;
    } else if (ioError_ != 0 || sslError == SSL_ERROR_SYSCALL) {
        code = TRZ_ERR_SOCKET_IO;
    }
    ERR_clear_error();
    state_ = State::Failed;
    failedCode_ = code;
    return code;
}

// Sends close_notify without waiting for the partner's answer, and ignores a failure to send it.
// Later reads and writes then return TRZ_ERR_SOCKET_CLOSED.
void Connection::shutdown() {
    if (state_ != State::Established) return;
    resetTransferState();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    state_ = State::Failed;
    failedCode_ = TRZ_ERR_SOCKET_CLOSED;
}

int Connection::useKey(const std::string& label) {
    const KeyRingEntry* entry = environment_->keyRing().find(label);
    if (entry == nullptr) return TRZ_ERR_BAD_KEYFILE_LABEL;
    SSL* ssl = ssl_.get();
    // The certificate goes first because SSL_use_PrivateKey checks the key against the certificate
    // already loaded. Clearing the chain keeps issuers of an earlier key from being sent with this
    // one.
    if (SSL_use_certificate(ssl, entry->chain.front().get()) != 1 || SSL_use_PrivateKey(ssl, entry->key.get()) != 1 ||
        SSL_clear_chain_certs(ssl) != 1) {
        ERR_clear_error();
        return TRZ_ERR_BAD_CERTIFICATE;
    }
    // Entry 0 is the certificate itself, loaded above; the rest are its issuers. The add1 call
    // takes a reference of its own, so the key ring keeps its certificates.
    for (std::size_t i = 1; i < entry->chain.size(); ++i) {
        if (SSL_add1_chain_cert(ssl, entry->chain[i].get()) != 1) return TRZ_ERR_BAD_CERTIFICATE;
    }
    return TRZ_OK;
}

// Called by OpenSSL when it needs a certificate to present: a client with
// no key of its own lets the program's selection callback choose one.
int Connection::certificateCallback(SSL* ssl, void*) {
    Connection* connection = connectionOf(ssl);
    // Returning 1 lets the handshake go on with what is loaded. A client whose label was set
    // beforehand already has its certificate and is not asked again.
    if (connection == nullptr || SSL_get_certificate(ssl) != nullptr || connection->environment_->isServer()) {
        return 1;
    }
    // An exception must not pass through OpenSSL's C code. The 0 ends the handshake, and
    // selectionCode_ tells handshakeFailure() why.
    try {
        return connection->selectCertificate();
    } catch (...) {
        connection->selectionCode_ = TRZ_ERROR_UNKNOWN_ERROR;
        return 0;
    }
}

int Connection::selectCertificate() {
    const trz_cert_select_fn select = environment_->certificateSelector();
    if (select == nullptr) return 1;
    // The program's callback gets this connection and can set TRZ_KEYRING_LABEL on it, which
    // setBuffer() allows while handshaking.
    const int code = select(this);
    if (code != TRZ_OK) {
        selectionCode_ = code;
        return 0;
    }
    // Success without a label means going on without a certificate; whether that is enough is for
    // the server to decide.
    if (label_.empty()) return 1;
    const int rc = useKey(label_);
    if (rc != TRZ_OK) {
        selectionCode_ = rc;
        return 0;
    }
    return 1;
}

int Connection::chainCallback(X509_STORE_CTX* store, void*) {
    Connection* connection = connectionOf(store);
    if (connection == nullptr) return 0;
    try {
        return connection->verifyChain(store);
    } catch (...) {
        connection->recordValidationFailure(TRZ_VALIDATE_FAILED, nullptr);
        return 0;
    }
}

// The partner's chain: first whether it reaches a trust anchor at all; only
// then are its revocation lists fetched, and the verification that counts
// runs with them.
int Connection::verifyChain(X509_STORE_CTX* store) {
    // Must run before X509_verify_cert, because it puts the lists and the flags for checking them
    // into `store`.
    if (environment_->crlChecks() && prepareRevocation(store) == 0) return 0;
    if (X509_verify_cert(store) <= 0) {
        // Counts only when verifyCallback has recorded nothing, since the first record stays.
        recordValidationFailure(validationValue(X509_STORE_CTX_get_error(store)), X509_STORE_CTX_get_current_cert(store));
        return 0;
    }
    return !environment_->strictSha2() || chainIsSha2Signed(store) ? 1 : 0;
}

// 0 when a revocation list is not available (the failure recorded), 1 when
// the verification may go on, with the lists when the chain is trusted.
int Connection::prepareRevocation(X509_STORE_CTX* store) {
    // The trial needs a context of its own, because a context can run X509_verify_cert only once
    // after its initialisation.
    X509StoreCtxPtr probe(X509_STORE_CTX_new());
    if (!probe || X509_STORE_CTX_init(probe.get(), X509_STORE_CTX_get0_store(store), X509_STORE_CTX_get0_cert(store),
                                      X509_STORE_CTX_get0_untrusted(store)) != 1) {
        return 1;
    }
    // Carries over the settings of the handshake's verification, such as the purpose the
    // certificate must serve; a new context starts with defaults.
    X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(probe.get()), X509_STORE_CTX_get0_param(store));
    if (X509_verify_cert(probe.get()) <= 0) return 1;  // the verification below says why
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(environment_->crlTimeoutSeconds());
    // Fetching lists must not outlast the handshake: with 10 s allowed for lists but 4 s left for
    // the handshake, it ends after 4 s.
    if (hasDeadline_) deadline = std::min(deadline, deadline_);
    crls_.reset(sk_X509_CRL_new_null());
    if (!crls_) return 1;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(probe.get());
    const int missing =
        gatherCrls(chain, environment_->crlCache(), environment_->crlMaxResponseBytes(), deadline, crls_.get());
    // A negative value means no list is missing; otherwise it is a position in the chain, where 0
    // is the partner's own certificate and 1 its issuer.
    if (missing >= 0) {
        X509* cert = sk_X509_value(chain, missing);
        recordValidationFailure(TRZ_VALIDATE_CRL_UNAVAILABLE, cert);
        // OpenSSL takes the verify result and the alert it sends from the context, so the failure
        // has to be stored there as well.
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_GET_CRL);
        X509_STORE_CTX_set_error_depth(store, missing);
        X509_STORE_CTX_set_current_cert(store, cert);
        return 0;
    }
    // The set0 call does not take ownership. The lists are held in a member because they must live
    // until verifyChain() has finished with `store`.
    X509_STORE_CTX_set0_crls(store, crls_.get());
    // X509_V_FLAG_CRL_CHECK alone covers the partner's own certificate; with
    // X509_V_FLAG_CRL_CHECK_ALL the whole chain is checked.
    X509_STORE_CTX_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    return 1;
}

bool Connection::chainIsSha2Signed(X509_STORE_CTX* store) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    // The last certificate is left out, as trust in it does not rest on its signature: a chain of
    // three has depths 0 and 1 checked, a chain of one none.
    for (int depth = 0; depth + 1 < sk_X509_num(chain); ++depth) {
        X509* cert = sk_X509_value(chain, depth);
        int digest = NID_undef;
        int key = NID_undef;
        const bool known = X509_get_signature_info(cert, &digest, &key, nullptr, nullptr) == 1;
        // Ed25519 and Ed448 signatures name no separate digest, so they are recognised by their
        // key type. A signature that cannot be identified is refused.
        if (known && (isSha2(digest) || key == NID_ED25519 || key == NID_ED448)) continue;
        recordValidationFailure(TRZ_VALIDATE_FAILED, cert);
        X509_STORE_CTX_set_error(store, X509_V_ERR_CA_MD_TOO_WEAK);
        X509_STORE_CTX_set_error_depth(store, depth);
        X509_STORE_CTX_set_current_cert(store, cert);
        return false;
    }
    return true;
}

// Called by OpenSSL for every finding of the verification.
int Connection::verifyCallback(int ok, X509_STORE_CTX* store) {
    if (ok == 1) return 1;
    Connection* connection = connectionOf(store);
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    const int error = X509_STORE_CTX_get_error(store);
    if (connection == nullptr) return 0;
    // Returning 1 drops the finding and lets the verification go on. These two findings can be
    // forgiven; others are recorded and end it.
    if (error == X509_V_ERR_UNABLE_TO_GET_CRL && connection->acceptsMissingCrl(store, cert)) return 1;
    if (error == X509_V_ERR_CA_MD_TOO_WEAK && connection->acceptsSha1Signature(cert)) return 1;
    // Recording builds a string and may throw, which must not reach OpenSSL; the 0 below refuses
    // the chain in either case.
    try {
        connection->recordValidationFailure(validationValue(error), cert);
    } catch (...) {
    }
    return 0;
}

// The trust anchor and certificates that name no distribution point have no
// list to check.
bool Connection::acceptsMissingCrl(X509_STORE_CTX* store, X509* cert) const {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    // The anchor is the last in the chain: with three certificates it is the one at depth 2.
    return cert == nullptr || X509_STORE_CTX_get_error_depth(store) == sk_X509_num(chain) - 1 ||
           !hasDistributionPoints(cert);
}

// A certificate signed with SHA-1, while the signature algorithms allow it.
bool Connection::acceptsSha1Signature(X509* cert) const {
    int digest = NID_undef;
    // Only SHA-1 is let through here; a certificate signed with MD5 stays refused whatever the
    // setting.
    return cert != nullptr && environment_->sha1CertificatesAllowed() &&
           X509_get_signature_info(cert, &digest, nullptr, nullptr, nullptr) == 1 && digest == NID_sha1;
}

void Connection::recordValidationFailure(int value, X509* cert) {
    // The first failure is the one reported. Several places may report the same refusal, and a
    // later, more general one must not replace the value or the subject.
    if (validationError_ != 0) return;
    validationError_ = value;
    validationSubject_ = cert != nullptr ? printableSubject(cert) : std::string();
}

}  // namespace trz
