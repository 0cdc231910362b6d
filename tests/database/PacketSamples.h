/*
 * Builds sample packets through the packet library's own calls and turns a packet into text or
 * wire bytes. A test calls samples(), runs an entry's make to get a fresh packet it owns, sends or
 * formats it, and compares describe() of what it sent with describe() of what came back. Some
 * tests pick a sample by its index, so the order of the table matters: new samples belong at its
 * end.
 */
#pragma once
// Packets shared by the packet tests: a table of samples that covers every
// argument kind at its edges, a text form of a packet for comparisons, and
// the wire bytes of a packet.
#include "database/Packet.h"
#include "database/PacketFormat.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace packetsamples {

using namespace TolvadProtocol;

// Every field and argument of a packet, in order, as one text.
inline std::string describe(const dbp_packet* packet) {
    // A missing packet becomes text too, so a failed comparison prints "null" instead of crashing
    // the test.
    if (!packet) return "null";
    std::string text = "P" + std::to_string(packet->connId) + "," + std::to_string(packet->seq) + "," +
                       std::to_string(packet->ack) + "," + packet->packetClass + packet->packetType +
                       packet->replyClass + packet->replyType + "," + std::to_string(packet->timestamp) + "," +
                       std::to_string(packet->transit) + "," + std::to_string(packet->argCount) + "/" +
                       std::to_string(packet->argsAdded);
    // Walks the list itself rather than counting to argCount, so a half-filled packet shows the
    // arguments it has.
    for (const dbp_arg* arg = packet->firstArg; arg; arg = arg->next) {
        text += " ";
        text += static_cast<char>(arg->kind);
        switch (arg->kind) {
        case ArgInteger:
            text += std::to_string(arg->value.integer);
            break;
        case ArgInteger64:
            text += std::to_string(arg->value.integer64);
            break;
        case ArgString:
            // A null pointer gives [(null)] and an empty string gives [], so a string that was
            // taken out differs from an empty one.
            text += "[" + std::string(arg->value.string ? arg->value.string : "(null)") + "]";
            break;
        case ArgData:
            // Built with the explicit length, so zero bytes inside the data take part in the
            // comparison.
            text += std::to_string(arg->length) + "[" +
                    (arg->value.data ? std::string(arg->value.data, arg->length) : std::string("(none)")) + "]";
            break;
        }
    }
    return text;
}

// The wire bytes of a packet, with `stamp` as its written time stamp.
inline std::string wireOf(const dbp_packet* packet, std::int32_t stamp) {
    // The estimate plus the header room must hold the whole packet. The formatter returns the
    // bytes it wrote, or 0 when they do not fit, so a too-small estimate shows up as an empty
    // string.
    std::string bytes(dbp_estimateArgsSize(packet) + PacketHeaderRoom, '\0');
    bytes.resize(dbp_formatPacket(packet, stamp, &bytes[0], bytes.size()));
    return bytes;
}

struct Sample {
    const char* name;
    std::function<PacketPtr()> make;
};

// The caller must add exactly argCount arguments, or the packet is refused when sent. The three
// numbers differ, so swapped header fields show in describe().
inline PacketPtr makePacket(char packetClass, char packetType, unsigned argCount) {
    PacketPtr packet(dbp_returnPacket(packetClass, packetType, '0', '0', 0, 0, argCount));
    packet->connId = 42;
    packet->seq = 7;
    packet->ack = 6;
    return packet;
}

// A data argument owning a copy of the bytes.
inline void addData(dbp_packet* packet, const std::string& bytes) {
    char* block = bytes.empty() ? nullptr : dbp_newData(static_cast<int>(bytes.size()));
    if (block) bytes.copy(block, bytes.size());
    // The final 1 gives the block to the packet, which then frees it. Empty bytes travel as length
    // 0 with a null block.
    dbp_addDataArg(packet, static_cast<int>(bytes.size()), block, 1);
}

inline std::vector<Sample> samples() {
    return {
        {"NoArguments", [] { return makePacket('A', 'D', 0); }},
        {"IntegerExtremes",
         [] {
             PacketPtr packet = makePacket('F', 'R', 4);
             dbp_addIntegerArg(packet.get(), std::numeric_limits<int>::min());
             dbp_addIntegerArg(packet.get(), std::numeric_limits<int>::max());
             dbp_addIntegerArg(packet.get(), 0);
             dbp_addIntegerArg(packet.get(), -1);
             return packet;
         }},
        {"Integer64Values",
         [] {
             PacketPtr packet = makePacket('D', 'L', 3);
             dbp_addInteger64Arg(packet.get(), std::numeric_limits<long long>::min());
             dbp_addInteger64Arg(packet.get(), std::numeric_limits<long long>::max());
             // This is 2 to the power 32: cut to 32 bits it would become 0.
             dbp_addInteger64Arg(packet.get(), 4294967296LL);
             return packet;
         }},
        {"StringsWithCommasAndCarriageReturns",
         [] {
             PacketPtr packet = makePacket('A', 'E', 4);
             dbp_addStringArg(packet.get(), "a,b,,c");
             dbp_addStringArg(packet.get(), "line\r");
             // Holds line ends and text that looks like another string argument, so a reader has
             // to go by the length and not search for separators.
             dbp_addStringArg(packet.get(), "\r\r\nS3,xyz\n");
             dbp_addStringArg(packet.get(), "");
             return packet;
         }},
        {"DataWithZeroBytes",
         [] {
             PacketPtr packet = makePacket('F', 'W', 3);
             // The length 7 is given because the literal starts with a zero byte and would
             // otherwise end there.
             addData(packet.get(), std::string("\0\n\0P1,2", 7));
             addData(packet.get(), "");
             addData(packet.get(), std::string(9000, '\0') + "end");
             return packet;
         }},
        {"RepliesWithStampAndTransit",
         [] {
             PacketPtr request(dbp_returnPacket('I', 'G', '0', '0', 1, 3, 0));
             PacketPtr packet(dbp_successPacket(request.get(), 2));
             packet->connId = -1;
             packet->seq = std::numeric_limits<int>::max();
             packet->ack = std::numeric_limits<int>::min();
             dbp_addStringArg(packet.get(), "value");
             dbp_addIntegerArg(packet.get(), 12);
             return packet;
         }},
    };
}

}  // namespace packetsamples
