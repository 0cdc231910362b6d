// The check of a challenge answer and the "A"/"y" request.
#include "server/Handshake.h"

#include <cstring>
#include <string>

#include "database/Handshake.h"
#include "database/Packet.h"
#include "general/InternedStrings.h"
#include "general/Logger.h"
#include "server/Process.h"
#include "server/Sequencing.h"
#include "server/TolvadMessages.h"

namespace TolvadProtocol {

namespace {

Debug::Logger& programLog() { return Debug::Logger::getLogger(); }

// Equal texts of equal length, compared in a time that does not depend on
// where they differ.
bool sameBytes(const char* expected, const char* answer, std::size_t length) {
    // Differing bits are gathered with OR and never cleared: 'A' (0x41) against 'C' (0x43) sets
    // 0x02, and later equal bytes leave it set. An early exit from the loop would make the time
    // depend on the position again.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < length; ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ answer[i]);
    }
    return difference == 0;
}

// Null when the answer matches, else why it does not.
const char* refusalOf(const char* challenge, const char* expected, const char* answer) {
    // The empty cases are refused before any comparison, because two empty texts have equal length
    // and no differing byte and would otherwise count as a match.
    if (answer == nullptr || answer[0] == '\0') return String_AnswerEmpty_Mess_EN_PRIVATE;
    if (challenge == nullptr || challenge[0] == '\0') return String_NoChallenge_Mess_EN_PRIVATE;
    if (expected[0] == '\0') return String_NoAnswerComputed_Mess_EN_PRIVATE;
    const std::size_t length = std::strlen(expected);
    // The comparison reads exactly this many bytes from both texts, so unequal lengths must be
    // turned away first.
    if (std::strlen(answer) != length) return String_AnswerLengthDiffers_Mess_EN_PRIVATE;
    return sameBytes(expected, answer, length) ? nullptr : String_AnswerWrong_Mess_EN_PRIVATE;
}

// The data and the answer of an "A"/"y", each a new reference; false unless
// the request holds exactly two strings.
bool challengeArguments(const dbp_packet* packet, InternedString& data, InternedString& answer) {
    if (packet->argCount != 2 || packet->argsAdded != 2) return false;
    char* text = nullptr;
    if (!dbp_getStringArgCopy(packet, 0, &text)) return false;
    // Handed over before the second fetch reuses the variable; if that fetch fails, the first
    // reference already has its owner.
    data.reset(text);
    if (!dbp_getStringArgCopy(packet, 1, &text)) return false;
    answer.reset(text);
    return true;
}

// The failure may be null, as after a wrong answer whose reply went out well; an empty text then
// stands in for it, since the format expects three strings.
void logChallengeError(const char* failure, bool handshakeFailed, const Process* connection) {
    programLog().writeLn(Debug::Logger::LogAlways, Error_AdminChallengeResponse__s_s_s_Mess_EN_PRIVATE,
                         failure != nullptr ? failure : "", handshakeFailed ? String_HandshakeFailed_Mess_EN_PRIVATE : "",
                         connection->getLogDescription().c_str());
}

}  // namespace

// Computes the expected answer from the challenge and the client's data, then compares. A refusal
// sets challengeFailed and leaves challengePending as it was; only a match clears
// challengePending.
bool Process::checkHandshakeResponse(const char* challenge, const char* data, const char* answer) {
    // Starts out all zero, so if the encoding writes nothing the text is empty and refusalOf
    // rejects the answer for that reason.
    char expected[1000] = {};
    encodeChallengeStr(expected, sizeof expected, challenge, data, interopMode == 1);
    if (const char* refusal = refusalOf(challenge, expected, answer)) {
        challengeFailed = 1;
        programLog().writeLn(Debug::Logger::LogAlways, Error_ChallengeAnswerRefused__s_s_Mess_EN_PRIVATE, refusal,
                             getLogDescription().c_str());
        return false;
    }
    challengePending = 0;
    return true;
}

// Checks the answer first and then sends the same reply for either outcome, so the result speaks
// only of the reply. A wrong answer shows in the connection's state and the log, not in the
// returned text.
const char* serverChallengeResponse(dbp_packet* packet, Process* connection) {
    InternedString data;
    InternedString answer;
    if (!challengeArguments(packet, data, answer)) {
        serverReturnPacket(nullptr, 'A', 'y', String_ProtocolArgumentError_Mess_EN_PRIVATE, nullptr, 1, connection);
        logChallengeError(String_ProtocolArgumentError_Mess_EN_PRIVATE, false, connection);
        return String_ProtocolArgumentError_Mess_EN_PRIVATE;
    }
    const bool answered = connection->checkHandshakeResponse(connection->challenge, data.get(), answer.get());
    const char* failure = serverReturnPacket(dbp_successPacket(packet, 0), 'A', 'y', nullptr, nullptr, 0, connection);
    if (answered && failure == nullptr) {
        programLog().writeLn(Debug::Logger::LogProcs, String_AdminChallengeResponseSuccess__s_Mess_EN_PRIVATE,
                             connection->getLogDescription().c_str());
    } else {
        // Reached for a wrong answer, a failed reply or both. The two arguments keep them apart: a
        // wrong answer with a sent reply logs only the handshake text, a right answer with a
        // failed reply only the failure.
        logChallengeError(failure, !answered, connection);
    }
    return failure;
}

}  // namespace TolvadProtocol
