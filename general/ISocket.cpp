// The byte-stream interface: its destructor and the defaults of the
// buffered-input question and of queued output (none).
#include "general/ISocket.h"

ISocket::~ISocket() = default;

bool ISocket::hasBufferedInput() { return false; }

void ISocket::setQueueOutput(bool) {}

std::size_t ISocket::pendingOutput() const { return 0; }

long ISocket::flushOutput(int& error) {
    error = 0;
    return 0;
}
