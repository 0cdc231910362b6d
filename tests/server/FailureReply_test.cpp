/*
 * Checks that serverBadPacket turns a prepared reply into a failure packet that keeps its class
 * and reply codes, and that it still builds a packet, with '0' for both codes, when there is no
 * prepared reply.
 */
#include "server/FailureReply.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace TolvadProtocol;

TEST(FailureReply, AnswersTheSameRequestWithTheText) {
    dbp_packet* prepared = dbp_returnPacket('A', 'S', 'B', 'A', 1, 2, 1);
    ASSERT_NE(prepared, nullptr);
    // This integer must be gone from the failure, whose only argument is the text.
    ASSERT_TRUE(dbp_addIntegerArg(prepared, 7));

    PacketPtr failure(serverBadPacket(prepared, "archive failed"));
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->packetClass, 'A');
    EXPECT_EQ(failure->packetType, 'F');
    EXPECT_EQ(failure->replyClass, 'B');
    EXPECT_EQ(failure->replyType, 'A');
    EXPECT_EQ(failure->argCount, 1u);
    char* text = nullptr;
    ASSERT_TRUE(dbp_getStringArgCopy(failure.get(), 0, &text));
    EXPECT_STREQ(text, "archive failed");
}

TEST(FailureReply, WithoutAPreparedReplyAnswersNothing) {
    PacketPtr failure(serverBadPacket(nullptr, "lost"));
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->replyClass, '0');
    EXPECT_EQ(failure->replyType, '0');
}

}  // namespace
