/*
 * Turns short argument lists into packet arguments and reads replies back as plain values for
 * comparison. A test builds the list, addArgs appends it to a request in order, and the readers
 * take the reply that comes back. A missing or unexpected argument gives a recognisable marker
 * instead of a crash, so the comparison in the test fails with a readable text.
 */
#pragma once
// Requests and replies of the loop tests in a few words: request arguments
// as a list ({S("/proj"), I(1)}), and the reading of replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "database/Packet.h"

namespace looptest {

using TolvadProtocol::PacketPtr;

// One request argument.
struct Arg {
    // Decides which of the other two fields counts: integer for ArgInteger, bytes for strings and
    // data.
    int kind;
    int integer;
    std::string bytes;
};
inline Arg I(int value) { return {TolvadProtocol::ArgInteger, value, {}}; }
inline Arg S(const std::string& text) { return {TolvadProtocol::ArgString, 0, text}; }
inline Arg D(const std::string& bytes) { return {TolvadProtocol::ArgData, 0, bytes}; }

inline void addArgs(TolvadProtocol::dbp_packet* packet, const std::vector<Arg>& args) {
    using namespace TolvadProtocol;
    for (const Arg& arg : args) {
        if (arg.kind == ArgInteger) {
            dbp_addIntegerArg(packet, arg.integer);
        } else if (arg.kind == ArgString) {
            // The text is passed as a C string and ends at its first zero byte; bytes that may
            // contain zeros have to go in as data, where the size is passed along.
            dbp_addStringArg(packet, arg.bytes.c_str());
        } else {
            // Empty data gets no block at all: the argument is added with size 0 and a null
            // pointer.
            char* block = arg.bytes.empty() ? nullptr : dbp_newData(static_cast<int>(arg.bytes.size()));
            if (block != nullptr) std::memcpy(block, arg.bytes.data(), arg.bytes.size());
            dbp_addDataArg(packet, static_cast<int>(arg.bytes.size()), block, 1);
        }
    }
}

inline bool succeeded(const PacketPtr& reply) {
    return reply && reply->packetClass == 'A' && reply->packetType == 'S';
}

inline std::string failureOf(const PacketPtr& reply) {
    if (!reply || reply->packetType != 'F') return "(no failure)";
    const TolvadProtocol::dbp_arg* text = TolvadProtocol::dbp_getArg(reply.get(), 0);
    return text != nullptr && text->kind == TolvadProtocol::ArgString ? text->value.string : "(no text)";
}

inline int intOf(const PacketPtr& reply, unsigned index) {
    int value = -12345;
    // Returned when the argument cannot be read. The EXPECT records the failure but lets the test
    // run on, so the caller still gets a value.
    EXPECT_TRUE(reply && TolvadProtocol::dbp_getIntegerArg(reply.get(), index, &value)) << "argument " << index;
    return value;
}

inline std::string stringOf(const PacketPtr& reply, unsigned index) {
    const TolvadProtocol::dbp_arg* text = reply ? TolvadProtocol::dbp_getArg(reply.get(), index) : nullptr;
    return text != nullptr && text->kind == TolvadProtocol::ArgString ? text->value.string : "(no string)";
}

// Every string argument of the reply from `from` on.
inline std::vector<std::string> stringsOf(const PacketPtr& reply, unsigned from = 0) {
    std::vector<std::string> texts;
    for (unsigned i = from; reply && i < reply->argCount; ++i) texts.push_back(stringOf(reply, i));
    return texts;
}

}  // namespace looptest
