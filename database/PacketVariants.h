#pragma once
// Where the two programs' builds of the packet layer differ. The server's
// body of this unit is database/PacketVariants.cpp, the administration
// client's admin/PacketVariants.cpp; a program links exactly one of them.
//
// - The text of an "S" argument: in the server an interned string (one
//   reference held by the argument); in the client a private heap copy owned
//   by the argument. Either way a text taken out of an argument reaches its
//   caller as an interned string (dbp_stringValue), so callers of
//   dbp_getStringArg are the same in both programs.
// - The time stamp a send writes: the server writes the clock only for a
//   packet whose time-stamp word is set; the client stamps every packet.
// - The packet trace's name table: the client's has no notify class "N".
#include <cstdint>

namespace TolvadProtocol {

struct dbp_arg;
struct dbp_packet;

// The value an "S" argument holds for `text` (null taken as empty); null
// when memory is short.
char* dbp_newStringValue(const char* text);
// The value for a text the caller allocated (Str_AllocateLen, Str_Allocate),
// which passes to the value: the caller no longer frees it. Null when memory
// is short (the text is then freed).
char* dbp_heapStringValue(char* heapText);
// Frees a value made by the two above; null allowed.
void dbp_freeStringValue(char* value);
// Takes the text out of an "S" argument as an interned string (release it
// with Str_Delete_Ex); the argument holds no text from then on. Null when it
// holds none.
char* dbp_stringValue(dbp_arg* arg);

// The time stamp the send writes into the packet's header.
std::int32_t dbp_sendTimestamp(dbp_packet* packet);

// Whether the trace names the notify class "N" and its types.
bool dbp_namesNotifyClass();

}  // namespace TolvadProtocol
