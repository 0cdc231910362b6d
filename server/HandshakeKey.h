#pragma once
// Challenge texts of the connection handshake (createHandshakeKey,
// HandshakeKeyLength). They are made with the rest of the handshake
// computation, below the server, where our clients and tools make them too.
#include "database/Handshake.h"
