#pragma once
// The packet trace in the program log. Secrets never reach it: the password
// of "M"/"P" and "M"/"A", the challenge answers of "A"/"y", "N"/"P" and
// "N"/"S", and the session ids of "A"/"T" (every argument after the first)
// print as asterisks. Strings are written with their control bytes
// escaped (general/LogEscape.h), so that a client cannot forge log lines.
#include "database/Packet.h"

namespace TolvadProtocol {

// Whether the sender and the receiver trace packets: the program log's level
// is above 1 and not 5, or the product's log4cxx logger has a level of its
// own that is neither 0 nor OFF.
bool dbp_tracing();

// Writes the packet to the program log, continuing the current entry: the
// compact form below trace level 4 (the arguments too at level 3), nothing at
// 5, the verbose form above. The trace level is the program log's level, or 6
// while that is 0; at 0 with the log4cxx logger set to OFF nothing is
// written. A null packet prints "Null packet".
void dbp_printPacket(const dbp_packet* packet);

}  // namespace TolvadProtocol
