#pragma once
// The packet: the unit of every exchange between a client and the server,
// one header and a declared number of typed arguments. This unit holds the
// record, its builders and the readers of its arguments; the bytes on the
// wire are made by database/PacketFormat.h and read by
// database/PacketReader.h, and database/PacketWire.h sends and receives
// packets over a connection endpoint.
//
// A packet and its arguments belong to whoever holds the packet;
// dbp_destroyPacket frees them. An "S" argument holds its text in the form
// its program's build gives it (database/PacketVariants.h: an interned
// reference in the server, a private copy in the client) and hands it out as
// an interned string; a "D" argument frees its block with it only when the
// argument owns the block. Failures are false or null
// results, never exceptions; allocation failures are failures too.
#include <cstdint>
#include <memory>

namespace TolvadProtocol {

// Argument kinds, as written on the wire.
constexpr int32_t ArgInteger = 'I';    // 32-bit integer
constexpr int32_t ArgInteger64 = 'L';  // 64-bit integer
constexpr int32_t ArgString = 'S';     // interned string
constexpr int32_t ArgData = 'D';       // block of bytes

struct dbp_arg {
    int32_t kind = 0;  // one of the kinds above
    union {
        int32_t integer;
        int64_t integer64;
        char* string;  // see database/PacketVariants.h; null once taken out (dbp_getStringArg)
        char* data;    // null for an empty block
    } value{};
    // Only in a cached reply of a file stream: the file offset just past the
    // block.
    int64_t streamOffset = 0;
    int32_t length = 0;  // byte length of a data block
    unsigned char ownsData : 1;  // the block is freed with the argument
    dbp_arg* next = nullptr;

    dbp_arg() : ownsData(0) {}
};

struct dbp_packet {
    int32_t seq = 0;      // sequence number in its sender's stream
    int32_t ack = 0;      // the sequence number the sender expects next
    int32_t connId = 0;   // connection id; -1 before the connection has one
    char packetClass = 0;
    char packetType = 0;
    char replyClass = '0';  // class and type of the request answered;
    char replyType = '0';   // '0' when the packet answers nothing
    // Zero: not stamped. Any other value makes the sender write the current
    // server clock.
    int32_t timestamp = 0;
    int32_t transit = 0;  // transit time in seconds, set by the receiving loop
    uint32_t argCount = 0;   // declared number of arguments
    uint32_t argsAdded = 0;  // arguments added so far
    dbp_arg* firstArg = nullptr;
    dbp_arg* lastArg = nullptr;
};

// A node of a connection's reply cache.
struct dbp_packetList {
    dbp_packet* packet = nullptr;
    dbp_packetList* next = nullptr;
};

// The protocol version the server speaks; set at start-up (10.7).
extern int dbp_protocolMajor;
extern int dbp_protocolMinor;
// The protocol version of the server the administration client reached,
// from its connect reply; 0 before, and always 0 in the server.
extern int serverproto_major;
extern int serverproto_minor;

// A new packet with those values, seq = ack = connId = 0 and no arguments;
// null when it cannot be allocated.
dbp_packet* dbp_returnPacket(char packetClass, char packetType, char replyClass, char replyType, int timestamp,
                             int transit, unsigned argCount);
// A reply "A"/"S" to the request: its replyClass and replyType are the
// request's class and type, its timestamp and transit are copied from it.
// Null for a null request.
dbp_packet* dbp_successPacket(const dbp_packet* request, unsigned argCount);
// A reply "A"/"F", not stamped, whose one "S" argument is the text; null when
// the argument cannot be added.
dbp_packet* dbp_errorPacket(char replyClass, char replyType, const char* text);

// Append one argument; false when the packet is null, argsAdded has reached
// argCount, or memory is short. The string is copied (null is taken as
// empty). The block is not copied; bit 0 of ownsData says
// whether the argument owns it from now on. When the result is false the block
// stays the caller's.
bool dbp_addIntegerArg(dbp_packet* packet, int value);
bool dbp_addInteger64Arg(dbp_packet* packet, long long value);
bool dbp_addStringArg(dbp_packet* packet, const char* text);
bool dbp_addDataArg(dbp_packet* packet, int length, char* block, unsigned ownsData);
// Appends an "S" argument that takes over a text value made by
// database/PacketVariants.h (not null); when the result is false the value
// stays the caller's.
bool dbp_adoptStringValue(dbp_packet* packet, char* value);

// The argument at a zero-based index; null when the packet is null, the
// index is not below argCount, or the list is shorter.
dbp_arg* dbp_getArg(const dbp_packet* packet, unsigned index);
// The value of an "I" / "L" argument; false when out is null, the argument is
// missing or of another kind.
bool dbp_getIntegerArg(const dbp_packet* packet, unsigned index, int* out);
bool dbp_getInteger64Arg(const dbp_packet* packet, unsigned index, long long* out);
// A new reference to an "S" argument's interned string (release it with
// Str_Delete_Ex); the argument keeps its own.
bool dbp_getStringArgCopy(const dbp_packet* packet, unsigned index, char** out);
// Takes the string out of an "S" argument: the caller receives the
// argument's reference and the argument holds null from then on, so a second
// take gives null and false.
bool dbp_getStringArg(const dbp_packet* packet, unsigned index, char** out);
// The length of a "D" argument.
bool dbp_getDataArgLength(const dbp_packet* packet, unsigned index, int* out);
// Copies the block of a "D" argument into destination, which holds at least
// the argument's length in bytes.
bool dbp_getDataArg(const dbp_packet* packet, unsigned index, char* destination);
// The block's address; bit 0 of ownsData becomes the argument's ownership, so
// a caller that keeps the block passes 0.
bool dbp_getDataArgPtr(const dbp_packet* packet, unsigned index, char** out, unsigned ownsData);
// For an "A"/"F" packet with exactly one declared argument, a string: that
// string, taken out of the packet (release it with Str_Delete_Ex). Otherwise
// the catalogue text "database protocol error", which the release leaves
// alone.
char* dbp_getErrorMessage(dbp_packet* packet);

// Frees the arguments and the packet; null allowed. Always true.
bool dbp_destroyPacket(dbp_packet* packet);

// A data block of `size` bytes for a "D" argument, freed with
// dbp_disposeData (null allowed); null when size is negative or memory is
// short.
char* dbp_newData(int size);
void dbp_disposeData(char* block);

// Wire budgets: of an "I" argument (13: its letter and line end and 11
// characters), and of an "S" argument of that length (length + 14).
int dbp_integerArgSize(int value);
int dbp_stringArgSize(int length);
// The smallest packet on the wire: a header of single-digit numbers and no
// arguments, 18 bytes.
int getMinimumPacketSize();

// Holds a packet for a scope and destroys it at the end.
struct PacketDeleter {
    void operator()(dbp_packet* packet) const { dbp_destroyPacket(packet); }
};
using PacketPtr = std::unique_ptr<dbp_packet, PacketDeleter>;

}  // namespace TolvadProtocol
