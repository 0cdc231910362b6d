// The TLS socket: a toolkit connection over a plain socket, its handshake and
// the checks of the certificates it brings.
#include "general/SecureSocket.h"

#include "general/GeneralMessages.h"
#include "general/Logger.h"
#include "general/SecureCommsException.h"
#include "general/SslEnvFactory.h"
#include "general/SslError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace SSL {

namespace {

// Runs a TLS connection over a PlainSocket through the toolkit's function table, trz. The
// constructor opens a connection handle and ties it to the socket. Then either one initialize call
// or repeated advanceInitialization calls perform the handshake, and finishInitialization stores
// and checks both certificates before send and recv are allowed. The toolkit moves its raw bytes
// through readCallback and writeCallback, which find this object through the user data attribute.
// Set-up failures are thrown, with texts that differ between server and client, whereas toolkit
// failures in send and recv come back as -1 with an errno value.
constexpr unsigned LogToolkitCalls = 3;
constexpr char Uninitialised[] = "Uninitialised";

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

// "first -- second", and "\nthird" when a third is given.
std::string serverMessage(const std::string& codeText, const char* first, const char* second = nullptr) {
    std::string text = codeText + " -- " + first;
    if (second) text += std::string("\n") + second;
    return text;
}

// The exception records this function's file and line, not the caller's, so the message has to
// identify the misuse.
[[noreturn]] void throwUsage(const char* id, const char* text) {
    throw SecureCommsException(__FILE__, __LINE__, TolvaException::ArgsDef(id, text));
}

}  // namespace

SecureSocket::TRZHandleHelper::TRZHandleHelper(SslTrzWrapper& table, bool server) : trz(table), isServer(server) {}

// As a member's destructor, this also runs when the SecureSocket constructor throws after opening
// the handle, a case in which ~SecureSocket does not run.
SecureSocket::TRZHandleHelper::~TRZHandleHelper() { close(); }

// Clearing the handle makes further calls do nothing, which matters because SecureSocket::close
// and the helper's destructor both come here. A failing close is only logged, so the destructor
// does not throw on account of it.
void SecureSocket::TRZHandleHelper::close() {
    if (!handle) return;
    programLog().writeLn(LogToolkitCalls, "Calling trz.secure_soc_close (%s)", socketType());
    const int code = trz.secure_soc_close(&handle);
    programLog().writeLn(LogToolkitCalls, "Returned [%s] (%s)", trz.strerror(code), socketType());
    handle = nullptr;
}

SecureSocket::SecureSocket(SslEnvFactory* factory, std::unique_ptr<PlainSocket> plain, bool server,
                           const std::string& expectedPeer)
    : plainSocket(std::move(plain)),
      handleHelper(SslTrzWrapper::getInstance(), server),
      expectedPeerCN(expectedPeer),
      isServer(server),
      trz(SslTrzWrapper::getInstance()) {
    programLog().writeLn(LogToolkitCalls, "Constructing SecureSocket");
    if (const SslConfiguration* configuration = SslEnvFactory::getConfiguration())
        receiveTimeout = configuration->getRecvTimeout();

    SslEnvironment* environment = nullptr;
    if (factory) environment = server ? factory->getServerEnvironment() : factory->getClientEnvironment();
    // A null factory leaves environment null and ends here too, as does a missing plain socket.
    // The code below uses both without further tests, so it depends on internalError not
    // returning.
    if (!environment || !environment->isStarted() || !plainSocket)
        SslError::internalError(SslError::BadEnvironmentReference, __FILE__, __LINE__);

    programLog().writeLn(LogToolkitCalls, "Calling trz.secure_soc_open (%s)", handleHelper.socketType());
    int code = trz.secure_soc_open(environment->getEnvironmentHandle(), &handleHelper.handle);
    programLog().writeLn(LogToolkitCalls, "Returned [%s], %d (%s)", trz.strerror(code), handleHelper.handle != nullptr,
                         handleHelper.socketType());
    // Must come before trzErrorHelper, which throws on failure: the helper's destructor would
    // otherwise close a handle that was never opened.
    if (code != TRZ_OK) handleHelper.handle = nullptr;
    trzErrorHelper(code, "SocOpen");

    const trz_handle connection = handleHelper.handle;
    // Logs the outcome before the check, so that the log holds the result even when the check
    // throws.
    const auto logged = [&](const char* action, int result) {
        programLog().writeLn(LogToolkitCalls, "Returned [%s]", trz.strerror(result));
        trzErrorHelper(result, action);
    };
    programLog().writeLn(LogToolkitCalls, "Calling trz.attribute_set_numeric_value with TRZ_FD");
    logged("SetHandle", trz.attribute_set_numeric_value(connection, TRZ_FD, plainSocket->getRawSocket()));

    // Static, so the table stays valid for as long as the toolkit may call through it.
    static const trz_io_callbacks callbacks = {readCallback, writeCallback, {}};
    programLog().writeLn(LogToolkitCalls, "Calling trz.attribute_set_callback with TRZ_IO_CALLBACK");
    logged("SocCallBack", trz.attribute_set_callback(connection, TRZ_IO_CALLBACK, &callbacks));

    // The attribute's content is the pointer's own bytes, not the object, so socketOf has to copy
    // a pointer out of the buffer. The object must stay at this address while the connection is
    // open.
    SecureSocket* self = this;
    programLog().writeLn(LogToolkitCalls, "Calling trz.attribute_set_buffer with TRZ_USER_DATA");
    logged("SetUserData",
           trz.attribute_set_buffer(connection, TRZ_USER_DATA, &self, static_cast<int>(sizeof self)));

    // One deadline for the whole handshake of an accepted connection, so that
    // a peer that sends nothing, or a byte now and then, cannot hold the
    // server longer than the receive time-out.
    if (isServer && receiveTimeout > 0) {
        programLog().writeLn(LogToolkitCalls, "Calling trz.attribute_set_numeric_value with TRZ_HANDSHAKE_TIMEOUT");
        logged("SetHandshakeTimeout",
               trz.attribute_set_numeric_value(connection, TRZ_HANDSHAKE_TIMEOUT, receiveTimeout));
    }
    programLog().writeLn(LogToolkitCalls, "Finished constructing SecureSocket");
}

// The qualified name states that this class's close runs; inside a destructor no override of a
// derived class could be reached anyway.
SecureSocket::~SecureSocket() { SecureSocket::close(); }

SecureSocket* SecureSocket::socketOf(void* userData) {
    if (!userData) return nullptr;
    SecureSocket* socket = nullptr;
    // Copying bytes avoids assuming that the toolkit's buffer is aligned for a pointer.
    std::memcpy(&socket, userData, sizeof socket);
    return socket;
}

// Called by the toolkit when it needs bytes from the peer. The toolkit's signature has no
// time-out, so the wait comes from receiveTimeout, which recv updates; during a handshake in steps
// 0 is passed instead. The return value has room only for -1, so the socket's error code travels
// in errno.
int SecureSocket::readCallback(int, void* buffer, int length, void* userData) {
    SecureSocket* socket = socketOf(userData);
    if (!socket) return -1;
    int error = 0;
    const int count = socket->plainSocket->recv(static_cast<unsigned char*>(buffer), length, error,
                                                socket->inSteps ? 0 : socket->receiveTimeout);
    if (count == -1) errno = error;
    return count;
}

int SecureSocket::writeCallback(int, const void* buffer, int length, void* userData) {
    SecureSocket* socket = socketOf(userData);
    if (!socket) return -1;
    int error = 0;
    const int count = socket->plainSocket->send(static_cast<const unsigned char*>(buffer), length, error);
    if (count == -1) errno = error;
    return count;
}

// Returns for TRZ_OK and throws for any other code. The recorded source line is that of this
// helper, so the action word, such as "SocOpen" or "SetHandle", is what tells the failing step. A
// server reports the toolkit's own text, a client the one from SslError.
void SecureSocket::trzErrorHelper(int code, const char* action) const {
    if (code == TRZ_OK) return;
    const char* text = isServer ? trz.strerror(code) : SslError::trzErrorString(code);
    throw SecureCommsException(__FILE__, __LINE__,
                               TolvaException::ArgsDef(Error_TREZORA_Soc_G11NID, Error_TREZORA_Soc_Mess_EN_PRIVATE,
                                                       "ACTION", action, "STRERROR", text));
}

// Always throws, which is why the switch cases ending in this call need no break.
void SecureSocket::initFailure(const std::string& text) const {
    throw SecureCommsException(__FILE__, __LINE__,
                               TolvaException::ArgsDef(Error_TREZORA_Soc_G11NID, Error_TREZORA_Soc_Mess_EN_PRIVATE,
                                                       "ACTION", "SocInit", "STRERROR", text));
}

// Performs the whole handshake in one toolkit call, with reads waiting up to receiveTimeout.
// checkHandshakeCode returns only for TRZ_OK, so the certificates are fetched only after a
// completed handshake.
void SecureSocket::initialize() {
    if (initialised) throwUsage(Error_SecureSocketAlreadyInitialized_G11NID,
                                Error_SecureSocketAlreadyInitialized_Mess_EN_PRIVATE);
    programLog().writeLn(LogToolkitCalls, "Calling trz.secure_soc_init (%s)", handleHelper.socketType());
    const int code = trz.secure_soc_init(handleHelper.handle);
    programLog().writeLn(LogToolkitCalls, "Returned [%s] (%s)", trz.strerror(code), handleHelper.socketType());
    checkHandshakeCode(code);
    finishInitialization();
}

// Carries the handshake one step further: false means it is still pending and must be called
// again, true means the socket is ready, and a failure throws.
bool SecureSocket::advanceInitialization() {
    if (initialised) throwUsage(Error_SecureSocketAlreadyInitialized_G11NID,
                                Error_SecureSocketAlreadyInitialized_Mess_EN_PRIVATE);
    // Step mode is switched on once, at the first call. inSteps is set only after the attribute
    // was accepted, so if that throws, the next call tries again.
    if (!inSteps) {
        trzErrorHelper(trz.attribute_set_numeric_value(handleHelper.handle, TRZ_HANDSHAKE_STEPS, 1), "SetHandshakeSteps");
        inSteps = true;
    }
    const int code = trz.secure_soc_init(handleHelper.handle);
    if (code == TRZ_HANDSHAKE_PENDING) return false;
    // Cleared before the checks that may throw, so reads go back to using receiveTimeout whether
    // the handshake succeeded or failed.
    inSteps = false;
    programLog().writeLn(LogToolkitCalls, "Handshake in steps returned [%s] (%s)", trz.strerror(code),
                         handleHelper.socketType());
    checkHandshakeCode(code);
    finishInitialization();
    return true;
}

// Setting initialised comes last: if a certificate is missing or the name check throws, send and
// recv keep refusing to work. validateCertificates uses partnerCertificate without a test, so the
// null check has to precede it.
void SecureSocket::finishInitialization() {
    localCertificate = retrieveCertificate(TRZ_CERT_LOCAL);
    if (!localCertificate) SslError::internalError(SslError::NoLocalCertificate, __FILE__, __LINE__);
    partnerCertificate = retrieveCertificate(TRZ_CERT_PARTNER);
    if (!partnerCertificate) SslError::internalError(SslError::NoPartnerCertificate, __FILE__, __LINE__);
    validateCertificates();
    initialised = true;
}

void SecureSocket::validateCertificates() {
    // A client always checks the name: one that dialled no name accepts no
    // server. A server checks no name.
    if (isServer) return;
    std::string actual;
    if (partnerCertificate->certSubjectValid(expectedPeerCN, actual)) return;
    programLog().writeLn(LogToolkitCalls, "Failure in SecureSocket::validateCertificates()");
    programLog().writeLn(LogToolkitCalls, "expectedPeerCertificateCN: %s", expectedPeerCN.c_str());
    programLog().writeLn(LogToolkitCalls, "actualCertificateCN: %s", actual.c_str());
    SslError::internalError(SslError::CertificateCnInvalid, __FILE__, __LINE__);
}

// Gives null when the toolkit has no certificate to return or fails. The callers decide what that
// means: finishInitialization treats it as an error, while the handshake checks use it to choose a
// message.
std::unique_ptr<SslCertificate> SecureSocket::retrieveCertificate(int which) const {
    programLog().writeLn(LogToolkitCalls, "Calling trz.attribute_get_cert_info with %d", which);
    const trz_cert_element* elements = nullptr;
    int count = 0;
    const int code = trz.attribute_get_cert_info(handleHelper.handle, which, &elements, &count);
    programLog().writeLn(LogToolkitCalls, "Returned [%s], %d, %d", trz.strerror(code), elements != nullptr, count);
    if (code != TRZ_OK) return nullptr;
    return std::make_unique<SslCertificate>(elements, count);
}

// Adds detail to the log and never decides the outcome. A value of 0 means there is nothing to
// report. The subject is printed with its length, as it need not end in a null byte.
void SecureSocket::logValidationError() const {
    int validationError = 0;
    trz.attribute_get_numeric_value(handleHelper.handle, TRZ_CERT_VALIDATION_ERROR, &validationError);
    if (validationError == 0) return;
    programLog().writeLn(LogToolkitCalls, "Validation error [%s]", trz.strerror(validationError));
    const char* subject = nullptr;
    int length = 0;
    if (trz.attribute_get_buffer(handleHelper.handle, TRZ_VALIDATION_FAILURE_CERT, &subject, &length) == TRZ_OK &&
        subject && length > 0)
        programLog().writeLn(LogToolkitCalls, "Validation failure certificate: %.*s", length, subject);
}

// The validation details are logged first because both branches below throw for a code other than
// TRZ_OK.
void SecureSocket::checkHandshakeCode(int code) {
    if (code == TRZ_OK) return;
    logValidationError();
    if (isServer)
        checkServerHandshakeCode(code, trz.strerror(code));
    else
        checkClientHandshakeCode(code);
}

void SecureSocket::checkServerHandshakeCode(int code, const std::string& codeText) {
    switch (code) {
    case TRZ_ERR_BAD_PEER_CERTIFICATE:
        initFailure(serverMessage(codeText, String_Secure_UserCertNotValidated_ServerMessage_Mess_EN_PRIVATE,
                                  String_Secure_CertValidationReasons_ServerMessage_Mess_EN_PRIVATE));
    case TRZ_ERR_SOCKET_IO:
        initFailure(codeText);
    case TRZ_ERR_BAD_MESSAGE:
        initFailure(serverMessage(codeText, String_Secure_BadMessage_ServerMessage_Mess_EN_PRIVATE));
    // The peer closed during the handshake. If this server has a certificate, the message says
    // that the certificate was not validated; if it has none, that is reported as the cause.
    case TRZ_ERR_SOCKET_CLOSED: {
        const bool present = retrieveCertificate(TRZ_CERT_LOCAL) != nullptr;
        programLog().writeLn(LogToolkitCalls, "retrieveCertificate %s (%s)", present ? "succeeded" : "failed",
                             handleHelper.socketType());
        if (!present) SslError::internalError(SslError::NoLocalCertificate, __FILE__, __LINE__);
        initFailure(serverMessage(codeText, String_Secure_ServerCertNotValidated_ServerMessage_Mess_EN_PRIVATE,
                                  String_Secure_CertValidationReasons_ServerMessage_Mess_EN_PRIVATE));
    }
    case TRZ_WOULD_BLOCK:
        initFailure(serverMessage(codeText, String_Secure_WouldBlock_ServerMessage_Mess_EN_PRIVATE));
    // The code is not TRZ_OK here, so trzErrorHelper throws and the function does not return
    // normally.
    default:
        trzErrorHelper(code, "SocInit");
    }
}

void SecureSocket::checkClientHandshakeCode(int code) {
    // The specific validation reason is looked at before the handshake code, since it explains
    // more. An expired server certificate is thus reported as expired even when the code is
    // TRZ_ERR_BAD_PEER_CERTIFICATE; the general list of possible reasons appears only when none of
    // the three cases matched.
    int validationError = 0;
    trz.attribute_get_numeric_value(handleHelper.handle, TRZ_CERT_VALIDATION_ERROR, &validationError);
    const char* reason = nullptr;
    switch (validationError) {
    case TRZ_VALIDATE_EXPIRED:
        reason = String_Secure_ServerCertExpired_Mess_EN_PRIVATE;
        break;
    case TRZ_VALIDATE_REVOKED:
        reason = String_Secure_ServerCertIsRevoked_Mess_EN_PRIVATE;
        break;
    case TRZ_VALIDATE_CHAIN_NOT_TRUSTED:
        reason = String_Secure_ServerCertChainNotTrusted_Mess_EN_PRIVATE;
        break;
    default:
        break;
    }
    if (reason) initFailure(std::string(String_Secure_ServerCertNotValidated_Mess_EN_PRIVATE) + " " + reason);

    switch (code) {
    case TRZ_ERR_BAD_PEER_CERTIFICATE:
        initFailure(std::string(String_Secure_ServerCertNotValidated_Mess_EN_PRIVATE) + "\n\n" +
                    String_Secure_ServerCertNotValidated_PossibleReasons_Mess_EN_PRIVATE);
    case TRZ_ERR_SOCKET_IO:
        initFailure(String_Secure_UnableToAccessCardCert_Mess_EN_PRIVATE);
    // Here the peer that closed is the server, so the user's own certificate is in question: one
    // that was present is reported as not validated, a missing one as not found.
    case TRZ_ERR_SOCKET_CLOSED: {
        const bool present = retrieveCertificate(TRZ_CERT_LOCAL) != nullptr;
        programLog().writeLn(LogToolkitCalls, "retrieveCertificate %s (%s)", present ? "succeeded" : "failed",
                             handleHelper.socketType());
        initFailure(present ? String_Secure_UserCertNotValidated_Mess_EN_PRIVATE
                            : String_Secure_UserCertNotFound_Mess_EN_PRIVATE);
    }
    default:
        trzErrorHelper(code, "SocInit");
    }
}

void SecureSocket::requireInitialised() const {
    if (!initialised) throwUsage(Error_SecureSocketNotInitialized_G11NID, Error_SecureSocketNotInitialized_Mess_EN_PRIVATE);
}

// The result is the count the toolkit reports, which callers should compare with length. EAGAIN
// means the call would have blocked and may be tried again; other failures are reduced to EIO.
int SecureSocket::send(const unsigned char* bytes, int length, int& error) {
    requireInitialised();
    error = 0;
    int count = 0;
    const int code = trz.secure_soc_write(handleHelper.handle, bytes, length, &count);
    if (code == TRZ_OK) return count;
    error = code == TRZ_WOULD_BLOCK ? EAGAIN : EIO;
    return -1;
}

int SecureSocket::recv(unsigned char* buffer, int size, int& error, int timeoutMs) {
    requireInitialised();
    // secure_soc_read takes no time-out, so the value is left here for readCallback to pick up. It
    // stays in force for later reads until another recv changes it.
    receiveTimeout = timeoutMs;
    error = 0;
    int count = 0;
    const int code = trz.secure_soc_read(handleHelper.handle, buffer, size, &count);
    if (code == TRZ_OK) return count;
    // The peer ended the connection: the end of the stream, as for a plain
    // socket, so that the endpoint sees the connection as lost.
    if (code == TRZ_ERR_SOCKET_CLOSED) return 0;
    error = code == TRZ_WOULD_BLOCK ? EAGAIN : EIO;
    return -1;
}

int SecureSocket::getRawSocket() { return plainSocket ? plainSocket->getRawSocket() : -1; }

// The TLS handle goes first, so that bytes the toolkit exchanges while closing still find an open
// plain socket. A repeated call skips the handle, which is null by then.
void SecureSocket::close() {
    handleHelper.close();
    if (plainSocket) plainSocket->close();
}

// A read with no buffer and size 0 consumes nothing and is used to learn how many decrypted bytes
// the toolkit already holds; -1 means that the query failed.
int SecureSocket::bufferedBytes() const {
    int count = 0;
    return trz.secure_soc_read(handleHelper.handle, nullptr, 0, &count) == TRZ_OK ? count : -1;
}

bool SecureSocket::hasBufferedInput() { return bufferedBytes() > 0; }

void SecureSocket::setQueueOutput(bool on) {
    if (plainSocket) plainSocket->setQueueOutput(on);
}

std::size_t SecureSocket::pendingOutput() const { return plainSocket ? plainSocket->pendingOutput() : 0; }

// Clears error first, so without a plain socket the caller gets 0 and no error.
long SecureSocket::flushOutput(int& error) {
    error = 0;
    return plainSocket ? plainSocket->flushOutput(error) : 0;
}

// Bytes the toolkit has already taken from the socket no longer make it readable, so the buffer is
// checked before the socket. With 3 bytes buffered the answer is true at once; with 0 the plain
// socket is asked, using timeoutMs. A negative time-out is answered true without looking at
// either.
bool SecureSocket::isDataAvailable(int timeoutMs) {
    if (timeoutMs < 0) return true;
    const int buffered = bufferedBytes();
    if (buffered < 0) return false;
    if (buffered > 0) return true;
    return plainSocket && plainSocket->isDataAvailable(timeoutMs);
}

std::string SecureSocket::getTextualDescription() {
    if (!initialised) return Uninitialised;
    return partnerCertificate->getTextualDescription(getRawSocket());
}

namespace {

std::string valueOrEmpty(const std::string& value) {
    return SslCertificate::isNonNullValue(value) ? value : std::string();
}

}  // namespace

// Certificates are kept before the name check, so the test is on initialised: a partner that
// failed validation is not named here.
std::string SecureSocket::getPartnerCN() const {
    if (!initialised) return {};
    return valueOrEmpty(partnerCertificate->getSubjectName());
}

std::string SecureSocket::getPartnerFingerprint() const {
    if (!initialised) return {};
    return valueOrEmpty(partnerCertificate->value(TRZ_CERT_FINGERPRINT));
}

// Before the handshake is complete this gives the word "Uninitialised", where the name and
// fingerprint getters give an empty string; callers must not take it for a real name.
std::string SecureSocket::getDN() const {
    if (!initialised) return Uninitialised;
    return partnerCertificate->value(TRZ_CERT_DN_PRINTABLE);
}

}  // namespace SSL
