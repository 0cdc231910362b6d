// The byte-stream interface has nothing of its own but its destructor.
#include "general/ISocket.h"

ISocket::~ISocket() = default;
