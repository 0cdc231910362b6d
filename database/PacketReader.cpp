// The resumable packet reader.
#include "database/PacketReader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "database/PacketVariants.h"

namespace TolvadProtocol {

namespace {

// Parses packets from a byte stream as a state machine that can stop after any byte and resume.
// parse hands single bytes to the handler of the current phase and string or data bytes in bulk to
// takeBytes; the header creates packet_, each argument then goes through its letter, number and
// content, and finishArgument either starts the next one or completes the packet. Handlers report
// trouble through fail, which stops parsing until reset. Alongside, budget_ holds a lower bound on
// the bytes still to come, so that a caller can size its receives without reaching into the next
// packet.
constexpr std::size_t HeaderBudget = 18;   // the smallest packet
constexpr std::size_t ArgumentBudget = 3;  // the smallest argument: letter, digit, line feed
// The first allocation of a data block; it doubles from there as bytes
// arrive, up to the declared length.
constexpr std::int32_t FirstDataRoom = 64 * 1024;

// Reads an optional sign and at least one decimal digit from text[*at...end),
// within [minimum, maximum]; *at moves past what was read. No white space.
bool readDecimal(const char* text, std::size_t end, std::size_t* at, long long minimum, long long maximum,
                 long long* value) {
    // Works on a copy of the position, so that a failed read leaves both *at and *value untouched.
    std::size_t i = *at;
    bool negative = false;
    if (i < end && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // Refuses even "-0" for an unsigned field.
    if (negative && minimum >= 0) return false;
    // The largest magnitude the sign allows; computed unsigned, so that the
    // most negative value has one too.
    const unsigned long long limit =
        negative ? 0ull - static_cast<unsigned long long>(minimum) : static_cast<unsigned long long>(maximum);
    unsigned long long magnitude = 0;
    const std::size_t firstDigit = i;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, so the magnitude cannot overflow. With a limit of 2147483647,
        // after 214748364 the digit 7 passes and 8 is refused; with a minus sign the limit is
        // 2147483648 and 8 passes too.
        if (magnitude > limit / 10 || (magnitude == limit / 10 && digit > limit % 10)) return false;
        magnitude = magnitude * 10 + digit;
    }
    // Refuses an empty text and a sign with no digit after it.
    if (i == firstDigit) return false;
    *value = negative ? static_cast<long long>(0ull - magnitude) : static_cast<long long>(magnitude);
    *at = i;
    return true;
}

bool readInt32(const char* text, std::size_t end, std::size_t* at, std::int32_t* value) {
    long long read = 0;
    if (!readDecimal(text, end, at, std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max(), &read))
        return false;
    *value = static_cast<std::int32_t>(read);
    return true;
}

bool readUint32(const char* text, std::size_t end, std::size_t* at, std::uint32_t* value) {
    long long read = 0;
    if (!readDecimal(text, end, at, 0, std::numeric_limits<std::uint32_t>::max(), &read)) return false;
    *value = static_cast<std::uint32_t>(read);
    return true;
}

bool readLiteral(const char* text, std::size_t end, std::size_t* at, char literal) {
    if (*at >= end || text[*at] != literal) return false;
    ++*at;
    return true;
}

struct HeaderFields {
    std::int32_t connId = 0, seq = 0, ack = 0;
    char letters[4] = {};  // class, type, reply class, reply type
    std::int32_t timestamp = 0, transit = 0;
    std::uint32_t argCount = 0;
};

// Reads "P%d,%d,%d,%c%c%c%c,%d,%d,%u"; the result is the number of fields
// that converted, HeaderFieldCount when all did.
int readHeaderFields(const char* line, std::size_t length, HeaderFields* fields) {
    // Fields count one by one, the four letters separately: 3 numbers, 4 letters, 2 numbers and
    // the count make 10. "P7,1,x" stops with 2.
    std::size_t at = 0;
    int converted = 0;
    if (!readLiteral(line, length, &at, 'P')) return converted;
    for (std::int32_t* number : {&fields->connId, &fields->seq, &fields->ack}) {
        if (!readInt32(line, length, &at, number)) return converted;
        ++converted;
        if (!readLiteral(line, length, &at, ',')) return converted;
    }
    for (char& letter : fields->letters) {
        // Any byte serves as a letter, a comma or a zero byte included; only the end of the line
        // stops this.
        if (at >= length) return converted;
        letter = line[at++];
        ++converted;
    }
    for (std::int32_t* number : {&fields->timestamp, &fields->transit}) {
        if (!readLiteral(line, length, &at, ',')) return converted;
        if (!readInt32(line, length, &at, number)) return converted;
        ++converted;
    }
    if (!readLiteral(line, length, &at, ',')) return converted;
    if (!readUint32(line, length, &at, &fields->argCount)) return converted;
    // Returns without comparing `at` with the length, so a carriage return before the line feed
    // does no harm.
    return converted + 1;
}

// A whole number text: nothing before or after the number.
bool readWholeNumber(const char* text, std::size_t length, long long minimum, long long maximum, long long* value) {
    // The position must reach the end: "12x" converts 12 but stops at 2 of 3, and is refused. In
    // that case *value has been set all the same.
    std::size_t at = 0;
    return readDecimal(text, length, &at, minimum, maximum, value) && at == length;
}

}  // namespace

PacketReader::PacketReader(const PacketLimits& limits) : limits_(limits) { reset(); }

// Also frees a half-read packet, string or data block through their owners. The limits stay,
// including a bound changed by setMaxPacketBytes.
void PacketReader::reset() {
    phase_ = Phase::Header;
    problem_ = PacketProblem::None;
    // The shortest header, such as "P0,0,0,A000,0,0,0\n", has 18 bytes.
    budget_ = HeaderBudget;
    header_[0] = '\0';
    headerLength_ = 0;
    headerFields_ = 0;
    packet_.reset();
    kind_ = 0;
    numberLength_ = 0;
    argLength_ = 0;
    argRead_ = 0;
    declared_ = 0;
    string_.reset();
    data_.reset();
    dataRoom_ = 0;
    sawCarriageReturn_ = false;
}

bool PacketReader::started() const { return headerLength_ > 0 || packet_ != nullptr; }

dbp_packet* PacketReader::takePacket() {
    if (phase_ != Phase::Complete) return nullptr;
    // Releasing comes before reset, which would otherwise free the packet being handed out.
    dbp_packet* packet = packet_.release();
    reset();
    return packet;
}

// Stops at 1 rather than 0, because the true length of a header or number is unknown until its
// end. A header longer than 18 bytes therefore goes on with a budget of 1 for each further byte.
void PacketReader::spend(std::size_t bytes) { budget_ = budget_ > bytes + 1 ? budget_ - bytes : 1; }

void PacketReader::fail(PacketProblem problem) {
    phase_ = Phase::Failed;
    problem_ = problem;
}

PacketReader::Result PacketReader::parse(const char* bytes, std::size_t size, std::size_t* consumed) {
    std::size_t used = 0;
    while (used < size && phase_ != Phase::Complete && phase_ != Phase::Failed) {
        switch (phase_) {
        case Phase::StringBytes:
        case Phase::DataBytes:
            // Takes at least one byte each time, since these phases are entered only with a length
            // above 0, so the loop moves on.
            used += takeBytes(bytes + used, size - used);
            break;
        default: {
            const char byte = bytes[used++];
            // Must come before the handler: a handler that starts a new item sets a fresh budget,
            // and this byte belongs to the old one.
            spend(1);
            if (phase_ == Phase::Header)
                headerByte(byte);
            else if (phase_ == Phase::ArgKind)
                kindByte(byte);
            else if (phase_ == Phase::ArgNumber)
                numberByte(byte);
            else
                stringEndByte(byte);
        }
        }
    }
    // After a failure the count includes the byte or run of bytes that caused it.
    if (consumed) *consumed = used;
    if (phase_ == Phase::Complete) return Result::Complete;
    if (phase_ == Phase::Failed) return Result::Failed;
    return Result::NeedMore;
}

void PacketReader::headerByte(char byte) {
    if (byte == '\n') return finishHeader();
    // Keeps one place for the terminator, so 999 bytes can be stored and a further one that is not
    // a line feed fails.
    if (headerLength_ + 1 >= HeaderLineRoom) return fail(PacketProblem::HeaderTooLong);
    header_[headerLength_++] = byte;
    header_[headerLength_] = '\0';
}

void PacketReader::finishHeader() {
    HeaderFields fields;
    headerFields_ = readHeaderFields(header_, headerLength_, &fields);
    // The count stays in headerFields_ and the line in header_, so a caller can report how far the
    // header was understood.
    if (headerFields_ != HeaderFieldCount) return fail(PacketProblem::HeaderUnreadable);
    packet_.reset(dbp_returnPacket(fields.letters[0], fields.letters[1], fields.letters[2], fields.letters[3],
                                   fields.timestamp, fields.transit, fields.argCount));
    if (!packet_) return fail(PacketProblem::OutOfMemory);
    packet_->connId = fields.connId;
    packet_->seq = fields.seq;
    packet_->ack = fields.ack;
    // Checked only after the ids are stored, so packet() still tells whose packet was refused.
    if (fields.argCount > limits_.maxArgCount) return fail(PacketProblem::TooManyArguments);
    // No argument has been read yet; the call picks the next phase, and with a declared count of 0
    // the packet can be complete at its header.
    finishArgument();
}

void PacketReader::kindByte(char byte) {
    if (byte != ArgData && byte != ArgInteger && byte != ArgInteger64 && byte != ArgString)
        return fail(PacketProblem::BadArgumentKind);
    kind_ = byte;
    numberLength_ = 0;
    phase_ = Phase::ArgNumber;
}

void PacketReader::numberByte(char byte) {
    if (byte == ',' || byte == '\n') return finishNumber();
    // Bounds the text, not the value: leading zeros are accepted as long as the digits fit the
    // buffer. No terminator is written, as numberLength_ marks the end.
    if (numberLength_ + 1 >= sizeof number_) return fail(PacketProblem::BadNumber);
    number_[numberLength_++] = byte;
}

void PacketReader::finishNumber() {
    long long value = 0;
    switch (kind_) {
    case ArgInteger:
        if (!readWholeNumber(number_, numberLength_, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max(), &value))
            return fail(PacketProblem::BadNumber);
        // The argument has to be added before finishArgument, which compares the packet's
        // argsAdded with its argCount.
        if (!dbp_addIntegerArg(packet_.get(), static_cast<int>(value))) return fail(PacketProblem::OutOfMemory);
        return finishArgument();
    case ArgInteger64:
        if (!readWholeNumber(number_, numberLength_, std::numeric_limits<long long>::min(),
                             std::numeric_limits<long long>::max(), &value))
            return fail(PacketProblem::BadNumber);
        if (!dbp_addInteger64Arg(packet_.get(), value)) return fail(PacketProblem::OutOfMemory);
        return finishArgument();
    // Only "S" and "D" get here, since kindByte lets four letters through and the other two are
    // handled above.
    default: {
        std::int32_t length = 0;
        // readLength has already recorded the failure.
        if (!readLength(&length)) return;
        if (kind_ == ArgString)
            startString(length);
        else
            startData(length);
    }
    }
}

bool PacketReader::readLength(std::int32_t* length) {
    long long value = 0;
    // Reads with the widest range so that a well-formed but unusable length, such as -5 or
    // 5000000000, is reported as BadLength and not as BadNumber.
    if (!readWholeNumber(number_, numberLength_, std::numeric_limits<long long>::min(),
                         std::numeric_limits<long long>::max(), &value)) {
        fail(PacketProblem::BadNumber);
        return false;
    }
    if (value < 0 || static_cast<unsigned long long>(value) > limits_.maxArgLength ||
        value > std::numeric_limits<std::int32_t>::max()) {
        fail(PacketProblem::BadLength);
        return false;
    }
    // Compares with what is left of the bound, which avoids an overflowing sum: with a bound of
    // 65536 and 60000 declared, 5536 remain and a length of 6000 is refused. The minimum matters
    // when the bound was lowered below declared_; the rest is then 0 instead of a wrapped huge
    // number.
    if (static_cast<std::uint64_t>(value) > limits_.maxPacketBytes - std::min(declared_, limits_.maxPacketBytes)) {
        fail(PacketProblem::PacketTooLarge);
        return false;
    }
    declared_ += static_cast<std::uint64_t>(value);
    *length = static_cast<std::int32_t>(value);
    return true;
}

void PacketReader::startString(std::int32_t length) {
    // Unlike a data block, a string is allocated at its full declared length at once. finishString
    // writes a terminator at index `length`, so the allocation must have room for one byte more.
    string_.reset(Str_AllocateLen(length));
    if (!string_) return fail(PacketProblem::OutOfMemory);
    argLength_ = length;
    argRead_ = 0;
    sawCarriageReturn_ = false;
    // The extra byte is the line feed: after "S3," at least 4 bytes follow.
    budget_ = static_cast<std::size_t>(length) + 1;
    // An empty string has no bytes to wait for and goes straight to its line feed.
    phase_ = length > 0 ? Phase::StringBytes : Phase::StringEnd;
}

void PacketReader::startData(std::int32_t length) {
    if (length == 0) {
        // An empty block gets no allocation and is finished here, as no further byte belongs to
        // it.
        if (!dbp_addDataArg(packet_.get(), 0, nullptr, 0)) return fail(PacketProblem::OutOfMemory);
        return finishArgument();
    }
    data_.reset();
    dataRoom_ = 0;
    argLength_ = length;
    argRead_ = 0;
    // No extra byte here, because the next argument or packet follows directly after the data.
    budget_ = static_cast<std::size_t>(length);
    phase_ = Phase::DataBytes;
}

bool PacketReader::growData(std::int32_t needed) {
    if (needed <= dataRoom_) return true;
    // Doubling is capped at the declared length, and halving that length for the test keeps room *
    // 2 from overflowing. For 200000 bytes the sizes are 65536, 131072 and 200000, so a full block
    // has exactly its declared size.
    std::int32_t room = dataRoom_ > 0 ? dataRoom_ : std::min(FirstDataRoom, argLength_);
    while (room < needed) room = room > argLength_ / 2 ? argLength_ : room * 2;
    std::unique_ptr<char, DataDeleter> grown(dbp_newData(room));
    if (!grown) return false;
    // Only the bytes read so far are copied; the rest of the old block holds nothing yet. If the
    // allocation failed, the old block is still owned by data_.
    if (argRead_ > 0) std::memcpy(grown.get(), data_.get(), static_cast<std::size_t>(argRead_));
    data_ = std::move(grown);
    dataRoom_ = room;
    return true;
}

std::size_t PacketReader::takeBytes(const char* bytes, std::size_t size) {
    const std::size_t wanted = static_cast<std::size_t>(argLength_ - argRead_);
    // Never goes past the argument's end, so the bytes after it are left to the next phase.
    const std::size_t count = size < wanted ? size : wanted;
    char* into = nullptr;
    if (phase_ == Phase::StringBytes) {
        // Looks only at this argument's share of the input; a zero byte further on may be
        // legitimate data.
        if (std::memchr(bytes, '\0', count)) {
            fail(PacketProblem::ZeroByteInString);
            return count;
        }
        into = string_.get();
    } else {
        if (!growData(argRead_ + static_cast<std::int32_t>(count))) {
            fail(PacketProblem::OutOfMemory);
            return count;
        }
        into = data_.get();
    }
    std::memcpy(into + argRead_, bytes, count);
    argRead_ += static_cast<std::int32_t>(count);
    // For a string this leaves a budget of 1 for the line feed. For data it must precede
    // finishArgument, which sets the budget of the next argument.
    spend(count);
    if (argRead_ < argLength_) return count;
    if (phase_ == Phase::StringBytes) {
        phase_ = Phase::StringEnd;
    } else {
        if (!dbp_addDataArg(packet_.get(), argLength_, data_.get(), 1)) {
            fail(PacketProblem::OutOfMemory);
            return count;
        }
        // Ownership is given up only once the packet has accepted the block; after a failed add,
        // data_ still frees it.
        data_.release();
        finishArgument();
    }
    return count;
}

void PacketReader::stringEndByte(char byte) {
    // One carriage return is tolerated per string; a second one falls through to the check below
    // and is refused. The flag lasts between calls, as the line feed may arrive in a later piece.
    if (byte == '\r' && !sawCarriageReturn_) {
        sawCarriageReturn_ = true;
        return;
    }
    if (byte != '\n') return fail(PacketProblem::StringNotEnded);
    finishString();
}

void PacketReader::finishString() {
    // Index argLength_ is just past the last byte read, and for an empty string it is 0.
    string_.get()[argLength_] = '\0';
    char* value = dbp_heapStringValue(string_.release());
    if (!value) return fail(PacketProblem::OutOfMemory);
    if (!dbp_adoptStringValue(packet_.get(), value)) {
        // The packet did not take the value, so it is freed here; after success it belongs to the
        // packet.
        dbp_freeStringValue(value);
        return fail(PacketProblem::OutOfMemory);
    }
    finishArgument();
}

void PacketReader::finishArgument() {
    // Cleared so that argumentLength and argumentBytesRead do not show the finished argument's
    // numbers.
    argLength_ = 0;
    argRead_ = 0;
    if (packet_->argsAdded == packet_->argCount) {
        phase_ = Phase::Complete;
        return;
    }
    phase_ = Phase::ArgKind;
    // Another argument is certain to follow, and even the shortest, such as "I5\n", takes 3 bytes.
    budget_ = ArgumentBudget;
}

}  // namespace TolvadProtocol
