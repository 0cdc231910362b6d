// Reading packets from wire bytes: every sample reads back as it was written,
// in one piece or a byte at a time, without ever taking a byte of the next
// packet; and each kind of bad packet is refused for its own reason.
#include "database/PacketReader.h"

#include "database/PacketFormat.h"
#include "general/InternedStrings.h"
#include "tests/database/PacketSamples.h"

#include <gtest/gtest.h>

#include <string>

using namespace TolvadProtocol;
using packetsamples::describe;
using packetsamples::wireOf;

namespace {

struct Outcome {
    PacketReader::Result result;
    std::size_t consumed;
};

// Offers all the bytes in a single call. The reader keeps its place between calls, so several
// calls in a row can feed one packet; consumed may be less than the size offered.
Outcome parseAll(PacketReader& reader, const std::string& bytes) {
    std::size_t consumed = 0;
    PacketReader::Result result = reader.parse(bytes.data(), bytes.size(), &consumed);
    return {result, consumed};
}

TEST(PacketReaderRoundTrip, EverySampleReadsBackInOnePiece) {
    for (const auto& sample : packetsamples::samples()) {
        SCOPED_TRACE(sample.name);
        PacketPtr sent = sample.make();
        const std::string bytes = wireOf(sent.get(), sent->timestamp);
        PacketReader reader;
        Outcome outcome = parseAll(reader, bytes);
        ASSERT_EQ(outcome.result, PacketReader::Result::Complete);
        EXPECT_EQ(outcome.consumed, bytes.size());
        // Taking the packet hands over its ownership, so a second take gives null and the reader
        // is ready for a new packet.
        PacketPtr received(reader.takePacket());
        EXPECT_EQ(describe(received.get()), describe(sent.get()));
        EXPECT_EQ(reader.takePacket(), nullptr);
        EXPECT_FALSE(reader.started());
    }
}

// Byte by byte, the reader never asks for more than the packet still holds,
// completes exactly at its last byte and leaves the following packet alone.
TEST(PacketReaderRoundTrip, AByteAtATimeWithinTheBudget) {
    for (const auto& sample : packetsamples::samples()) {
        SCOPED_TRACE(sample.name);
        PacketPtr sent = sample.make();
        const std::string bytes = wireOf(sent.get(), sent->timestamp);
        // A second copy follows so that reading too far would meet a plausible packet and not just
        // the end of the data.
        const std::string stream = bytes + bytes;
        PacketReader reader;
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            // A caller that reads at most budget() bytes must always be able to go on, so it may
            // not fall to 0 before the packet is complete.
            ASSERT_GE(reader.budget(), 1u);
            ASSERT_LE(reader.budget(), bytes.size() - at) << "at byte " << at;
            std::size_t consumed = 0;
            PacketReader::Result result = reader.parse(stream.data() + at, 1, &consumed);
            ASSERT_EQ(consumed, 1u);
            ASSERT_EQ(result, at + 1 == bytes.size() ? PacketReader::Result::Complete : PacketReader::Result::NeedMore)
                << "at byte " << at;
        }
        std::size_t consumed = 0;
        // A complete packet stays in the reader until it is taken. Until then parse reports
        // Complete again and consumes nothing, even with a whole packet on offer.
        EXPECT_EQ(reader.parse(stream.data() + bytes.size(), bytes.size(), &consumed),
                  PacketReader::Result::Complete);
        EXPECT_EQ(consumed, 0u) << "took a byte of the next packet";
        PacketPtr received(reader.takePacket());
        EXPECT_EQ(describe(received.get()), describe(sent.get()));
        Outcome second = parseAll(reader, stream.substr(bytes.size()));
        EXPECT_EQ(second.result, PacketReader::Result::Complete);
        PacketPtr again(reader.takePacket());
        EXPECT_EQ(describe(again.get()), describe(sent.get()));
    }
}

TEST(PacketReaderRoundTrip, TakesWhatTheWriterDoesNotProduce) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // The expected texts give the header, the number of arguments and then each argument. "I+6"
    // reads as 6, and a length may end with a line feed in place of the comma. The header text has
    // 17 characters, so the padding brings it to 999 without its line feed, the longest accepted.
    const Case cases[] = {
        {"CarriageReturnAfterString", "P1,2,3,AG00,0,0,1\nS5,hello\r\n", "P1,2,3,AG00,0,0,1/1 S[hello]"},
        {"LengthEndedByLineFeed", "P1,2,3,AG00,0,0,1\nS5\nhello\n", "P1,2,3,AG00,0,0,1/1 S[hello]"},
        {"IntegerEndedByComma", "P1,2,3,AG00,0,0,2\nI-5,I+6\n", "P1,2,3,AG00,0,0,2/2 I-5 I6"},
        {"TextAfterTheHeader", "P-1,0,0,AC00,0,0,0 \r\n", "P-1,0,0,AC00,0,0,0/0"},
        {"EmptyDataHasNoBlock", "P1,2,3,FW00,0,0,1\nD0\n", "P1,2,3,FW00,0,0,1/1 D0[(none)]"},
        {"HeaderOf999Bytes", "P1,2,3,AG00,0,0,0" + std::string(999 - 17, ' ') + "\n", "P1,2,3,AG00,0,0,0/0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketReader reader;
        ASSERT_EQ(parseAll(reader, c.bytes).result, PacketReader::Result::Complete);
        PacketPtr packet(reader.takePacket());
        EXPECT_EQ(describe(packet.get()), c.expected);
    }
}

TEST(PacketReaderRefusal, EachBadPacketForItsOwnReason) {
    // At most 10 bytes in one argument and 3 arguments, so that "S11,", "D11" and a count of 4
    // each lie just above a limit.
    const PacketLimits small{10, 3};
    struct Case {
        const char* name;
        std::string bytes;
        PacketProblem problem;
    };
    // Several cases sit one step past what is accepted: a header of 1000 characters, 2147483648
    // for a 32-bit number, and one below the smallest 64-bit number. A length too large for any
    // integer is a bad number, not a bad length. The zero-byte case passes its size, 24, because
    // the text would otherwise end at that byte. With "S4,hello" the o stands where the line end
    // belongs.
    const Case cases[] = {
        {"HeaderOf1000Bytes", "P1,2,3,AG00,0,0,0" + std::string(1000 - 17, ' ') + "\n", PacketProblem::HeaderTooLong},
        {"HeaderFieldMissing", "P1,2,3,AG00,0,0\n", PacketProblem::HeaderUnreadable},
        {"HeaderNotAPacket", "GET / HTTP/1.0\r\n", PacketProblem::HeaderUnreadable},
        {"HeaderNumberTooLarge", "P2147483648,0,0,AG00,0,0,0\n", PacketProblem::HeaderUnreadable},
        {"HeaderNegativeCount", "P1,2,3,AG00,0,0,-1\n", PacketProblem::HeaderUnreadable},
        {"CountAboveLimit", "P1,2,3,AG00,0,0,4\n", PacketProblem::TooManyArguments},
        {"UnknownKind", "P1,2,3,AG00,0,0,1\nX5\n", PacketProblem::BadArgumentKind},
        {"IntegerNotANumber", "P1,2,3,AG00,0,0,1\nIfive\n", PacketProblem::BadNumber},
        {"IntegerEmpty", "P1,2,3,AG00,0,0,1\nI\n", PacketProblem::BadNumber},
        {"IntegerWithBlank", "P1,2,3,AG00,0,0,1\nI 5\n", PacketProblem::BadNumber},
        {"IntegerTooLarge", "P1,2,3,AG00,0,0,1\nI2147483648\n", PacketProblem::BadNumber},
        {"Integer64TooSmall", "P1,2,3,AG00,0,0,1\nL-9223372036854775809\n", PacketProblem::BadNumber},
        {"NumberBeyondTheLineBuffer", "P1,2,3,AG00,0,0,1\nI" + std::string(1000, '0') + "\n",
         PacketProblem::BadNumber},
        {"NegativeStringLength", "P1,2,3,AG00,0,0,1\nS-1,\n", PacketProblem::BadLength},
        {"NegativeDataLength", "P1,2,3,AG00,0,0,1\nD-5\n", PacketProblem::BadLength},
        {"StringAboveLimit", "P1,2,3,AG00,0,0,1\nS11,", PacketProblem::BadLength},
        {"DataAboveLimit", "P1,2,3,AG00,0,0,1\nD11\n", PacketProblem::BadLength},
        {"LengthBeyondAnyInteger", "P1,2,3,AG00,0,0,1\nD99999999999999999999\n", PacketProblem::BadNumber},
        {"ZeroByteInString", std::string("P1,2,3,AG00,0,0,1\nS3,a\0b\n", 24), PacketProblem::ZeroByteInString},
        {"StringNotEnded", "P1,2,3,AG00,0,0,1\nS5,helloX", PacketProblem::StringNotEnded},
        {"StringLongerThanDeclared", "P1,2,3,AG00,0,0,1\nS4,hello\n", PacketProblem::StringNotEnded},
        {"TwoCarriageReturns", "P1,2,3,AG00,0,0,1\nS5,hello\r\r\n", PacketProblem::StringNotEnded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketReader reader(small);
        ASSERT_EQ(parseAll(reader, c.bytes).result, PacketReader::Result::Failed);
        EXPECT_EQ(reader.problem(), c.problem);
        // A packet that failed is not handed out, not even in part.
        EXPECT_EQ(reader.takePacket(), nullptr);
        // After a failure reset makes the same reader usable again, as the plain packet read next
        // shows.
        reader.reset();
        EXPECT_EQ(reader.problem(), PacketProblem::None);
        EXPECT_EQ(parseAll(reader, "P1,2,3,AG00,0,0,0\n").result, PacketReader::Result::Complete);
        // takePacket returns a bare pointer here, so the test has to destroy the packet itself.
        dbp_destroyPacket(reader.takePacket());
    }
}

TEST(PacketReaderRefusal, UnreadableHeaderKeepsItsLineAndFieldCount) {
    PacketReader reader;
    ASSERT_EQ(parseAll(reader, "P42,7,7,AG00,x,0,1\n").result, PacketReader::Result::Failed);
    EXPECT_STREQ(reader.headerLine(), "P42,7,7,AG00,x,0,1");
    // The count is of converted values, not of the parts between commas: only four parts stand
    // before the x, yet 7 values were converted.
    EXPECT_EQ(reader.headerFieldsConverted(), 7);
    // No packet exists until its header has been read in full.
    EXPECT_EQ(reader.packet(), nullptr);
}

TEST(PacketReaderLimits, TheServerBoundsAreGenerousButFinite) {
    struct Case {
        std::string header;
        PacketReader::Result result;
    };
    // The limits themselves are still allowed: 100000 arguments and 16777216 bytes pass, and one
    // more of either fails. NeedMore means that the declaration was accepted and its content is
    // awaited. A length is judged as soon as it is complete, before any content arrives.
    const Case cases[] = {
        {"P1,2,3,AG00,0,0,100000\n", PacketReader::Result::NeedMore},
        {"P1,2,3,AG00,0,0,100001\n", PacketReader::Result::Failed},
        {"P1,2,3,AG00,0,0,1\nD16777216\n", PacketReader::Result::NeedMore},
        {"P1,2,3,AG00,0,0,1\nD16777217\n", PacketReader::Result::Failed},
        {"P1,2,3,AG00,0,0,1\nS16777217,", PacketReader::Result::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        PacketReader reader(ServerPacketLimits);
        EXPECT_EQ(parseAll(reader, c.header).result, c.result);
    }
}

// The declared lengths of one packet add up to at most the packet bound: 64
// arguments of 16 MiB are refused at the third, before any of their bytes.
TEST(PacketReaderLimits, ThePacketBoundCountsEveryDeclaredLength) {
    // Serves both as data and as string content, so it must not contain a zero byte.
    const std::string block(16u * 1024u * 1024u, 'x');
    PacketReader reader(ServerPacketLimits);
    std::size_t used = 0;
    const std::string header = "P1,2,3,FW00,0,0,64\nD16777216\n";
    ASSERT_EQ(reader.parse(header.data(), header.size(), &used), PacketReader::Result::NeedMore);
    ASSERT_EQ(reader.parse(block.data(), block.size(), &used), PacketReader::Result::NeedMore);
    ASSERT_EQ(parseAll(reader, "S16777215,").result, PacketReader::Result::NeedMore);
    // One byte less than the block, to match the declared string length. The declared total is now
    // 16777216 + 16777215 = 33554431.
    ASSERT_EQ(reader.parse(block.data(), 16777215, &used), PacketReader::Result::NeedMore);
    // The line feed ends the string. Two more bytes would bring the total to 33554433, above the
    // bound, so the packet fails at the declaration.
    ASSERT_EQ(parseAll(reader, "\nD2\n").result, PacketReader::Result::Failed);
    EXPECT_EQ(reader.problem(), PacketProblem::PacketTooLarge);

    reader.reset();
    // The smaller bound stays in force across the next reset. A declared length of 65536 still
    // fits, while 65535 + 2 = 65537 does not.
    reader.setMaxPacketBytes(UnidentifiedPacketBytes);
    EXPECT_EQ(parseAll(reader, "P-1,0,0,AC00,0,0,2\nS65536,").result, PacketReader::Result::NeedMore);
    reader.reset();
    EXPECT_EQ(parseAll(reader, "P-1,0,0,AC00,0,0,2\nS65535,").result, PacketReader::Result::NeedMore);
    EXPECT_EQ(parseAll(reader, std::string(65535, 'a') + "\nD2\n").result, PacketReader::Result::Failed);
    EXPECT_EQ(reader.problem(), PacketProblem::PacketTooLarge);
}

// A data block is allocated as its bytes come, not at its declared length:
// a packet that declares 16 MiB and sends 10 bytes holds far less.
TEST(PacketReaderLimits, DataBlocksGrowAsTheirBytesArrive) {
    PacketReader reader(ServerPacketLimits);
    std::string bytes = "P1,2,3,FW00,0,0,1\nD300000\n";
    std::string block(300000, '\0');
    // The pattern repeats every 251 bytes, which does not divide the 1000-byte pieces, so a piece
    // stored in the wrong place would show. It also contains zero bytes, which data may hold, so
    // the comparison at the end passes the length.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 13 % 251);
    ASSERT_EQ(parseAll(reader, bytes).result, PacketReader::Result::NeedMore);
    for (std::size_t at = 0; at < block.size(); at += 1000) {
        std::size_t used = 0;
        const auto result = reader.parse(block.data() + at, 1000, &used);
        ASSERT_EQ(used, 1000u);
        // The packet is complete at the last byte of its data; no line end follows a data block.
        // The size is a multiple of 1000, so the last piece ends exactly there.
        ASSERT_EQ(result, at + 1000 < block.size() ? PacketReader::Result::NeedMore : PacketReader::Result::Complete);
    }
    PacketPtr packet(reader.takePacket());
    ASSERT_EQ(packet->firstArg->length, 300000);
    EXPECT_EQ(std::string(packet->firstArg->value.data, 300000), block);
}

// A string read is held once in the interned store, by the packet alone.
TEST(PacketReaderStrings, ReceivedStringsAreInternedOnce) {
    PacketReader reader;
    ASSERT_EQ(parseAll(reader, "P1,2,3,AG00,0,0,2\nS9,rxUnique1\nS9,rxUnique1\n").result,
              PacketReader::Result::Complete);
    PacketPtr packet(reader.takePacket());
    char* first = dbp_getArg(packet.get(), 0)->value.string;
    EXPECT_EQ(first, dbp_getArg(packet.get(), 1)->value.string);
    // Both arguments share one stored string, and each holds a reference of its own. The text must
    // be one that nothing else interns, or the counts would be higher.
    EXPECT_EQ(StrTab_Count(first), 2);
    // This reference keeps the string alive after the packet is gone. The count then falls from 3
    // to 1, which shows that the packet gave back both of its own.
    char* held = Str_Save_Ex(nullptr, "rxUnique1");
    packet.reset();
    EXPECT_EQ(StrTab_Count(held), 1);
    Str_Delete_Ex(nullptr, held);
}

}  // namespace
