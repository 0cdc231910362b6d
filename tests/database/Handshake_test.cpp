// The challenge texts, the answer computation with its cut before a zero
// byte of the digest, our peers' answers and the per-run keys.
#include "database/Handshake.h"

#include "database/BuiltInKeys.h"
#include "general/TolvaException.h"

#include "tests/support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace TolvadProtocol;
using testsupport::ScopedEnvironment;

namespace {

// Both texts are fixed and 64 digits long, the form createHandshakeKey produces, so that the
// expected answers below can be written out as constants.
const std::string Challenge = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string Data = "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210";

bool isChallengeText(const std::string& text) {
    return text.size() == HandshakeKeyLength && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

std::string encode(const std::string& challenge, const std::string& data, bool interop) {
    char out[1000];
    // The filler makes the result depend on a terminator written by encodeChallengeStr, since the
    // returned string ends at the first zero byte. Null texts write nothing at all, so their test
    // uses a buffer of its own and not this helper.
    std::memset(out, 'x', sizeof out);
    encodeChallengeStr(out, sizeof out, challenge.c_str(), data.c_str(), interop);
    return out;
}

// Every test reads the key settings afresh and leaves no per-run keys behind.
class HandshakeTest : public ::testing::Test {
protected:
    // Resetting on both sides matters: keys read under one test's environment, or per-run keys
    // drawn by init(), would otherwise be found by the next test.
    HandshakeTest() {
        resetBuiltInKeys();
        FixedChallengeResponse::reset();
    }
    ~HandshakeTest() override {
        resetBuiltInKeys();
        FixedChallengeResponse::reset();
    }
};

TEST_F(HandshakeTest, HexEncodeWritesUpperCaseDigitsHighHalfFirst) {
    // Bytes such as 0xab and 0xff are negative where char is signed, so this also checks that they
    // still give exactly two digits. Five bytes need 5 * 2 + 1 = 11 characters, and the returned
    // count of 10 leaves out the terminator.
    const char bytes[] = {'\x00', '\xab', '\x7f', '\xff', '\x10'};
    char out[11];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(10u, hexEncode(bytes, 5, out, sizeof out));
    EXPECT_STREQ("00AB7FFF10", out);

    // Zero bytes still need room for the terminator, so one character is the smallest buffer
    // accepted.
    char empty[1] = {'x'};
    EXPECT_EQ(0u, hexEncode(bytes, 0, empty, 1));
    EXPECT_EQ('\0', empty[0]);
}

TEST_F(HandshakeTest, HexEncodeRefusesABufferWithoutRoomForTheTerminator) {
    const char bytes[] = {'\x01', '\x02', '\x03', '\x04'};
    // Four bytes need 9 characters. Size 8 is the edge case: the digits fit but the terminator
    // does not.
    for (unsigned outSize : {0u, 1u, 7u, 8u}) {
        char out[8];
        std::memset(out, 'x', sizeof out);
        try {
            hexEncode(bytes, 4, out, outSize);
            ADD_FAILURE() << "no exception for size " << outSize;
        } catch (const TolvaException& failure) {
            EXPECT_EQ("hexEncode(4," + std::to_string(outSize) + ") buffer too small", failure.what());
        }
        // The length is given explicitly because the refused buffer holds no terminator. Its
        // filler must be intact, which means the size is checked before the first digit is
        // written.
        EXPECT_EQ(std::string(8, 'x'), std::string(out, 8)) << "written into a buffer of " << outSize;
    }
}

TEST_F(HandshakeTest, ChallengeTextsAre64UpperCaseHexDigitsAndDiffer) {
    char first[1000];
    // 65 is the exact fit, 64 digits and the terminator; the 64 further down is one too few and
    // must throw.
    char second[65];
    createHandshakeKey(first, sizeof first);
    createHandshakeKey(second, sizeof second);
    EXPECT_TRUE(isChallengeText(first)) << first;
    EXPECT_TRUE(isChallengeText(second)) << second;
    EXPECT_STRNE(first, second);

    char tooSmall[64];
    EXPECT_THROW(createHandshakeKey(tooSmall, sizeof tooSmall), TolvaException);
}

// Fixed answers pin the default keys and the message (challenge, then data,
// no separator) that every peer built with the defaults computes.
TEST_F(HandshakeTest, AnswersWithTheDefaultKeysAreThoseOfEveryPeer) {
    EXPECT_EQ("73D621794A7B1D2C81486BD45E8A3C428FF3CF06", encode(Challenge, Data, false));
    // The same two texts give a different answer here because the interop flag selects another
    // key.
    EXPECT_EQ("BD7B87BC744971274D19481BDDE2FC17111B44C5", encode(Challenge, Data, true));
}

// The cut is made at a whole zero byte, not at a zero digit. In the first case the bytes 02 and 80
// pass, and the fourteenth byte, 00, ends the answer after 13 bytes or 26 digits. In the second
// case the first byte is already 00, so nothing is left.
TEST_F(HandshakeTest, AnAnswerEndsBeforeTheDigestsFirstZeroByte) {
    // HMAC 4902463BB29980E8D2BB4AA846005AEC... and 00622A11...
    EXPECT_EQ("4902463BB29980E8D2BB4AA846", encode(Challenge, "D36", false));
    EXPECT_EQ("", encode(Challenge, "D259", false));
}

TEST_F(HandshakeTest, NullTextsWriteNothing) {
    char out[100] = "untouched";
    // Either text being null leaves the buffer exactly as it was, without even a terminator, so a
    // caller must not take the buffer for an answer unless it was initialised.
    encodeChallengeStr(out, sizeof out, nullptr, Data.c_str(), false);
    encodeChallengeStr(out, sizeof out, Challenge.c_str(), nullptr, true);
    EXPECT_STREQ("untouched", out);
}

TEST_F(HandshakeTest, AnUnusableKeySettingMakesNoAnswer) {
    ScopedEnvironment badKey("TOLVACHALLENGEKEY", "not a key");
    EXPECT_EQ("", encode(Challenge, Data, false));
    // The bad setting affects only the key used without interop; the interop answer is the same as
    // with the defaults.
    EXPECT_EQ("BD7B87BC744971274D19481BDDE2FC17111B44C5", encode(Challenge, Data, true));

    std::string data = "old";
    std::string answer = "old";
    // On failure both outputs are cleared, so no earlier text can be mistaken for an answer.
    EXPECT_FALSE(makeChallengeAnswer(Challenge.c_str(), false, data, answer));
    EXPECT_EQ("", data);
    EXPECT_EQ("", answer);
}

TEST_F(HandshakeTest, PeersAnswerWithDataOfTheirOwnAndNeverEmpty) {
    for (bool interop : {false, true}) {
        // About one digest in 256 starts with a zero byte and would give an empty answer. With 300
        // draws for each mode, one or two such digests are to be expected in the whole test, so
        // letting them through would probably show.
        for (int i = 0; i < 300; ++i) {
            std::string data;
            std::string answer;
            ASSERT_TRUE(makeChallengeAnswer(Challenge.c_str(), interop, data, answer));
            EXPECT_TRUE(isChallengeText(data)) << data;
            ASSERT_FALSE(answer.empty());
            // Recomputing from the returned data proves that data and answer belong together. The
            // answer may still be cut short here; only an empty one is ruled out.
            EXPECT_EQ(encode(Challenge, data, interop), answer);
        }
    }
    std::string data;
    std::string answer;
    EXPECT_FALSE(makeChallengeAnswer(nullptr, false, data, answer));
}

TEST_F(HandshakeTest, PerRunKeysAreMadeOnceWithAFullAnswer) {
    EXPECT_EQ("", FixedChallengeResponse::serverNotifyKey);
    FixedChallengeResponse::init();
    // The values are copied because the second init() is compared with them. That call must change
    // nothing: a handshake already made from the keys would no longer match new ones.
    const std::string notifyKey = FixedChallengeResponse::serverNotifyKey;
    const std::string responseKey = FixedChallengeResponse::clientResponseKey;
    const std::string handshake = FixedChallengeResponse::calculatedHandshake;
    EXPECT_TRUE(isChallengeText(notifyKey)) << notifyKey;
    EXPECT_TRUE(isChallengeText(responseKey)) << responseKey;
    EXPECT_NE(notifyKey, responseKey);
    EXPECT_EQ(static_cast<std::size_t>(FullAnswerLength), handshake.size());
    // The notify key takes the place of the challenge and the response key that of the data, with
    // the interop flag off. Swapping them would give a different answer.
    EXPECT_EQ(encode(notifyKey, responseKey, false), handshake);

    FixedChallengeResponse::init();
    EXPECT_EQ(notifyKey, FixedChallengeResponse::serverNotifyKey);
    EXPECT_EQ(responseKey, FixedChallengeResponse::clientResponseKey);
    EXPECT_EQ(handshake, FixedChallengeResponse::calculatedHandshake);
}

// The keys are redrawn until the answer is whole: over many runs, none is
// ever short, though about one draw in thirteen would be.
TEST_F(HandshakeTest, PerRunAnswerIsNeverShort) {
    for (int run = 0; run < 200; ++run) {
        // Without this reset init() would keep the keys it has, and the loop would test one draw
        // 200 times. At one short answer in thirteen, 200 single draws would give about fifteen.
        FixedChallengeResponse::reset();
        FixedChallengeResponse::init();
        ASSERT_EQ(static_cast<std::size_t>(FullAnswerLength), FixedChallengeResponse::calculatedHandshake.size());
    }
}

}  // namespace
