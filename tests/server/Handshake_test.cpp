// The check of challenge answers on a connection, and the "A"/"y" exchange
// and the dispatcher's challenge gate over real loopback connections.
#include "server/Handshake.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "database/BuiltInKeys.h"
#include "database/Handshake.h"
#include "database/Packet.h"
#include "general/Logger.h"
#include "server/PacketDispatch.h"
#include "server/Process.h"
#include "server/Sequencing.h"
#include "tests/server/LoopHarness.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TolvadProtocol;
using testsupport::TempDir;

// Challenge and data are fixed here so that the expected answers can be written as constants. They
// pin the exact digits, which a test that makes and checks an answer with the same code cannot do.
const std::string Challenge = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string Data = "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210";
// The answers over Challenge and Data with the default keys.
const std::string StandardAnswer = "73D621794A7B1D2C81486BD45E8A3C428FF3CF06";
// Both answers are 40 digits long. Sending one where the other is due therefore passes the length
// check and has to fail on the comparison itself.
const std::string InteropAnswer = "BD7B87BC744971274D19481BDDE2FC17111B44C5";
// Data over which the standard key's digest begins with a zero byte.
const std::string DataWithoutAnswer = "D259";

// The program log goes to a file of the test's own.
class HandshakeCheckTest : public ::testing::Test {
protected:
    // The keys are shared by the whole process, so they are reset before and after each test. The
    // expectation on start() takes a null return as success; any other result fails the test.
    HandshakeCheckTest() {
        resetBuiltInKeys();
        EXPECT_EQ(Debug::Logger::getLogger().start(dir.file("log").c_str(), Debug::Logger::LogProcs), nullptr);
    }
    // This body runs before dir is destroyed, so the logger lets go of its file while the
    // directory still exists. A variable set by a ScopedEnvironment in the test body is already
    // restored here, so the last reset leaves no changed key to the next test.
    ~HandshakeCheckTest() override {
        Debug::Logger::getLogger().reset();
        resetBuiltInKeys();
    }
    // Reads the whole file on every call. A test that wants the lines of one step notes the size
    // before it and takes the substring from there afterwards.
    std::string log() const { return TempDir::read(dir.file("log")); }

    TempDir dir;
};

TEST_F(HandshakeCheckTest, AnswersToAChallenge) {
    // The pointers own nothing; the strings behind them must outlive the table. A null answer and
    // an empty one are separate cases, although both are refused with the same reason.
    struct Case {
        const char* what;
        int32_t interopMode;
        const char* challenge;
        const char* data;
        const char* answer;
        bool accepted;
        const char* reason;  // logged when refused
    };
    // 39 of the 40 digits, all of them right: a matching prefix must not be enough.
    const std::string truncated = StandardAnswer.substr(0, 39);
    const std::string longer = StandardAnswer + "0";
    std::string lastDigitChanged = StandardAnswer;
    // The answer ends in 6, so it becomes 7 here. The choice between two digits guarantees a real
    // change even if the constant is replaced, and the length stays at 40.
    lastDigitChanged.back() = lastDigitChanged.back() == '6' ? '7' : '6';
    std::string lowerCase = StandardAnswer;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    // The digits keep their value and only change case, so the row shows that the comparison is
    // case sensitive.
    for (char& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The reasons also fix the order of the checks. An empty answer over DataWithoutAnswer must be
    // reported as empty, not as impossible to compute, so emptiness is tested before the digest
    // result matters. Modes -1 and 0 both expect the standard answer; only 1 expects the other.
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
        // A new connection for each row, so that flags set by one refusal cannot influence the
        // next row.
        Process connection;
        connection.challengeRequired = 1;
        connection.interopMode = c.interopMode;
        const std::size_t logged = log().size();
        EXPECT_EQ(c.accepted, connection.checkHandshakeResponse(c.challenge, c.data, c.answer));
        // Acceptance must leave both flags at 0. A refusal must leave both at 1: the challenge
        // stays open and the failure is remembered.
        EXPECT_EQ(c.accepted ? 0 : 1, connection.challengePending);
        EXPECT_EQ(c.accepted ? 0 : 1, connection.challengeFailed);
        const std::string lines = log().substr(logged);
        if (c.accepted) {
            EXPECT_EQ(std::string::npos, lines.find("refused")) << lines;
        } else {
            EXPECT_NE(std::string::npos, lines.find(std::string("Challenge answer refused (") + c.reason + "): "))
                << lines;
            // The log must not repeat the answer that was sent. Null and empty are left out
            // because find() may not be given null, and an empty text is found at position 0 of
            // any string.
            if (c.answer != nullptr && *c.answer != '\0') {
                EXPECT_EQ(std::string::npos, lines.find(c.answer)) << lines;
            }
            // The full correct answer must not show up either, for example when only 39 digits of
            // it were sent.
            EXPECT_EQ(std::string::npos, lines.find(StandardAnswer)) << lines;
        }
    }
}

TEST_F(HandshakeCheckTest, AnswersOurPeersMakeAreAccepted) {
    // A round trip for each key: makeChallengeAnswer fills in data and answer, and the check must
    // accept them for a connection in the same mode.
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
    // The reset must follow the change of the environment, because the fixture's constructor has
    // already reset the keys under the old one.
    resetBuiltInKeys();
    Process connection;
    EXPECT_FALSE(connection.checkHandshakeResponse(Challenge.c_str(), Data.c_str(), StandardAnswer.c_str()));
    EXPECT_FALSE(connection.checkHandshakeResponse(Challenge.c_str(), Data.c_str(), ""));
}

// Over the loop: the real admin handler answers "A"/"y"; file requests go
// to a handler that answers every one, so that a test sees which reached it.
std::vector<std::string> filesServed;

// Records the packet type before replying, so an empty filesServed proves that the request was
// stopped ahead of the handler.
const char* answeringFileHandler(dbp_packet* request, Process* connection) {
    filesServed.push_back(std::string(1, request->packetType));
    return serverReturnPacket(dbp_successPacket(request, 0), 'F', request->packetType, nullptr, nullptr, 0,
                              connection);
}

class ChallengeOverLoopTest : public HandshakeCheckTest {
protected:
    ChallengeOverLoopTest() {
        // filesServed outlives a single test, so entries of an earlier one are dropped here.
        filesServed.clear();
        replacePacketHandler('F', answeringFileHandler);
    }

    // A connected client with an id whose connection holds a new challenge
    // and must answer it, as after a challenge connect.
    std::unique_ptr<looptest::LoopClient> challengedClient(int32_t id, int32_t interopMode = -1) {
        auto client = harness.connect();
        // The state is set directly on the server's side of the connection before the client sends
        // anything, so its first packet already meets the gate.
        Process* connection = harness.giveId(*client, id);
        createHandshakeKey(connection->challenge, sizeof connection->challenge);
        connection->challengeRequired = 1;
        connection->challengePending = 1;
        connection->interopMode = interopMode;
        return client;
    }

    void sendAnswer(looptest::LoopClient& client, const std::string& data, const std::string& answer) {
        // The 2 announces the two strings added below, data first and then the answer. The
        // challenge is not sent; the server checks against the copy it holds in the connection.
        client.sendRequest('A', 'y', 2, [&](dbp_packet* packet) {
            dbp_addStringArg(packet, data.c_str());
            dbp_addStringArg(packet, answer.c_str());
        });
    }

    // The next reply must be "A"/"S" to "A"/"y", without arguments.
    void expectChallengeReply(looptest::LoopClient& client) {
        PacketPtr reply = harness.receive(client);
        // A fatal failure leaves only this helper; the calling test goes on with its next
        // statement.
        ASSERT_TRUE(reply);
        EXPECT_EQ('A', reply->packetClass);
        EXPECT_EQ('S', reply->packetType);
        EXPECT_EQ('A', reply->replyClass);
        EXPECT_EQ('y', reply->replyType);
        EXPECT_EQ(0u, reply->argCount);
    }

    // As a member of the derived class it is destroyed before the base destructor runs, so the log
    // is still open while the connections are taken down.
    looptest::LoopHarness harness;
};

TEST_F(ChallengeOverLoopTest, ACorrectAnswerOpensTheGate) {
    for (int32_t interopMode : {-1, 0, 1}) {
        SCOPED_TRACE(interopMode);
        filesServed.clear();
        // The ids are 29, 30 and 31, a different one for each mode.
        auto client = challengedClient(30 + interopMode, interopMode);
        Process* connection = harness.connectionOf(*client);
        std::string data;
        std::string answer;
        ASSERT_TRUE(makeChallengeAnswer(connection->challenge, interopMode == 1, data, answer));

        sendAnswer(*client, data, answer);
        expectChallengeReply(*client);
        // The flags are read only after the reply has arrived, when the server has dealt with the
        // answer.
        EXPECT_EQ(0, connection->challengePending);
        EXPECT_EQ(0, connection->challengeFailed);

        client->sendRequest('F', 'E');
        PacketPtr reply = harness.receive(*client);
        ASSERT_TRUE(reply);
        EXPECT_EQ('E', reply->replyType);
        EXPECT_EQ(filesServed, std::vector<std::string>{"E"});
    }
    EXPECT_NE(std::string::npos, log().find("Admin Challenge/Response success; ")) << log();
}

TEST_F(ChallengeOverLoopTest, AWrongAnswerIsAnsweredAndTheNextPacketClosesTheConnection) {
    // The correct answer changed: its last digit, cut by one digit, emptied.
    auto lastDigitChanged = [](std::string answer) {
        // Yields a different digit in every case: 0 becomes 1, and anything else, such as F,
        // becomes 0.
        answer.back() = answer.back() == '0' ? '1' : '0';
        return answer;
    };
    auto truncated = [](std::string answer) { return answer.substr(0, answer.size() - 1); };
    auto emptied = [](const std::string&) { return std::string(); };
    auto unchanged = [](const std::string& answer) { return answer; };
    // interopMode is what the server expects and interopAnswer is the key the client uses; the
    // last two rows set them against each other. A null reason means that only the start of the
    // log line is compared.
    struct Case {
        const char* what;
        int32_t interopMode;
        bool interopAnswer;
        std::function<std::string(const std::string&)> change;
        const char* reason;
    } cases[] = {
        {"wrong", -1, false, lastDigitChanged, "the answer is wrong"},
        {"empty", -1, false, emptied, "the answer is empty"},
        {"truncated", -1, false, truncated, "the answer has the wrong length"},
        {"interop answer, standard client", -1, true, unchanged, nullptr},
        {"standard answer, interop client", 1, false, unchanged, nullptr},
    };
    int32_t id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        filesServed.clear();
        auto client = challengedClient(id++, c.interopMode);
        Process* connection = harness.connectionOf(*client);
        std::string data;
        std::string answer;
        ASSERT_TRUE(makeChallengeAnswer(connection->challenge, c.interopAnswer, data, answer));
        answer = c.change(answer);
        const std::size_t logged = log().size();

        sendAnswer(*client, data, answer);
        // The same reply as for a correct answer, so the client cannot tell from it that it was
        // refused. The difference shows only in the flags and the log.
        expectChallengeReply(*client);
        EXPECT_EQ(1, connection->challengeFailed);
        EXPECT_EQ(1, connection->challengePending);
        const std::string lines = log().substr(logged);
        EXPECT_NE(std::string::npos, lines.find("ERROR during Admin Challenge/Response; ; Handshake failed; ")) << lines;
        // An answer with the other key mostly differs in its bytes, sometimes
        // in its length too.
        EXPECT_NE(std::string::npos, lines.find(std::string("Challenge answer refused (") +
                                                (c.reason != nullptr ? c.reason : "")))
            << lines;

        // The connection is still open at this point. The file request is what closes it: no reply
        // comes back and the handler never sees the packet.
        client->sendRequest('F', 'E');
        EXPECT_TRUE(harness.waitClosed(*client));
        EXPECT_FALSE(client->tryReceive());
        EXPECT_TRUE(filesServed.empty());
        EXPECT_NE(std::string::npos, log().find("ERROR: Incorrect challenge/response"));
    }
}

TEST_F(ChallengeOverLoopTest, AFilePacketBeforeTheAnswerClosesTheConnection) {
    // No answer is sent, so the challenge is pending but not failed. The dispatcher closes at once
    // here too, but logs a different line than after a wrong answer.
    auto client = challengedClient(50);
    client->sendRequest('F', 'E');
    EXPECT_TRUE(harness.waitClosed(*client));
    EXPECT_FALSE(client->tryReceive());
    EXPECT_TRUE(filesServed.empty());
    EXPECT_NE(std::string::npos, log().find("WARNING: Unexpected packet type received"));
}

TEST_F(ChallengeOverLoopTest, AChallengeResponseWithOtherArgumentsIsRefusedAndClosed) {
    const std::vector<std::function<void(dbp_packet*)>> bodies = {
        [](dbp_packet*) {},
        [](dbp_packet* packet) { dbp_addStringArg(packet, "data only"); },
        [](dbp_packet* packet) {
            dbp_addStringArg(packet, "data");
            dbp_addIntegerArg(packet, 7);
        },
        [](dbp_packet* packet) {
            for (int i = 0; i < 3; ++i) dbp_addStringArg(packet, "text");
        },
    };
    // Matched to bodies by index. Each count equals the number of arguments that body adds, so the
    // packets are well formed and are refused for their arguments alone: none, one missing, a
    // wrong type, one too many.
    const unsigned counts[] = {0, 1, 2, 3};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(i);
        auto client = challengedClient(60 + static_cast<int32_t>(i));
        Process* connection = harness.connectionOf(*client);
        client->sendRequest('A', 'y', counts[i], bodies[i]);
        PacketPtr reply = harness.receive(*client);
        ASSERT_TRUE(reply);
        // Unlike a wrong answer, which gets an S reply and an open connection, this gets an F
        // reply with an error text and is closed without waiting for another packet.
        EXPECT_EQ('F', reply->packetType);
        EXPECT_EQ('y', reply->replyType);
        char* text = dbp_getErrorMessage(reply.get());
        EXPECT_STREQ("protocol argument error", text);
        // The message text belongs to the caller and has to be released. The check above is an
        // EXPECT, so this line is reached even when the text differs.
        Str_Delete_Ex(nullptr, text);
        EXPECT_TRUE(harness.waitClosed(*client));
        EXPECT_EQ(1, connection->challengePending);
    }
    EXPECT_NE(std::string::npos, log().find("ERROR during Admin Challenge/Response; protocol argument error; ; "));
}

TEST_F(ChallengeOverLoopTest, UnknownAdminTypesCloseTheConnection) {
    auto client = harness.connect();
    harness.giveId(*client, 70);
    Process* connection = harness.connectionOf(*client);
    // With no challenge pending the gate cannot be what closes the connection, so the unknown type
    // Q must be the cause.
    connection->challengePending = 0;
    client->sendRequest('A', 'Q');
    EXPECT_TRUE(harness.waitClosed(*client));
    EXPECT_FALSE(client->tryReceive());
}

TEST_F(ChallengeOverLoopTest, AReconnectReachesTheReconnectExchange) {
    auto client = harness.connect();
    client->connId = 4711;
    // The 7 covers the two strings and the five integers; the third integer, 4711, repeats the
    // connId set on the client.
    client->sendRequest('A', 'R', 7, [](dbp_packet* packet) {
        dbp_addStringArg(packet, "alice");
        dbp_addStringArg(packet, "desk");
        for (int value : {10, 7, 4711, 0, 0}) dbp_addIntegerArg(packet, value);
    });
    PacketPtr reply = harness.receive(*client);
    ASSERT_TRUE(reply);
    char* text = dbp_getErrorMessage(reply.get());
    // The reconnect is expected to fail. This particular error text shows that the request got as
    // far as the reconnect code instead of being dropped as an unknown type.
    EXPECT_STREQ("Attempt to reconnect failed: Connection timed out.", text);
    Str_Delete_Ex(nullptr, text);
}

}  // namespace
