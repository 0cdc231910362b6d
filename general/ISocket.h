#pragma once
// ISocket, the byte-stream interface under every TCP connection. The
// connection endpoint (general/IPC.h) moves all its bytes through one and
// does not know whether the stream is plain (PlainSocket) or TLS-protected
// (SSL::SecureSocket).
//
// Failures are reported as -1 with a POSIX error number; callers rely on
// three of them: EAGAIN (11) means no data arrived within the time-out,
// EINTR (4) that a send was interrupted and may be repeated, EPIPE (32) that
// the peer has gone. Time-outs are in milliseconds; below 0 waits without
// limit, 0 does not wait.
#include <cstddef>
#include <string>

class ISocket {
public:
    virtual ~ISocket();
    // Makes the stream ready for use (the TLS handshake); throws a
    // TolvaException on failure.
    virtual void initialize() = 0;
    // One step of initialize() that never waits for the peer: true once the
    // stream is ready, false while the handshake waits for the peer's next
    // bytes (call again when the descriptor is readable; a step past the
    // handshake's deadline throws). Throws as initialize() does. A stream
    // without a handshake is ready at the first step.
    virtual bool advanceInitialization();
    // Sends length bytes; the number sent, or -1 with error set.
    virtual int send(const unsigned char* bytes, int length, int& error) = 0;
    // Receives at most size bytes within the time-out; the number read, 0
    // when the peer closed the stream, or -1 with error set (11: nothing in
    // time).
    virtual int recv(unsigned char* buffer, int size, int& error, int timeoutMs) = 0;
    // The TCP descriptor.
    virtual int getRawSocket() = 0;
    virtual void close() = 0;
    // Whether bytes can be read now or arrive within the time-out.
    virtual bool isDataAvailable(int timeoutMs) = 0;
    // A description of the stream for log lines.
    virtual std::string getTextualDescription() = 0;
    // Common name and fingerprint of the peer's certificate.
    virtual std::string getPartnerCN() const = 0;
    virtual std::string getPartnerFingerprint() const = 0;
    // Received bytes wait inside the socket, decoded, where a poll of the
    // descriptor does not see them (TLS); a receive returns them at once.
    // False for a plain stream.
    virtual bool hasBufferedInput();

    // Queued output. With queueing on, a send never blocks: what the
    // descriptor cannot take at once is kept, in order, and goes out with
    // flushOutput when the descriptor is writable again; send then reports
    // every byte taken. Off by default (sends block until all is sent).
    virtual void setQueueOutput(bool on);
    // Bytes kept, not yet sent.
    virtual std::size_t pendingOutput() const;
    // Sends what is kept as far as the descriptor takes it now: the bytes
    // still kept, or -1 with error set.
    virtual long flushOutput(int& error);

protected:
    ISocket() = default;
    ISocket(const ISocket&) = delete;
    ISocket& operator=(const ISocket&) = delete;
};
