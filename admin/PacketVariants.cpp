// The administration client's build of the packet layer's variants: an "S"
// argument owns a private heap copy of its text, every packet sent carries
// the clock as its time stamp, and the trace has no notify class.
#include "database/PacketVariants.h"

#include "database/Packet.h"
#include "general/InternedStrings.h"
#include "general/ServerTime.h"
#include "general/StringFunctions.h"

namespace TolvadProtocol {

char* dbp_newStringValue(const char* text) { return Str_Allocate(text); }

char* dbp_heapStringValue(char* heapText) { return heapText; }

void dbp_freeStringValue(char* value) { Str_Deallocate(value); }

char* dbp_stringValue(dbp_arg* arg) {
    char* own = arg->value.string;
    if (!own) return nullptr;
    char* interned = Str_Save_Ex(nullptr, own);
    // Short of memory the argument keeps its copy, and the caller gets none.
    if (!interned) return nullptr;
    Str_Deallocate(own);
    arg->value.string = nullptr;
    return interned;
}

std::int32_t dbp_sendTimestamp(dbp_packet* packet) {
    packet->timestamp = ServerTime::timestamp();
    return packet->timestamp;
}

bool dbp_namesNotifyClass() { return false; }

}  // namespace TolvadProtocol
