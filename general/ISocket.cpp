// The byte-stream interface: its destructor and the defaults of the
// buffered-input question, of queued output (none) and of the stepped
// start (the whole initialize() in one step).
#include "general/ISocket.h"

ISocket::~ISocket() = default;

bool ISocket::hasBufferedInput() { return false; }

void ISocket::setQueueOutput(bool) {}

std::size_t ISocket::pendingOutput() const { return 0; }

long ISocket::flushOutput(int& error) {
    error = 0;
    return 0;
}

bool ISocket::advanceInitialization() {
    initialize();
    return true;
}
