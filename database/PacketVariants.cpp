// The server's build of the packet layer's variants: interned argument
// texts, a time stamp only where the packet asks for one, the notify class
// named in the trace.
#include "database/PacketVariants.h"

#include "database/Packet.h"
#include "general/InternedStrings.h"
#include "general/ServerTime.h"

namespace TolvadProtocol {

char* dbp_newStringValue(const char* text) { return Str_Save_Ex(nullptr, text); }

char* dbp_heapStringValue(char* heapText) { return Str_Store_Ex(nullptr, heapText); }

void dbp_freeStringValue(char* value) {
    if (value) Str_Delete_Ex(nullptr, value);
}

char* dbp_stringValue(dbp_arg* arg) {
    char* text = arg->value.string;
    arg->value.string = nullptr;
    return text;
}

std::int32_t dbp_sendTimestamp(dbp_packet* packet) { return packet->timestamp != 0 ? ServerTime::timestamp() : 0; }

bool dbp_namesNotifyClass() { return true; }

}  // namespace TolvadProtocol
