// Sending and receiving packets over a connection endpoint.
#include "database/PacketWire.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <algorithm>
#include <vector>

#include "database/DatabaseMessages.h"
#include "database/PacketFormat.h"
#include "database/PacketTrace.h"
#include "database/PacketVariants.h"
#include "general/GeneralMessages.h"
#include "general/IPC.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/SimpleGlobals.h"

namespace TolvadProtocol {

namespace {

constexpr unsigned TraceLevel = 2;
constexpr unsigned InjectedErrorLevel = 6;

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

const char* protocolError() { return String_Protocol_Error_Mess_EN_PRIVATE; }

bool isDataNotReady(const char* failure) {
    return failure && std::strcmp(failure, Error_IPCDataNotReady_Mess_EN_PRIVATE) == 0;
}

// Whether this receive fails on purpose (error_rate per mille).
bool injectReceiveError() {
    if (error_rate <= 0) return false;
    static std::minstd_rand generator(
        static_cast<std::minstd_rand::result_type>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return static_cast<int>(generator() % 1000) < error_rate;
}

// "[peer:sd->sd_client]" of the log lines.
std::string peerOf(IPC* ipc) {
    return "[" + logEscape(ipc->peerName.get()) + ":" + std::to_string(ipc->sd()) + "->" +
           std::to_string(ipc->sd_client()) + "]";
}

// An emptied buffer gives back what it grew beyond its usual size, so that an
// idle connection holds no more than that.
void emptyReceiveBuffer(IPC* ipc) {
    ipc->rxPos = ipc->rxLimit = ipc->rxStart;
    ipc->shrinkReceiveBuffer();
}

// One receive asks the socket for up to this many bytes.
constexpr std::size_t BulkReceiveSize = 64 * 1024;

// Where a receive lands before parsing: one area per thread, shared by the
// connections that thread serves.
using ReadArea = std::vector<char>;

ReadArea& readArea() {
    thread_local ReadArea area(BulkReceiveSize);
    return area;
}

// Keeps bytes received after the end of the packet just parsed (the
// following packets) in the endpoint's buffer, which is empty here and grows
// to hold them. False when memory is short (a bad packet, as any other
// allocation failure of the receive).
bool keepFollowingBytes(IPC* ipc, const char* bytes, std::size_t count) {
    if (count == 0) return true;
    if (!ipc->growReceiveBuffer(count)) return false;
    std::memcpy(ipc->rxStart, bytes, count);
    ipc->rxPos = ipc->rxStart;
    ipc->rxLimit = ipc->rxStart + count;
    return true;
}

// A failure other than "not ready yet": traced with the packet read so far,
// which is dropped together with the bytes received for it.
const char* dropPacket(IPC* ipc, PacketReader& reader, const char* failure) {
    if (dbp_tracing()) {
        if (failure)
            programLog().write(TraceLevel, "Unable to receive packet or bad packet from %s: %s\n", peerOf(ipc).c_str(),
                               failure);
        else
            programLog().write(TraceLevel, "Unable to receive packet or bad packet from %s\n", peerOf(ipc).c_str());
        programLog().writeContinued(TraceLevel, " Bad packet: ");
        dbp_printPacket(reader.packet());
    }
    emptyReceiveBuffer(ipc);
    reader.reset();
    return failure;
}

const char* receiveFailed(IPC* ipc, PacketReader& reader, const char* failure) {
    if (reader.readingHeader()) {
        programLog().writeLn(TraceLevel, "packet header getchar failed, maxbytes=%zu", reader.budget());
    } else if (reader.readingData() && !isDataNotReady(failure)) {
        programLog().writeLn(TraceLevel, "DBP_ARG_DATA getchar failed, count/value = %d/%d, maxbytes=%zu",
                             reader.argumentBytesRead(), reader.argumentLength(), reader.budget());
    }
    // Not ready yet: the reader keeps what arrived and goes on from there.
    if (isDataNotReady(failure)) return failure;
    return dropPacket(ipc, reader, failure);
}

const char* refused(IPC* ipc, PacketReader& reader) {
    switch (reader.problem()) {
    case PacketProblem::HeaderUnreadable:
        programLog().write(Debug::Logger::LogAlways,
                           "Received unrecognizable packet header from %s (%d of %d):[%s]\n", peerOf(ipc).c_str(),
                           reader.headerFieldsConverted(), HeaderFieldCount,
                           logEscape(reader.headerLine(), reader.headerLength()).c_str());
        reader.reset();
        return protocolError();
    case PacketProblem::HeaderTooLong:
        return dropPacket(ipc, reader, String_PacketSizeExceedingBuffer_Mess_EN_PRIVATE);
    case PacketProblem::BadArgumentKind:
        return dropPacket(ipc, reader, protocolError());
    default:
        return dropPacket(ipc, reader, nullptr);
    }
}

const char* received(PacketReader& reader, dbp_packet** out) {
    *out = reader.takePacket();
    if (dbp_tracing()) {
        programLog().write(TraceLevel, "Received packet: ");
        dbp_printPacket(*out);
    }
    return nullptr;
}

}  // namespace

const char* dbp_sendPacket(dbp_packet* packet, IPC* ipc) {
    if (dbp_tracing()) {
        programLog().write(TraceLevel, " Sending packet: ");
        dbp_printPacket(packet);
    }
    if (!ipc || !dbp_isSendable(packet)) return protocolError();

    const std::uint64_t estimate = dbp_estimateArgsSize(packet);
    if (estimate > static_cast<std::uint64_t>(INT_MAX) - PacketHeaderRoom) return protocolError();
    char fixed[FixedPacketBufferSize];
    std::unique_ptr<char[]> large;
    char* buffer = fixed;
    std::size_t capacity = sizeof fixed;
    if (estimate > FixedPacketArgsLimit) {
        capacity = static_cast<std::size_t>(estimate) + PacketHeaderRoom;
        large.reset(new (std::nothrow) char[capacity]);
        if (!large) return Error_PacketBufferAllocationFailed_Mess_EN_PRIVATE;
        buffer = large.get();
    }
    const std::int32_t stamp = dbp_sendTimestamp(packet);
    const std::size_t length = dbp_formatPacket(packet, stamp, buffer, capacity);
    if (length == 0) return protocolError();
    return ipcSendString(ipc, static_cast<int>(length), buffer);
}

const char* dbp_receivePacket(IPC* ipc, dbp_packet** out, PacketReader& reader) {
    if (out) *out = nullptr;
    if (!ipc || !out || !ipc->rxStart) return protocolError();

    if (injectReceiveError()) {
        programLog().write(InjectedErrorLevel, "Receive: Injecting socket error into IPC\n");
        ipcDisconnect(ipc);
        ipc->connectionLost = 1;
        emptyReceiveBuffer(ipc);
        reader.reset();
        return Error_IPCInjectedSocketError_Mess_EN_PRIVATE;
    }

    // Bytes of following packets that an earlier receive brought in come
    // first, in order.
    if (ipc->rxPos < ipc->rxLimit) {
        std::size_t used = 0;
        const PacketReader::Result result = reader.parse(reinterpret_cast<const char*>(ipc->rxPos),
                                                         static_cast<std::size_t>(ipc->rxLimit - ipc->rxPos), &used);
        ipc->rxPos += used;
        if (ipc->rxPos == ipc->rxLimit) emptyReceiveBuffer(ipc);
        if (result == PacketReader::Result::Complete) return received(reader, out);
        if (result == PacketReader::Result::Failed) return refused(ipc, reader);
    }

    // The endpoint's buffer is empty: receive in bulk into this thread's
    // read area, parse from there, and keep only what follows the packet.
    ReadArea& area = readArea();
    const std::size_t perCall = reader.limits().maxBytesPerReceive;
    std::size_t taken = 0;
    while (taken < perCall) {
        const std::size_t want = std::min(area.size(), perCall - taken);
        int got = 0;
        const char* failure = ipcReceiveString(ipc, static_cast<int>(want), area.data(), &got);
        if (failure) return receiveFailed(ipc, reader, failure);
        if (got <= 0) break;
        taken += static_cast<std::size_t>(got);
        std::size_t used = 0;
        const PacketReader::Result result = reader.parse(area.data(), static_cast<std::size_t>(got), &used);
        if (result == PacketReader::Result::NeedMore) continue;
        if (!keepFollowingBytes(ipc, area.data() + used, static_cast<std::size_t>(got) - used)) {
            return dropPacket(ipc, reader, nullptr);
        }
        if (result == PacketReader::Result::Complete) return received(reader, out);
        return refused(ipc, reader);
    }
    // The rest of the packet is still in the socket (or still to come).
    return receiveFailed(ipc, reader, Error_IPCDataNotReady_Mess_EN_PRIVATE);
}

}  // namespace TolvadProtocol
