// The check of challenge answers on a connection, and the "A"/"y" exchange
// and the dispatcher's challenge gate over real loopback connections.
#include "server/Handshake.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "database/BuiltInKeys.h"
#include "database/Handshake.h"
#include "general/Logger.h"
#include "server/Process.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TolvadProtocol;
using testsupport::TempDir;

const std::string Challenge = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string Data = "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210";
// The answers over Challenge and Data with the default keys.
const std::string StandardAnswer = "73D621794A7B1D2C81486BD45E8A3C428FF3CF06";
const std::string InteropAnswer = "BD7B87BC744971274D19481BDDE2FC17111B44C5";
// Data over which the standard key's digest begins with a zero byte.
const std::string DataWithoutAnswer = "D259";

// The program log goes to a file of the test's own.
class HandshakeCheckTest : public ::testing::Test {
protected:
    HandshakeCheckTest() {
        resetBuiltInKeys();
        EXPECT_EQ(Debug::Logger::getLogger().start(dir.file("log").c_str(), 1), nullptr);
    }
    ~HandshakeCheckTest() override {
        Debug::Logger::getLogger().reset();
        resetBuiltInKeys();
    }
    std::string log() const { return TempDir::read(dir.file("log")); }

    TempDir dir;
};

TEST_F(HandshakeCheckTest, AnswersToAChallenge) {
    struct Case {
        const char* what;
        int32_t interopMode;
        const char* challenge;
        const char* data;
        const char* answer;
        bool accepted;
        const char* reason;  // logged when refused
    };
    const std::string truncated = StandardAnswer.substr(0, 39);
    const std::string longer = StandardAnswer + "0";
    std::string lastDigitChanged = StandardAnswer;
    lastDigitChanged.back() = lastDigitChanged.back() == '6' ? '7' : '6';
    std::string lowerCase = StandardAnswer;
    for (char& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {"correct", -1, Challenge.c_str(), Data.c_str(), StandardAnswer.c_str(), true, nullptr},
        {"correct, interop not given", 0, Challenge.c_str(), Data.c_str(), StandardAnswer.c_str(), true, nullptr},
        {"correct interop", 1, Challenge.c_str(), Data.c_str(), InteropAnswer.c_str(), true, nullptr},
        {"standard answer from an interop client", 1, Challenge.c_str(), Data.c_str(), StandardAnswer.c_str(), false,
         "the answer is wrong"},
        {"interop answer from a standard client", -1, Challenge.c_str(), Data.c_str(), InteropAnswer.c_str(), false,
         "the answer is wrong"},
        {"last digit changed", -1, Challenge.c_str(), Data.c_str(), lastDigitChanged.c_str(), false,
         "the answer is wrong"},
        {"lower case", -1, Challenge.c_str(), Data.c_str(), lowerCase.c_str(), false, "the answer is wrong"},
        {"truncated", -1, Challenge.c_str(), Data.c_str(), truncated.c_str(), false, "the answer has the wrong length"},
        {"longer", -1, Challenge.c_str(), Data.c_str(), longer.c_str(), false, "the answer has the wrong length"},
        {"empty", -1, Challenge.c_str(), Data.c_str(), "", false, "the answer is empty"},
        {"missing", -1, Challenge.c_str(), Data.c_str(), nullptr, false, "the answer is empty"},
        // The digest begins with a zero byte: the computed answer is empty,
        // and an empty answer still does not match.
        {"empty over a digest that begins with zero", -1, Challenge.c_str(), DataWithoutAnswer.c_str(), "", false,
         "the answer is empty"},
        {"any over a digest that begins with zero", -1, Challenge.c_str(), DataWithoutAnswer.c_str(),
         StandardAnswer.c_str(), false, "no answer can be computed over the challenge and the data"},
        {"no challenge", -1, "", Data.c_str(), StandardAnswer.c_str(), false, "there is no challenge"},
        {"null challenge", -1, nullptr, Data.c_str(), StandardAnswer.c_str(), false, "there is no challenge"},
        {"null data", -1, Challenge.c_str(), nullptr, StandardAnswer.c_str(), false,
         "no answer can be computed over the challenge and the data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Process connection;
        connection.challengeRequired = 1;
        connection.interopMode = c.interopMode;
        const std::size_t logged = log().size();
        EXPECT_EQ(c.accepted, connection.checkHandshakeResponse(c.challenge, c.data, c.answer));
        EXPECT_EQ(c.accepted ? 0 : 1, connection.challengePending);
        EXPECT_EQ(c.accepted ? 0 : 1, connection.challengeFailed);
        const std::string lines = log().substr(logged);
        if (c.accepted) {
            EXPECT_EQ(std::string::npos, lines.find("refused")) << lines;
        } else {
            EXPECT_NE(std::string::npos, lines.find(std::string("Challenge answer refused (") + c.reason + "): "))
                << lines;
            if (c.answer != nullptr && *c.answer != '\0') {
                EXPECT_EQ(std::string::npos, lines.find(c.answer)) << lines;
            }
            EXPECT_EQ(std::string::npos, lines.find(StandardAnswer)) << lines;
        }
    }
}

TEST_F(HandshakeCheckTest, AnswersOurPeersMakeAreAccepted) {
    for (int32_t interopMode : {-1, 1}) {
        char challenge[1000];
        createHandshakeKey(challenge, sizeof challenge);
        std::string data;
        std::string answer;
        ASSERT_TRUE(makeChallengeAnswer(challenge, interopMode == 1, data, answer));
        Process connection;
        connection.interopMode = interopMode;
        EXPECT_TRUE(connection.checkHandshakeResponse(challenge, data.c_str(), answer.c_str()));
    }
}

TEST_F(HandshakeCheckTest, AnUnusableKeyAcceptsNoAnswer) {
    testsupport::ScopedEnvironment badKey("TOLVACHALLENGEKEY", "0000");
    resetBuiltInKeys();
    Process connection;
    EXPECT_FALSE(connection.checkHandshakeResponse(Challenge.c_str(), Data.c_str(), StandardAnswer.c_str()));
    EXPECT_FALSE(connection.checkHandshakeResponse(Challenge.c_str(), Data.c_str(), ""));
}

}  // namespace
