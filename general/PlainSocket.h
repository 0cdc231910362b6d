#pragma once
// PlainSocket, the ISocket over a connected or accepted TCP descriptor
// (or any stream descriptor). It owns the descriptor and closes it when it
// ends. No operation throws; failures are -1 with the error number.
//
// Sends use no flags: the process ignores SIGPIPE, so a vanished peer shows
// as EPIPE.
#include "general/ISocket.h"

class PlainSocket : public ISocket {
public:
    explicit PlainSocket(int descriptor);
    ~PlainSocket() override;  // close()

    // Nothing to do for a plain stream.
    void initialize() override;
    // Sends all length bytes, repeating short and interrupted sends: length,
    // 0 for a length of 0 (no system call), or -1 with the error (EPIPE when
    // the peer has gone). With queueing on it never waits: what the
    // descriptor cannot take now is kept and the result is still length.
    int send(const unsigned char* bytes, int length, int& error) override;
    // Waits for data (isDataAvailable) and reads once, repeating an
    // interrupted read: the count, 0 at the end of the stream (error 0), or -1
    // with error 11 when nothing came in time, else with the read's error.
    int recv(unsigned char* buffer, int size, int& error, int timeoutMs) override;
    // The descriptor; -1 once closed.
    int getRawSocket() override;
    // Closes the descriptor once; later calls do nothing.
    void close() override;
    // A negative time-out answers true at once; otherwise polls for readable
    // or urgent data, polling again with the full time-out after an
    // interruption. False on time-out or failure.
    bool isDataAvailable(int timeoutMs) override;
    // "FD: " and the descriptor.
    std::string getTextualDescription() override;
    // A plain stream has no peer certificate: empty texts.
    std::string getPartnerCN() const override;
    std::string getPartnerFingerprint() const override;

    // With queueing on, send tries the descriptor without waiting and keeps
    // the rest (all of it while something is kept already).
    void setQueueOutput(bool on) override { queueOutput = on; }
    std::size_t pendingOutput() const override { return pending.size() - pendingAt; }
    long flushOutput(int& error) override;

private:
    // One send without waiting, repeated after interruptions: the bytes
    // taken (0 when the descriptor is full), or -1 with error set.
    long sendNow(const unsigned char* bytes, std::size_t length, int& error);
    void keep(const unsigned char* bytes, std::size_t length);

    int descriptor;
    bool queueOutput = false;
    std::string pending;       // kept output; sent from pendingAt on
    std::size_t pendingAt = 0;
};
