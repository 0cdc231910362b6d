#pragma once
// Reading packets from wire bytes (database/PacketFormat.h), one connection's
// stream at a time. The reader keeps its place between calls: a packet that
// arrives in pieces is parsed on from where the last piece ended, and the
// bytes already parsed need not be kept.
//
// The reader takes slightly more than the writer produces: the number after
// an argument letter ends at the first comma or line feed, and a string's
// bytes may be followed by a carriage return before their line feed. Text
// after the last header field is ignored. Numbers are an optional sign and
// decimal digits that fit their field; anything else is refused.
//
// What the reader refuses, apart from an unreadable header: a header line of
// 1000 bytes or more, more declared arguments than the limit, an argument
// letter other than "D", "I", "L" and "S", a number that does not read, a
// negative length or one above the limit, string and data lengths that add
// up to more than the packet's bound, a zero byte inside a string (a
// string argument's text cannot hold it), a string whose bytes are not followed by
// their line feed, and an argument for which memory is short.
//
// A data block is not allocated at its declared length before its bytes
// come: it grows as they arrive, so a packet that declares much and sends
// little holds little.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "database/Packet.h"
#include "general/StringFunctions.h"

namespace TolvadProtocol {

// The bounds of what one packet may declare, and of how much one receive
// (database/PacketWire.h) takes in. Each program sets its own.
struct PacketLimits {
    std::uint32_t maxArgLength;  // bytes of one "S" or "D" argument
    std::uint32_t maxArgCount;   // declared arguments of one packet
    // Declared bytes of all "S" and "D" arguments of one packet together.
    std::uint64_t maxPacketBytes = UINT64_MAX;
    // Bytes one receive call takes from the socket before it returns, so
    // that a long packet does not hold a one-thread server on one
    // connection; the rest waits in the socket for the next call.
    std::size_t maxBytesPerReceive = SIZE_MAX;
};

// The server's bounds: 16 MiB per argument, 100,000 arguments, 32 MiB per
// packet, 256 KiB taken per receive.
constexpr PacketLimits ServerPacketLimits{16u * 1024u * 1024u, 100000u, 32u * 1024u * 1024u, 256u * 1024u};
// The server's bound on one packet's declared bytes while its connection has
// no connection id yet: a connect packet needs far less.
constexpr std::uint64_t UnidentifiedPacketBytes = 64u * 1024u;

// Room of the header line, its terminator included: a header must end
// within 999 bytes.
constexpr std::size_t HeaderLineRoom = 1000;
// Fields of a header line.
constexpr int HeaderFieldCount = 10;

// Why the reader refused a packet.
enum class PacketProblem {
    None,
    HeaderTooLong,     // no line feed within HeaderLineRoom - 1 bytes
    HeaderUnreadable,  // a header field did not convert
    TooManyArguments,  // the declared count is above the limit
    BadArgumentKind,   // an argument letter other than D, I, L, S
    BadNumber,         // a value or length that does not read
    BadLength,         // a negative length, or one above the limit
    PacketTooLarge,    // the declared lengths add up to more than the packet bound
    ZeroByteInString,
    StringNotEnded,  // the string's bytes are not followed by a line feed
    OutOfMemory,
};

class PacketReader {
public:
    enum class Result {
        NeedMore,  // every byte given was taken; the packet goes on
        Complete,  // a whole packet was read: takePacket
        Failed,    // the packet was refused: problem() says why
    };

    explicit PacketReader(const PacketLimits& limits = ServerPacketLimits);
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;

    // Parses from `size` bytes; *consumed tells how many were taken. Never
    // takes a byte beyond the end of the current packet. After Complete or
    // Failed nothing more is taken until takePacket or reset.
    Result parse(const char* bytes, std::size_t size, std::size_t* consumed);

    // The fewest bytes the current packet still needs (at least 1): a
    // receive of at most this many bytes cannot reach into the next packet.
    std::size_t budget() const { return budget_; }

    // The whole packet after Complete, now the caller's; the reader starts
    // on the next packet. Null at any other time.
    dbp_packet* takePacket();
    // The packet read so far (null before its header is read).
    const dbp_packet* packet() const { return packet_.get(); }

    PacketProblem problem() const { return problem_; }
    // Whether a packet is under way: some of its bytes were taken.
    bool started() const;
    // The header line read so far, terminated; after HeaderUnreadable the
    // whole line, with the number of fields that converted.
    const char* headerLine() const { return header_; }
    std::size_t headerLength() const { return headerLength_; }
    int headerFieldsConverted() const { return headerFields_; }
    // While the bytes of a data block are read: how many were read of how
    // many.
    bool readingHeader() const { return phase_ == Phase::Header; }
    bool readingData() const { return phase_ == Phase::DataBytes; }
    std::int32_t argumentBytesRead() const { return argRead_; }
    std::int32_t argumentLength() const { return argLength_; }

    // Drops the packet under way and any failure; the next byte begins a
    // packet.
    void reset();

    const PacketLimits& limits() const { return limits_; }
    // Changes the bound on a packet's declared bytes from the next length
    // read on (the server lowers it until the connection has an id).
    void setMaxPacketBytes(std::uint64_t bytes) { limits_.maxPacketBytes = bytes; }

private:
    enum class Phase { Header, ArgKind, ArgNumber, StringBytes, StringEnd, DataBytes, Complete, Failed };
    struct DataDeleter {
        void operator()(char* block) const { dbp_disposeData(block); }
    };

    void spend(std::size_t bytes);
    void fail(PacketProblem problem);
    void headerByte(char byte);
    void finishHeader();
    void kindByte(char byte);
    void numberByte(char byte);
    void finishNumber();
    void startString(std::int32_t length);
    void startData(std::int32_t length);
    std::size_t takeBytes(const char* bytes, std::size_t size);
    bool growData(std::int32_t needed);
    void stringEndByte(char byte);
    void finishString();
    void finishArgument();
    bool readLength(std::int32_t* length);

    PacketLimits limits_;
    Phase phase_ = Phase::Header;
    PacketProblem problem_ = PacketProblem::None;
    std::size_t budget_ = 0;
    char header_[HeaderLineRoom] = {};
    std::size_t headerLength_ = 0;
    int headerFields_ = 0;
    PacketPtr packet_;
    char kind_ = 0;
    char number_[HeaderLineRoom] = {};
    std::size_t numberLength_ = 0;
    std::int32_t argLength_ = 0;
    std::int32_t argRead_ = 0;
    std::uint64_t declared_ = 0;  // string and data bytes the packet declared so far
    HeapText string_;
    std::unique_ptr<char, DataDeleter> data_;
    std::int32_t dataRoom_ = 0;  // bytes allocated for data_
    bool sawCarriageReturn_ = false;
};

}  // namespace TolvadProtocol
