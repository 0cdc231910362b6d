// Packet records: building, reading and freeing packets and arguments.
#include "database/Packet.h"

#include <cstring>
#include <new>

#include "database/DatabaseMessages.h"
#include "database/PacketVariants.h"
#include "general/InternedStrings.h"

namespace TolvadProtocol {

// Holds the protocol version numbers and the operations on packet records. A builder creates a
// packet with a declared argument count, the add functions append to its linked list until that
// count is reached, and the getters find an argument by index and check its kind before touching
// its value. Some getters also move ownership of a string or block between packet and caller,
// which decides what dbp_destroyPacket later frees.
int dbp_protocolMajor = 10;
int dbp_protocolMinor = 7;
int serverproto_major = 0;
int serverproto_minor = 0;

namespace {

// The kind tells which union member is live, so it must not change after the value is set. A block
// the argument does not own is left to its holder.
void destroyArg(dbp_arg* arg) {
    if (arg->kind == ArgString) {
        dbp_freeStringValue(arg->value.string);
    } else if (arg->kind == ArgData) {
        if (arg->ownsData) dbp_disposeData(arg->value.data);
    }
    delete arg;
}

// A new argument of that kind appended to the packet, or null when the
// packet cannot take one more.
dbp_arg* appendArg(dbp_packet* packet, int32_t kind) {
    // The declared count is a hard limit: a packet made for 2 arguments refuses the third and
    // stays unchanged.
    if (!packet || packet->argsAdded >= packet->argCount) return nullptr;
    auto* arg = new (std::nothrow) dbp_arg;
    if (!arg) return nullptr;
    arg->kind = kind;
    // lastArg spares a walk through the list; it is null exactly when firstArg is, so the first
    // argument sets both.
    if (packet->lastArg)
        packet->lastArg->next = arg;
    else
        packet->firstArg = arg;
    packet->lastArg = arg;
    ++packet->argsAdded;
    return arg;
}

// Every typed getter goes through this check, which keeps it from reading a union member that was
// not the one stored.
dbp_arg* argOfKind(const dbp_packet* packet, unsigned index, int32_t kind) {
    dbp_arg* arg = dbp_getArg(packet, index);
    return (arg && arg->kind == kind) ? arg : nullptr;
}

}  // namespace

dbp_packet* dbp_returnPacket(char packetClass, char packetType, char replyClass, char replyType, int timestamp,
                             int transit, unsigned argCount) {
    auto* packet = new (std::nothrow) dbp_packet;
    if (!packet) return nullptr;
    packet->packetClass = packetClass;
    packet->packetType = packetType;
    packet->replyClass = replyClass;
    packet->replyType = replyType;
    packet->timestamp = timestamp;
    packet->transit = transit;
    packet->argCount = argCount;
    return packet;
}

dbp_packet* dbp_successPacket(const dbp_packet* request, unsigned argCount) {
    if (!request) return nullptr;
    return dbp_returnPacket('A', 'S', request->packetClass, request->packetType, request->timestamp,
                            request->transit, argCount);
}

dbp_packet* dbp_errorPacket(char replyClass, char replyType, const char* text) {
    // The holder frees the packet if the text cannot be added. A failed allocation needs no test
    // of its own, because adding to a null packet is false as well.
    PacketPtr packet(dbp_returnPacket('A', 'F', replyClass, replyType, 0, 0, 1));
    if (!dbp_addStringArg(packet.get(), text)) return nullptr;
    return packet.release();
}

bool dbp_addIntegerArg(dbp_packet* packet, int value) {
    dbp_arg* arg = appendArg(packet, ArgInteger);
    if (!arg) return false;
    arg->value.integer = value;
    return true;
}

bool dbp_addInteger64Arg(dbp_packet* packet, long long value) {
    dbp_arg* arg = appendArg(packet, ArgInteger64);
    if (!arg) return false;
    arg->value.integer64 = value;
    return true;
}

bool dbp_addStringArg(dbp_packet* packet, const char* text) {
    // Checking for room first avoids making a text value that a full packet would refuse.
    if (!packet || packet->argsAdded >= packet->argCount) return false;
    char* value = dbp_newStringValue(text);
    // Ownership passes only on success, so after a refusal the value is still held here and must
    // be freed.
    if (!dbp_adoptStringValue(packet, value)) {
        dbp_freeStringValue(value);
        return false;
    }
    return true;
}

bool dbp_adoptStringValue(dbp_packet* packet, char* value) {
    if (!value) return false;
    dbp_arg* arg = appendArg(packet, ArgString);
    if (!arg) return false;
    arg->value.string = value;
    return true;
}

bool dbp_addDataArg(dbp_packet* packet, int length, char* block, unsigned ownsData) {
    dbp_arg* arg = appendArg(packet, ArgData);
    if (!arg) return false;
    arg->value.data = block;
    arg->length = length;
    // Only bit 0 counts, as the field is one bit wide: 1 and 3 mean owned, 0 and 2 do not.
    arg->ownsData = ownsData & 1;
    return true;
}

dbp_arg* dbp_getArg(const dbp_packet* packet, unsigned index) {
    if (!packet || index >= packet->argCount) return nullptr;
    dbp_arg* arg = packet->firstArg;
    // argCount is what was declared, not what was added: with 3 declared and 1 added, index 2
    // passes the test above and the walk ends at null.
    for (unsigned i = 0; arg && i < index; ++i) arg = arg->next;
    return arg;
}

bool dbp_getIntegerArg(const dbp_packet* packet, unsigned index, int* out) {
    dbp_arg* arg = argOfKind(packet, index, ArgInteger);
    if (!out || !arg) return false;
    *out = arg->value.integer;
    return true;
}

bool dbp_getInteger64Arg(const dbp_packet* packet, unsigned index, long long* out) {
    dbp_arg* arg = argOfKind(packet, index, ArgInteger64);
    if (!out || !arg) return false;
    *out = arg->value.integer64;
    return true;
}

bool dbp_getStringArgCopy(const dbp_packet* packet, unsigned index, char** out) {
    dbp_arg* arg = argOfKind(packet, index, ArgString);
    // A string already taken out by dbp_getStringArg is null here, so copying it fails; copy
    // before taking.
    if (!out || !arg || !arg->value.string) return false;
    char* copy = Str_Save_Ex(nullptr, arg->value.string);
    if (!copy) return false;
    *out = copy;
    return true;
}

bool dbp_getStringArg(const dbp_packet* packet, unsigned index, char** out) {
    dbp_arg* arg = argOfKind(packet, index, ArgString);
    // These failures leave *out as it was, whereas a string already taken sets it to null before
    // false is returned.
    if (!out || !arg) return false;
    *out = arg->value.string ? dbp_stringValue(arg) : nullptr;
    return *out != nullptr;
}

bool dbp_getDataArgLength(const dbp_packet* packet, unsigned index, int* out) {
    dbp_arg* arg = argOfKind(packet, index, ArgData);
    if (!out || !arg) return false;
    *out = arg->length;
    return true;
}

bool dbp_getDataArg(const dbp_packet* packet, unsigned index, char* destination) {
    dbp_arg* arg = argOfKind(packet, index, ArgData);
    if (!destination || !arg) return false;
    // The guard keeps memcpy from a null source and from a negative length, which would turn into
    // a huge unsigned size. An empty block still counts as success.
    if (arg->length > 0 && arg->value.data) std::memcpy(destination, arg->value.data, arg->length);
    return true;
}

bool dbp_getDataArgPtr(const dbp_packet* packet, unsigned index, char** out, unsigned ownsData) {
    dbp_arg* arg = argOfKind(packet, index, ArgData);
    if (!out || !arg) return false;
    *out = arg->value.data;
    // Passing 1 makes dbp_destroyPacket free the block with delete[], so that is only right for
    // memory from dbp_newData that nobody else will free.
    arg->ownsData = ownsData & 1;
    return true;
}

char* dbp_getErrorMessage(dbp_packet* packet) {
    char* text = nullptr;
    // The header tests come first because dbp_getStringArg empties the argument. A second call on
    // the same packet therefore gets the catalogue text.
    if (packet && packet->packetClass == 'A' && packet->packetType == 'F' && packet->argCount == 1 &&
        dbp_getStringArg(packet, 0, &text))
        return text;
    return const_cast<char*>(String_Protocol_Error_Mess_EN_PRIVATE);
}

bool dbp_destroyPacket(dbp_packet* packet) {
    if (!packet) return true;
    dbp_arg* arg = packet->firstArg;
    while (arg) {
        // The link is read before destroyArg deletes the node that holds it.
        dbp_arg* next = arg->next;
        destroyArg(arg);
        arg = next;
    }
    delete packet;
    return true;
}

char* dbp_newData(int size) {
    if (size < 0) return nullptr;
    // Size 0 still gets one byte, so null always means failure and not an empty block.
    return new (std::nothrow) char[size > 0 ? size : 1];
}

void dbp_disposeData(char* block) { delete[] block; }

// The value is ignored: the budget covers the longest 32-bit text, "-2147483648" with 11
// characters, plus 2.
int dbp_integerArgSize(int) { return 13; }

int dbp_stringArgSize(int length) { return length + 14; }

int getMinimumPacketSize() { return 18; }

}  // namespace TolvadProtocol
