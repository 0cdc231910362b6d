#pragma once
// Process-wide values that the server's start-up sets and the rest of the
// server reads, with their values before start-up; resetStartupValues puts
// them back (for tests).
#include <cstdint>

// The installation directory: the setting "HOME" (interned). Null until
// start-up reads it.
extern char* reqhome;

namespace TolvadProtocol {

// Port of the listening socket: the setting "PORTNUMBER". 0 until set.
extern uint16_t portno;
// The hard open-file limit, to which start-up raises the soft one.
constexpr int DefaultFileDescriptorsLimit = 256;
extern int fileDescriptorsLimit;
// Connections accepted at most: half the open-file limit, rounded toward
// zero.
constexpr int DefaultConnectionLimit = 900;
extern int connectionLimit;

void resetStartupValues();

}  // namespace TolvadProtocol
