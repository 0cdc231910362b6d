// The byte-stream interface: its destructor and the default of the
// buffered-input question.
#include "general/ISocket.h"

ISocket::~ISocket() = default;

bool ISocket::hasBufferedInput() { return false; }
