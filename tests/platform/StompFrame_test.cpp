// STOMP frames: header escaping, writing, and reading within bounds.
#include "platform/StompFrame.h"

#include <gtest/gtest.h>

#include <string>

using stomp::Frame;
using stomp::FrameReader;

namespace {

// Feeds the bytes in pieces of `piece` bytes; the frames read, or the
// reader's problem after the last one.
struct ReadOutcome {
    // Frames completed before a failure stay in the outcome. Input that merely stops inside a
    // frame gives neither that frame nor a problem.
    std::vector<Frame> frames;
    std::string problem;
};

// The outer loop cuts the input into pieces; the inner one calls parse again on the rest of a
// piece, since one piece may hold several frames and consumed tells how far the reader got.
ReadOutcome readAll(const std::string& bytes, std::size_t piece = 1 << 20,
                    const stomp::StompLimits& limits = stomp::BrokerFrameLimits) {
    FrameReader reader(limits);
    ReadOutcome outcome;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t size = std::min(piece, bytes.size() - offset);
        std::size_t used = 0;
        while (used < size) {
            std::size_t consumed = 0;
            const FrameReader::Result result = reader.parse(bytes.data() + offset + used, size - used, &consumed);
            used += consumed;
            if (result == FrameReader::Result::Complete) outcome.frames.push_back(reader.take());
            if (result == FrameReader::Result::Failed) {
                outcome.problem = reader.problem();
                return outcome;
            }
            // The offset still moves past the whole piece, so the reader must have kept what it
            // needs of it.
            if (result == FrameReader::Result::NeedMore) break;
        }
        offset += size;
    }
    return outcome;
}

}  // namespace

TEST(StompFrame, HeaderEscapingRoundTripsEverySpecialByte) {
    const struct {
        std::string plain;
        std::string escaped;
    } cases[] = {{"plain", "plain"},         {"a:b", "a\\cb"},         {"back\\slash", "back\\\\slash"},
                 {"line\nfeed", "line\\nfeed"}, {"carriage\rreturn", "carriage\\rreturn"}, {"", ""},
                 {":\\\n\r", "\\c\\\\\\n\\r"}};
    for (const auto& c : cases) {
        EXPECT_EQ(stomp::escapeHeader(c.plain), c.escaped) << c.plain;
        std::string back;
        EXPECT_TRUE(stomp::unescapeHeader(c.escaped, &back)) << c.escaped;
        EXPECT_EQ(back, c.plain);
    }
    std::string ignored;
    // The second of these ends in a lone backslash, with no character left to complete the escape.
    for (const std::string bad : {"\\t", "end\\", "\\x41"}) EXPECT_FALSE(stomp::unescapeHeader(bad, &ignored)) << bad;
}

// The body holds all 256 byte values, the zero byte among them, so only content-length can tell
// where it ends.
TEST(StompFrame, WrittenFramesReadBackByteForByteInAnyPieces) {
    Frame frame;
    frame.command = "SEND";
    frame.add("destination", "/queue/a:b");
    frame.add("key\nwith:odd\\name", "value\r\nwith:colon\\");
    for (int value = 0; value < 256; ++value) frame.body += static_cast<char>(value);
    const std::string bytes = stomp::encodeFrame(frame, true);
    // With a start position of 0, rfind tests the beginning only. The length comes first, and the
    // colon in the destination's value is escaped.
    EXPECT_EQ(bytes.rfind("SEND\ncontent-length:256\ndestination:/queue/a\\cb\n", 0), 0u);
    for (std::size_t piece : {std::size_t(1), std::size_t(7), bytes.size()}) {
        // The line ends before and between the frames must be skipped. Pieces of one byte also
        // split each escape pair.
        const ReadOutcome outcome = readAll("\n\r\n" + bytes + "\n" + bytes, piece);
        ASSERT_EQ(outcome.frames.size(), 2u) << piece << outcome.problem;
        for (const Frame& read : outcome.frames) {
            EXPECT_EQ(read.command, "SEND");
            EXPECT_EQ(read.body, frame.body);
            ASSERT_NE(read.header("key\nwith:odd\\name"), nullptr);
            EXPECT_EQ(*read.header("key\nwith:odd\\name"), "value\r\nwith:colon\\");
            EXPECT_EQ(*read.header("content-length"), "256");
        }
    }
}

TEST(StompFrame, BodyWithoutLengthEndsAtTheZeroByteAndFirstHeaderCounts) {
    // Pieces of 3 bytes part the CR of the second header line from its LF, so the reader has to
    // join them across calls.
    const ReadOutcome outcome = readAll(std::string("MESSAGE\r\nk:first\r\nk:second\r\n\r\nhello") + '\0', 3);
    ASSERT_EQ(outcome.frames.size(), 1u) << outcome.problem;
    EXPECT_EQ(outcome.frames[0].body, "hello");
    EXPECT_EQ(*outcome.frames[0].header("k"), "first");
}

TEST(StompFrame, ConnectFramesCarryHeadersUnescaped) {
    Frame frame;
    frame.command = "CONNECT";
    frame.add("login", "a\\c");
    // The explicit 20 keeps the zero byte: 8 for the command line, 10 for the login line, 1 for
    // the blank line and 1 for the end. Escaping would have doubled the backslash.
    EXPECT_EQ(stomp::encodeFrame(frame, false), std::string("CONNECT\nlogin:a\\c\n\n\0", 20));
    const ReadOutcome outcome = readAll(std::string("CONNECTED\nserver:x\\y\n\n\0", 24));
    ASSERT_EQ(outcome.frames.size(), 1u) << outcome.problem;
    EXPECT_EQ(*outcome.frames[0].header("server"), "x\\y");
}

TEST(StompFrame, ReaderRefusesWhatItCannotBoundOrRead) {
    const stomp::StompLimits small{64, 100};
    // The bound covers the command line and the blank line too: 8 + 2 + 52 + 2 = 64. One more 'v'
    // in the next row makes 65 and fails.
    const std::string headerAtBound = "MESSAGE\nk:" + std::string(64 - 8 - 2 - 2, 'v') + "\n\n";
    ASSERT_EQ(headerAtBound.size(), 64u);
    const struct {
        const char* what;
        std::string bytes;
        std::string problem;  // empty: read
    } cases[] = {
        {"header block at the bound", headerAtBound + std::string(1, '\0'), ""},
        {"header block one past", "MESSAGE\nk:" + std::string(53, 'v') + "\n\n", "a frame's header block is longer than 64 bytes"},
        {"header block without end", "MESSAGE\n" + std::string(200, 'v'), "a frame's header block is longer than 64 bytes"},
        {"body at the bound", "M\ncontent-length:100\n\n" + std::string(100, 'b') + std::string(1, '\0'), ""},
        {"declared body one past", "M\ncontent-length:101\n\n", "a frame declares a body longer than 100 bytes"},
        {"huge declared body", "M\ncontent-length:104857600000000000000\n\n", "a frame declares a body longer than 100 bytes"},
        {"body without length one past", "M\n\n" + std::string(101, 'b'), "a frame's body is longer than 100 bytes"},
        {"length not a number", "M\ncontent-length:12a\n\n", "a frame's content-length is not a number"},
        {"negative length", "M\ncontent-length:-1\n\n", "a frame's content-length is not a number"},
        {"body not ended", "M\ncontent-length:2\n\nabc", "a frame's body is not followed by its zero byte"},
        {"header without colon", "M\nnocolon\n\n", "a frame's header line has no ':'"},
        {"undefined escape", "M\nk:\\t\n\n", "a frame's header holds an undefined escape"},
        {"zero byte in the header block", std::string("M\nk:v\0", 6), "a frame ends inside its header block"},
    };
    // The length with 21 digits does not fit in 64 bits and must count as too long, not wrap to a
    // small number. The 101 bytes without a length fail before any zero byte comes. A row with a
    // problem yields no frame.
    for (const auto& c : cases) {
        const ReadOutcome outcome = readAll(c.bytes, 5, small);
        EXPECT_EQ(outcome.problem, c.problem) << c.what;
        EXPECT_EQ(outcome.frames.size(), c.problem.empty() ? 1u : 0u) << c.what;
    }
}

TEST(StompFrame, BrokerLimitsAreSixtyFourKibibytesOfHeadersAndSixteenMebibytesOfBody) {
    EXPECT_EQ(stomp::BrokerFrameLimits.maxHeaderBlock, 65536u);
    EXPECT_EQ(stomp::BrokerFrameLimits.maxBody, 16u * 1024u * 1024u);
    // Only the header is given, so the default limits must act on the declared length.
    const ReadOutcome outcome = readAll("MESSAGE\ncontent-length:104857600\n\n");
    EXPECT_EQ(outcome.problem, "a frame declares a body longer than 16777216 bytes");
}
