// Sending and receiving packets over a connection endpoint.
#include "database/PacketWire.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "database/DatabaseMessages.h"
#include "database/PacketFormat.h"
#include "database/PacketTrace.h"
#include "general/GeneralMessages.h"
#include "general/IPC.h"
#include "general/LogEscape.h"
#include "general/Logger.h"
#include "general/ServerTime.h"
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

void emptyReceiveBuffer(IPC* ipc) { ipc->rxPos = ipc->rxLimit = ipc->rxStart; }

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
    const std::int32_t stamp = packet->timestamp != 0 ? ServerTime::timestamp() : 0;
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

    for (;;) {
        if (ipc->rxPos < ipc->rxLimit) {
            std::size_t used = 0;
            const PacketReader::Result result = reader.parse(reinterpret_cast<const char*>(ipc->rxPos),
                                                             static_cast<std::size_t>(ipc->rxLimit - ipc->rxPos), &used);
            ipc->rxPos += used;
            if (ipc->rxPos == ipc->rxLimit) emptyReceiveBuffer(ipc);
            if (result == PacketReader::Result::Complete) return received(reader, out);
            if (result == PacketReader::Result::Failed) return refused(ipc, reader);
            continue;
        }
        // Everything received so far is parsed: receive at most what the
        // packet still needs, so that the next packet stays in the socket.
        emptyReceiveBuffer(ipc);
        std::size_t want = reader.budget();
        const auto room = static_cast<std::size_t>(ipc->rxEnd - ipc->rxStart);
        if (want > room) want = room;
        if (want > static_cast<std::size_t>(INT_MAX)) want = INT_MAX;
        int got = 0;
        const char* failure =
            ipcReceiveString(ipc, static_cast<int>(want), reinterpret_cast<char*>(ipc->rxLimit), &got);
        if (failure) return receiveFailed(ipc, reader, failure);
        if (got <= 0) return receiveFailed(ipc, reader, Error_IPCDataNotReady_Mess_EN_PRIVATE);
        ipc->rxLimit += got;
    }
}

}  // namespace TolvadProtocol
