// Writing packets as wire bytes.
#include "database/PacketFormat.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "database/DatabaseMessages.h"
#include "general/Report.h"

namespace TolvadProtocol {

namespace {

// Turns a packet into wire bytes in the caller's buffer. dbp_formatPacket writes the header line
// and then walks the argument list through putArg, which uses putFormatted for text and put for
// raw bytes; they share one running offset, `used`, which stays at or below the capacity. A caller
// checks dbp_isSendable first, because putArg does not test a data block's pointer, and can size
// the buffer with dbp_estimateArgsSize plus PacketHeaderRoom. A null string counts as an empty one
// in both the estimate and the output.
std::size_t stringLength(const dbp_arg* arg) { return arg->value.string ? std::strlen(arg->value.string) : 0; }

// Appends text to the buffer at *used; false when it does not fit.
bool put(char* buffer, std::size_t capacity, std::size_t* used, const char* bytes, std::size_t length) {
    // The subtraction cannot wrap, because *used never passes capacity; adding length to *used
    // instead could overflow.
    if (length > capacity - *used) return false;
    // An empty string may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (length > 0) std::memcpy(buffer + *used, bytes, length);
    *used += length;
    return true;
}

bool putFormatted(char* buffer, std::size_t capacity, std::size_t* used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

bool putFormatted(char* buffer, std::size_t capacity, std::size_t* used, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // One byte of this room goes to the terminator, so "I5\n" needs 4 free bytes, not 3. On
    // failure *used is unchanged.
    const std::size_t room = capacity - *used;
    const int written = std::vsnprintf(buffer + *used, room, format, arguments);
    va_end(arguments);
    // vsnprintf needs room for its terminator, which is not part of the packet.
    if (written < 0 || static_cast<std::size_t>(written) >= room) return false;
    *used += static_cast<std::size_t>(written);
    return true;
}

bool putArg(const dbp_arg* arg, char* buffer, std::size_t capacity, std::size_t* used) {
    switch (arg->kind) {
    case ArgInteger:
        return putFormatted(buffer, capacity, used, "I%" PRId32 "\n", arg->value.integer);
    case ArgInteger64:
        return putFormatted(buffer, capacity, used, "L%" PRId64 "\n", arg->value.integer64);
    case ArgString: {
        // The prefix counts the text alone, without the line feed: "abc" becomes "S3,abc\n".
        const std::size_t length = stringLength(arg);
        return putFormatted(buffer, capacity, used, "S%zu,", length) &&
               put(buffer, capacity, used, arg->value.string, length) && put(buffer, capacity, used, "\n", 1);
    }
    case ArgData:
        return putFormatted(buffer, capacity, used, "D%" PRId32 "\n", arg->length) &&
               put(buffer, capacity, used, arg->value.data, static_cast<std::size_t>(arg->length));
    default:
        return false;
    }
}

}  // namespace

std::uint64_t dbp_estimateArgsSize(const dbp_packet* packet) {
    std::uint64_t size = 0;
    for (const dbp_arg* arg = packet ? packet->firstArg : nullptr; arg; arg = arg->next) {
        switch (arg->kind) {
        case ArgInteger:
            // The letter, the 11 characters of -2147483648 and the line feed.
            size += 13;
            break;
        case ArgInteger64:
            // The letter, the 20 characters of -9223372036854775808 and the line feed.
            size += 22;
            break;
        case ArgString:
            size += stringLength(arg) + 14;
            break;
        case ArgData:
            // A negative length counts as 0, since the cast would turn it into a huge size.
            size += static_cast<std::uint64_t>(arg->length > 0 ? arg->length : 0) + 13;
            break;
        default:
            Mess_ReportNLS(nullptr, SEV_INTERNAL, Internal_CaseAnalysisFailed__d_Mess_EN_PRIVATE, __FILE__, __LINE__,
                           static_cast<int>(arg->kind));
        }
    }
    return size;
}

bool dbp_isSendable(const dbp_packet* packet) {
    if (!packet || packet->argCount != packet->argsAdded) return false;
    for (const dbp_arg* arg = packet->firstArg; arg; arg = arg->next) {
        if (arg->kind == ArgData && (arg->length < 0 || (arg->length > 0 && !arg->value.data))) return false;
    }
    return true;
}

std::size_t dbp_formatPacket(const dbp_packet* packet, std::int32_t writtenTimestamp, char* buffer,
                             std::size_t capacity) {
    std::size_t used = 0;
    // At their longest the fields make 77 bytes: five signed numbers of 11, a count of 10, four
    // letters, six commas, the "P" and the line feed. The type letters may be zero bytes, so the
    // size comes from the count, not from a terminator.
    if (!putFormatted(buffer, capacity, &used, "P%" PRId32 ",%" PRId32 ",%" PRId32 ",%c%c%c%c,%" PRId32 ",%" PRId32
                      ",%" PRIu32 "\n",
                      packet->connId, packet->seq, packet->ack, packet->packetClass, packet->packetType,
                      packet->replyClass, packet->replyType, writtenTimestamp, packet->transit, packet->argCount))
        return 0;
    for (const dbp_arg* arg = packet->firstArg; arg; arg = arg->next) {
        // Bytes already written stay in the buffer, so a result of 0 means its content must be
        // discarded.
        if (!putArg(arg, buffer, capacity, &used)) return 0;
    }
    return used;
}

}  // namespace TolvadProtocol
