// Packet records and their wire bytes: building replies, taking arguments out
// and what each argument owns, the exact bytes of known packets, the size
// estimate, and the trace names of classes and types.
#include "database/Packet.h"

#include "database/DatabaseMessages.h"
#include "database/PacketFormat.h"
#include "database/PacketNames.h"
#include "general/InternedStrings.h"
#include "tests/database/PacketSamples.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace TolvadProtocol;
using packetsamples::describe;
using packetsamples::wireOf;

namespace {

TEST(PacketBytes, GetOptionRequestIsByteExact) {
    PacketPtr packet(dbp_returnPacket('A', 'G', '0', '0', 0, 0, 1));
    packet->connId = 42;
    packet->seq = 7;
    packet->ack = 7;
    ASSERT_TRUE(dbp_addStringArg(packet.get(), "connectionTimeout"));
    EXPECT_EQ(wireOf(packet.get(), 0), "P42,7,7,AG00,0,0,1\nS17,connectionTimeout\n");
}

TEST(PacketBytes, EachArgumentKindAndTheWrittenStamp) {
    // The packet's own stamp is 1, yet the bytes carry the 1234567890 passed to wireOf: the
    // formatter writes its argument, not the field.
    PacketPtr packet(dbp_returnPacket('A', 'C', '0', '0', 1, 0, 6));
    packet->connId = -1;
    // Written as a subtraction because 2147483648 does not fit an int, so the minimum has no plain
    // literal. The 64-bit minimum below has the same reason.
    dbp_addIntegerArg(packet.get(), -2147483647 - 1);
    dbp_addInteger64Arg(packet.get(), -9223372036854775807LL - 1);
    dbp_addStringArg(packet.get(), "a,b\r");
    // A null string goes out as "S0,", just like an empty one, so the receiver cannot tell them
    // apart.
    dbp_addStringArg(packet.get(), nullptr);
    packetsamples::addData(packet.get(), std::string("\0\n", 2));
    dbp_addDataArg(packet.get(), 0, nullptr, 0);
    // A string is followed by a line end, but data is not: the next argument, D0, starts right
    // after the two data bytes, and only the length marks where they stop.
    const char expected[] = "P-1,0,0,AC00,1234567890,0,6\nI-2147483648\nL-9223372036854775808\nS4,a,b\r\nS0,\nD2\n\0\nD0\n";
    // The size is taken from the array without its final zero, because the text has a zero byte
    // inside.
    EXPECT_EQ(wireOf(packet.get(), 1234567890), std::string(expected, sizeof expected - 1));
}

TEST(PacketBytes, EstimateHoldsEveryPacketAndLargeOnesLeaveTheFixedBuffer) {
    for (const auto& sample : packetsamples::samples()) {
        SCOPED_TRACE(sample.name);
        PacketPtr packet = sample.make();
        const std::size_t estimate = dbp_estimateArgsSize(packet.get());
        // The smallest stamp has the most characters, 11 with its sign, which makes that header
        // field as long as it can be.
        const std::string bytes = wireOf(packet.get(), -2147483647 - 1);
        // An empty result means the packet did not fit, and it would pass the size check below
        // unnoticed.
        ASSERT_FALSE(bytes.empty());
        EXPECT_LE(bytes.size(), estimate + PacketHeaderRoom);
    }
    PacketPtr small(dbp_returnPacket('F', 'W', '0', '0', 0, 0, 1));
    // The estimate for a single data argument is its length plus 13, so this block lands exactly
    // on the limit.
    packetsamples::addData(small.get(), std::string(FixedPacketArgsLimit - 13, 'x'));
    EXPECT_EQ(dbp_estimateArgsSize(small.get()), FixedPacketArgsLimit);
}

TEST(PacketBytes, OnlyCompletePacketsWithRealBlocksAreSendable) {
    PacketPtr unfilled(dbp_returnPacket('A', 'G', '0', '0', 0, 0, 2));
    dbp_addStringArg(unfilled.get(), "one");
    EXPECT_FALSE(dbp_isSendable(unfilled.get()));
    EXPECT_FALSE(dbp_isSendable(nullptr));

    PacketPtr negative(dbp_returnPacket('F', 'W', '0', '0', 0, 0, 1));
    dbp_addDataArg(negative.get(), -1, nullptr, 0);
    EXPECT_FALSE(dbp_isSendable(negative.get()));

    PacketPtr missing(dbp_returnPacket('F', 'W', '0', '0', 0, 0, 1));
    // Ten bytes are announced without a block to take them from. A null block is accepted only
    // with length 0, as in the samples.
    dbp_addDataArg(missing.get(), 10, nullptr, 0);
    EXPECT_FALSE(dbp_isSendable(missing.get()));

    char buffer[10];
    PacketPtr fits(dbp_returnPacket('A', 'D', '0', '0', 0, 0, 0));
    EXPECT_TRUE(dbp_isSendable(fits.get()));
    // The packet is sendable, but even the shortest packet needs 18 bytes and the buffer has 10.
    // The result 0 tells the caller so.
    EXPECT_EQ(dbp_formatPacket(fits.get(), 0, buffer, sizeof buffer), 0u) << "did not fit, yet was written";
}

TEST(PacketRecords, RepliesTakeTheRequestsClassTypeStampAndTransit) {
    PacketPtr request(dbp_returnPacket('F', 'O', '0', '0', 99, 4, 0));
    PacketPtr success(dbp_successPacket(request.get(), 0));
    // Read as: all numbers 0, class and type A and S answering F and O, then the request's stamp
    // 99 and transit 4, and no arguments.
    EXPECT_EQ(describe(success.get()), "P0,0,0,ASFO,99,4,0/0");
    EXPECT_EQ(dbp_successPacket(nullptr, 0), nullptr);

    PacketPtr failure(dbp_errorPacket('F', 'O', "No such file"));
    EXPECT_EQ(describe(failure.get()), "P0,0,0,AFFO,0,0,1/1 S[No such file]");
    // Takes the string out of the packet. The argument stays in the list with a null pointer, and
    // the caller now has to release the text.
    char* message = dbp_getErrorMessage(failure.get());
    EXPECT_STREQ(message, "No such file");
    EXPECT_EQ(describe(failure.get()), "P0,0,0,AFFO,0,0,1/1 S[(null)]");
    Str_Delete_Ex(nullptr, message);
    // Compares pointers, not texts: with no string left to take, the library's fixed message
    // itself comes back.
    EXPECT_EQ(dbp_getErrorMessage(failure.get()), String_Protocol_Error_Mess_EN_PRIVATE) << "taken twice";
    EXPECT_EQ(dbp_getErrorMessage(success.get()), String_Protocol_Error_Mess_EN_PRIVATE);
    EXPECT_EQ(dbp_getErrorMessage(nullptr), String_Protocol_Error_Mess_EN_PRIVATE);
}

TEST(PacketRecords, ArgumentsAreAddedUpToTheDeclaredCountAndReadByKind) {
    PacketPtr packet(dbp_returnPacket('D', 'L', '0', '0', 0, 0, 3));
    EXPECT_TRUE(dbp_addIntegerArg(packet.get(), 5));
    EXPECT_TRUE(dbp_addInteger64Arg(packet.get(), 1LL << 40));
    EXPECT_TRUE(dbp_addStringArg(packet.get(), "s"));
    // Three arguments were declared and added, so a fourth is refused and the count stays at 3.
    EXPECT_FALSE(dbp_addIntegerArg(packet.get(), 6));
    EXPECT_FALSE(dbp_addIntegerArg(nullptr, 6));
    EXPECT_EQ(packet->argsAdded, 3u);

    int integer = 0;
    long long integer64 = 0;
    int length = 0;
    char* text = nullptr;
    EXPECT_TRUE(dbp_getIntegerArg(packet.get(), 0, &integer));
    EXPECT_EQ(integer, 5);
    EXPECT_TRUE(dbp_getInteger64Arg(packet.get(), 1, &integer64));
    EXPECT_EQ(integer64, 1LL << 40);
    // The kind has to match exactly. Nothing is converted, not even between the two integer kinds.
    EXPECT_FALSE(dbp_getIntegerArg(packet.get(), 1, &integer)) << "an L read as I";
    EXPECT_FALSE(dbp_getStringArg(packet.get(), 0, &text));
    EXPECT_FALSE(dbp_getDataArgLength(packet.get(), 2, &length));
    EXPECT_FALSE(dbp_getIntegerArg(packet.get(), 0, nullptr));
    EXPECT_EQ(dbp_getArg(packet.get(), 3), nullptr);

    PacketPtr shortList(dbp_returnPacket('D', 'L', '0', '0', 0, 0, 3));
    dbp_addIntegerArg(shortList.get(), 1);
    // The lookup goes by the arguments present, not by the declared count of 3, so a half-filled
    // packet gives null and not a stray pointer.
    EXPECT_EQ(dbp_getArg(shortList.get(), 1), nullptr);
}

TEST(PacketRecords, StringsAreCopiedOrTakenAndReleasedWithThePacket) {
    char* held = Str_Save_Ex(nullptr, "packetUnique1");
    PacketPtr packet(dbp_returnPacket('A', 'E', '0', '0', 0, 0, 2));
    dbp_addStringArg(packet.get(), "packetUnique1");
    dbp_addStringArg(packet.get(), "packetUnique1");
    // One reference for held and one for each of the two arguments, since equal strings share a
    // single entry.
    EXPECT_EQ(StrTab_Count(held), 3);

    char* copy = nullptr;
    ASSERT_TRUE(dbp_getStringArgCopy(packet.get(), 0, &copy));
    // The copy is the same pointer with one more reference, 4 in all, and deleting it brings the
    // count back to 3.
    EXPECT_EQ(copy, held);
    EXPECT_EQ(StrTab_Count(held), 4);
    Str_Delete_Ex(nullptr, copy);

    char* taken = nullptr;
    // Taking moves the packet's reference to the caller, so the count stays at 3 and the argument
    // is left empty.
    ASSERT_TRUE(dbp_getStringArg(packet.get(), 1, &taken));
    EXPECT_EQ(taken, held);
    // A second take fails and also clears the caller's pointer, so an old value cannot be mistaken
    // for a result.
    EXPECT_FALSE(dbp_getStringArg(packet.get(), 1, &taken));
    EXPECT_EQ(taken, nullptr);
    EXPECT_FALSE(dbp_getStringArgCopy(packet.get(), 1, &copy));

    packet.reset();
    // The packet releases only the argument it still owns, 3 down to 2. The two deletes below drop
    // the references of held and of the taken string, which are the same pointer.
    EXPECT_EQ(StrTab_Count(held), 2) << "the taken reference is the caller's";
    Str_Delete_Ex(nullptr, held);
    Str_Delete_Ex(nullptr, held);
}

// The sanitizer build reports a block freed twice or never.
TEST(PacketRecords, DataBlocksAreFreedOnlyByTheirOwner) {
    PacketPtr packet(dbp_returnPacket('F', 'W', '0', '0', 0, 0, 2));
    char stackBlock[4] = {'a', '\0', 'b', 'c'};
    packetsamples::addData(packet.get(), "owned");
    // The final 0 leaves the block with the caller. It lies on the stack, so the packet must not
    // free it.
    dbp_addDataArg(packet.get(), 4, stackBlock, 0);

    char copy[4] = {};
    int length = 0;
    EXPECT_TRUE(dbp_getDataArgLength(packet.get(), 1, &length));
    EXPECT_EQ(length, 4);
    EXPECT_TRUE(dbp_getDataArg(packet.get(), 1, copy));
    EXPECT_EQ(std::memcmp(copy, stackBlock, 4), 0);

    char* kept = nullptr;
    // The block moves to the caller, outlives the packet below, and has to be released with
    // dbp_disposeData.
    ASSERT_TRUE(dbp_getDataArgPtr(packet.get(), 0, &kept, 0));
    packet.reset();
    // The length is given because the block holds just the five bytes, without a closing zero.
    EXPECT_EQ(std::string(kept, 5), "owned");
    dbp_disposeData(kept);
    dbp_disposeData(nullptr);
    EXPECT_EQ(dbp_newData(-1), nullptr);
}

TEST(PacketRecords, WireBudgets) {
    // "I-2147483648" and its line end make 13 bytes, the longest integer argument.
    EXPECT_EQ(dbp_integerArgSize(-2147483647 - 1), 13);
    // A budget and not the exact size: it allows 14 bytes around the 17 characters, while such an
    // argument takes 22 on the wire.
    EXPECT_EQ(dbp_stringArgSize(17), 31);
    EXPECT_EQ(getMinimumPacketSize(), 18);
    // Connection number 42 has two digits where the shortest packet has one, so one byte is taken
    // off before comparing with 18.
    EXPECT_EQ(wireOf(packetsamples::makePacket('A', 'D', 0).get(), 0).size() - 1, 18u) << "P42,...: one digit more";
    EXPECT_TRUE(dbp_destroyPacket(nullptr));
}

TEST(PacketNames, ClassesAndTypesOfTheTable) {
    struct Case {
        char packetClass, packetType;
        const char* className;
        const char* typeName;
    };
    // The type letter has a meaning only within its class: S is Success under A and Shutdown under
    // N. An unknown type keeps its class name, as with M and E, while an unknown class makes both
    // Unknown. Letter case counts, so a is not A.
    const Case cases[] = {
        {'0', '0', "None", "None"},
        {'A', '\0', "Admin", "LoginReply"},
        {'A', 'y', "Admin", "ChallengeResponse"},
        {'B', 'C', "Archive", "Server Archive Cmd"},
        {'C', 'A', "Cache", "Abandon"},
        {'D', 'T', "Data", "ModuleLock"},
        {'F', 'Y', "File", "IndexList"},
        {'I', 'R', "Index", "Rename"},
        {'M', 'P', "Management", "Password"},
        {'N', 'S', "Notify", "Shutdown"},
        {'M', 'E', "Management", "Unknown"},
        {'a', 'S', "Unknown", "Unknown"},
    };
    for (const Case& c : cases) {
        const char* className = nullptr;
        const char* typeName = nullptr;
        dbp_getClassAndType(c.packetClass, c.packetType, &className, &typeName);
        EXPECT_STREQ(className, c.className) << c.packetClass << c.packetType;
        EXPECT_STREQ(typeName, c.typeName) << c.packetClass << c.packetType;
    }
}

}  // namespace
