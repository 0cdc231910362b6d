// Result messages: the shared success, shared entries between copies, entry
// access and the facility register.
#include "generic/Message.h"

#include "general/InternedStrings.h"
#include "tests/support/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using testing::HasSubstr;

namespace {

// Exercises result messages, which hold a list of entries, each with a text, an error number and a
// facility code. A default message refers to one shared success; storing into it gives that object
// entries of its own, while copies of a failure go on sharing one list. The later tests cover
// reading through the interface, throwing typed messages and the process-wide register that turns
// facility codes into names.
TEST(Message, OnlyTheSharedSuccessIsASuccess) {
    Message success;
    EXPECT_TRUE(success.success());
    EXPECT_TRUE(static_cast<bool>(success));
    EXPECT_FALSE(!success);
    EXPECT_TRUE(Message::getSucceeded().isSuccessMessage());
    EXPECT_EQ(success.getText(), "Operation completed successfully\n");
    EXPECT_EQ(success.getEntryErrorNum(0), 0);
    EXPECT_EQ(success.getEntryFacilityCode(0), 0);

    // Success is a matter of identity, not of content: the same text with error number 0 and
    // facility 0 is still a failure.
    Message lookalike("Operation completed successfully", 0, 0);
    EXPECT_TRUE(lookalike.failure());
    EXPECT_TRUE(!lookalike);
    EXPECT_FALSE(static_cast<bool>(lookalike));

    // Assigning a success over a failure makes it a success.
    lookalike = Message::getSucceeded();
    EXPECT_TRUE(lookalike.success());
}

TEST(Message, StoreOnASuccessLeavesTheSharedSuccessAlone) {
    Message message;
    Message copyOfSuccess = message;
    // The first store replaces the success entry instead of following it, so the count is 1 and
    // the text is "disk full" alone.
    message.store("disk full", 28, 801);
    EXPECT_TRUE(message.failure());
    EXPECT_EQ(message.getEntryCount(), 1);
    EXPECT_EQ(message.getText(), "disk full\n");

    EXPECT_TRUE(copyOfSuccess.success());
    Message another;
    EXPECT_TRUE(another.success());
    EXPECT_EQ(another.getEntryCount(), 1);
    EXPECT_EQ(another.getText(), "Operation completed successfully\n");
}

TEST(Message, CopiesOfAFailureShareTheirEntries) {
    Message original("A", 1, 801);
    Message copy = original;
    // Storing through one copy is visible in the others. After "B" here and "C" through the
    // assigned object, the original also has three entries.
    copy.store("B", 2, 1001);
    Message assigned;
    assigned = copy;
    assigned.store("C", 3, 0);

    for (const Message* message : {&original, &copy, &assigned}) {
        EXPECT_EQ(message->getEntryCount(), 3);
        EXPECT_EQ(message->getText(), "A\nB\nC\n");
    }
    // Out-of-range indices give the last entry.
    struct Case {
        int index;
        const char* text;
        int errorNumber;
        int facility;
    };
    // With three entries the valid indices are 0 to 2; 3, 99 and -1 all give entry 2, so a bad
    // index neither throws nor reads outside the list.
    for (const Case& c : {Case{0, "A", 1, 801}, Case{1, "B", 2, 1001}, Case{2, "C", 3, 0}, Case{99, "C", 3, 0},
                          Case{3, "C", 3, 0}, Case{-1, "C", 3, 0}}) {
        EXPECT_EQ(original.getEntryText(c.index), c.text) << c.index;
        EXPECT_EQ(original.getEntryErrorNum(c.index), c.errorNumber) << c.index;
        EXPECT_EQ(original.getEntryFacilityCode(c.index), c.facility) << c.index;
    }
}

TEST(Message, ThroughTheReadInterface) {
    Message message("first", 5, 1000);
    message.store("second", 6, 1000);
    const IMessage& read = message;
    EXPECT_EQ(read.getText(), "first\nsecond\n");
    EXPECT_EQ(read.getEntryCount(), 2);
    EXPECT_EQ(read.getEntryText(0), "first");
    // Index 99 falls back to the last of the two entries, whose error number is 6.
    EXPECT_EQ(read.getEntryErrorNum(99), 6);
    EXPECT_TRUE(read.failure());
    EXPECT_FALSE(read.success());
}

TEST(Message, TextAsInternedCopy) {
    // A success converts to a null pointer, so the result can be tested like a flag.
    EXPECT_EQ(static_cast<char*>(Message()), nullptr);

    Message message("A", 1, 0);
    message.store("B", 2, 0);
    // The conversion hands out a reference to an interned string, which InternedString takes over
    // and gives back on reset().
    InternedString text(static_cast<char*>(message));
    ASSERT_NE(text.get(), nullptr);
    EXPECT_STREQ(text.get(), "A\nB\n");
    // A count of 1 shows that the conversion left no further reference behind.
    EXPECT_EQ(StrTab_Count(text.get()), 1);
    text.reset();
    // Empties the string table after the last reference is gone, so that no entries stay for other
    // tests.
    StrTab_Delete();
}

TEST(Message, NullTextIsStoredEmpty) {
    const char* none = nullptr;
    Message message(none, 4, 801);
    EXPECT_TRUE(message.failure());
    // The entry exists with an empty text, and getText() still ends it with a newline.
    EXPECT_EQ(message.getText(), "\n");
    EXPECT_EQ(message.getEntryErrorNum(0), 4);
}

TEST(FacilityMessage, CarriesItsFacilityAndIsAMessage) {
    try {
        throw FacilityMessage<1001>("Unexpected Token", 2);
    } catch (const Message& caught) {
        // Catching by the base class is enough: the facility given as template argument is stored
        // in the entry.
        EXPECT_TRUE(caught.failure());
        EXPECT_EQ(caught.getEntryText(0), "Unexpected Token");
        EXPECT_EQ(caught.getEntryErrorNum(0), 2);
        EXPECT_EQ(caught.getEntryFacilityCode(0), 1001);
        EXPECT_EQ(Message::GetFacilityName(caught.getEntryFacilityCode(0)), "TokenReader");
    }
    // Copying into a plain Message drops the derived type but keeps facility 443, because the code
    // lives in the entry.
    Message sliced = FacilityMessage<443>("Unexpected element", 3);
    EXPECT_EQ(sliced.getEntryFacilityCode(0), 443);
}

TEST(FacilityRegister, StartUpNamesAndUnknownCodes) {
    EXPECT_EQ(Message::GetFacilityName(0), "Not specified");
    EXPECT_EQ(Message::GetFacilityName(1000), "TokenWriter");
    EXPECT_EQ(Message::GetFacilityName(1001), "TokenReader");
    // A facility code may be used in messages without being registered, as 801 is above; it then
    // has no name.
    EXPECT_EQ(Message::GetFacilityName(801), "Unknown facility code");
    EXPECT_EQ(Message::GetFacilityName(-1), "Unknown facility code");
}

// Registered by a static object of this program, before main.
const FacilityCodeRegister registerTestFacility("TestFacility", 4242);

TEST(FacilityRegister, StaticRegistrationAndDuplicates) {
    EXPECT_EQ(Message::GetFacilityName(4242), "TestFacility");

    // Runs in a child process because the register is shared by the whole program and a duplicate
    // writes an assertion text to the error output.
    testsupport::ChildResult result = testsupport::runInChild([] {
        bool first = Message::RegisterFacilityCode("Archive", 4343);
        bool second = Message::RegisterFacilityCode("Other archive", 4343);
        // Code 1000 is taken from start-up on, so this fails just like the second use of 4343.
        bool startUp = Message::RegisterFacilityCode("Writer again", 1000);
        std::printf("%d %d %d %s|%s", first, second, startUp, Message::GetFacilityName(4343).c_str(),
                    Message::GetFacilityName(1000).c_str());
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    // The first registration wins: a refused one returns false and leaves the existing name in
    // place.
    EXPECT_EQ(result.out, "1 0 0 Archive|TokenWriter");
    EXPECT_THAT(result.err, HasSubstr("ASSERTION FAILED, Line "));
    EXPECT_THAT(result.err, HasSubstr(", ../generic/Message.cpp: Other archive\n"));
    EXPECT_THAT(result.err, HasSubstr(", ../generic/Message.cpp: Writer again\n"));
}

}  // namespace
