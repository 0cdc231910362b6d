// The client's string store: no counts, permanent strings, and contexts of
// two kinds that own strings until they are purged.
#include "general/InternedStrings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "general/StringFunctions.h"
#include "tests/support/ChildProcess.h"

namespace {

// Drives the client's string table through saving, storing, deleting and purging, and judges each
// step by pointer equality, the context's own count and the number of table entries. The table
// outlives a single test, so the fixture deletes it after each one; the exact entry counts the
// tests expect depend on that. A context has to be initialised with its kind before strings are
// saved into it, and the kind decides whether two contexts can share a string or make it
// permanent.
class ClientStrings : public ::testing::Test {
protected:
    void TearDown() override { StrTab_Delete(); }
};

TEST_F(ClientStrings, ASavedTextIsOneCopyThatADeleteLeavesUsable) {
    const std::string text = "connect";
    char* first = Str_Save_Ex(nullptr, text.c_str());
    char* second = Str_Save_Ex(nullptr, "connect");
    EXPECT_EQ(first, second);
    EXPECT_NE(first, text.c_str());
    // Two deletes for two saves would use up a reference count if there were one; the text stays
    // readable and its count stays 1.
    Str_Delete_Ex(nullptr, first);
    Str_Delete_Ex(nullptr, first);
    EXPECT_STREQ(first, "connect");
    EXPECT_EQ(StrTab_Count(first), 1);
    EXPECT_EQ(Str_Save_Ex(nullptr, ""), Str_NullStr);
    EXPECT_EQ(Str_Save_Ex(nullptr, nullptr), Str_NullStr);
}

TEST_F(ClientStrings, StoreTakesTheTextOrFreesTheCopy) {
    char* stored = Str_Store_Ex(nullptr, Str_Allocate("reply"));
    EXPECT_STREQ(stored, "reply");
    // An equal copy is freed (the sanitizer sees a leak otherwise) and the
    // stored text returned.
    EXPECT_EQ(Str_Store_Ex(nullptr, Str_Allocate("reply")), stored);
    // Handing in the stored pointer itself must not free it as a duplicate, or the table would be
    // left with a dangling text.
    EXPECT_EQ(Str_Store_Ex(nullptr, stored), stored);
    EXPECT_EQ(Str_Store_Ex(nullptr, Str_AllocateLen(0)), Str_NullStr);
}

TEST_F(ClientStrings, AContextOwnsItsStringsUntilItIsPurged) {
    StrCtx context;
    Str_Init_Context(&context, 0);
    Str_Save_Ex(&context, "owned one");
    Str_Save_Ex(&context, "owned two");
    char* permanent = Str_Save_Ex(&context, "made permanent");
    // Saving an owned text again adds nothing: five saves of three different texts leave the count
    // at 3.
    EXPECT_EQ(Str_Save_Ex(&context, "owned one"), Str_Save_Ex(&context, "owned one"));
    EXPECT_EQ(context.count, 3);
    // Saved again without a context: nobody may free it any more.
    EXPECT_EQ(Str_Save_Ex(nullptr, "made permanent"), permanent);
    // The permanent text leaves the context, so 3 becomes 2, while the table still holds all three
    // entries.
    EXPECT_EQ(context.count, 2);
    EXPECT_EQ(StrTab_Entries(), 3);

    Str_Purge_Context(&context);
    EXPECT_EQ(StrTab_Entries(), 1);
    EXPECT_STREQ(permanent, "made permanent");
    EXPECT_EQ(context.count, 0);
    // Purged, it is no longer registered: a second purge changes nothing.
    Str_Purge_Context(&context);
    EXPECT_EQ(StrTab_Entries(), 1);
}

TEST_F(ClientStrings, AStringOfTwoKindsOfContextIsFreedByTheLastPurge) {
    StrCtx first;
    StrCtx second;
    Str_Init_Context(&first, 0);
    // The last argument is the kind; 0 and 1 differ, so both contexts can own the one copy.
    Str_Init_Context(&second, 1);
    char* shared = Str_Save_Ex(&first, "shared");
    EXPECT_EQ(Str_Save_Ex(&second, "shared"), shared);
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(second.count, 1);

    Str_Purge_Context(&first);
    EXPECT_EQ(StrTab_Count(shared), 1);
    EXPECT_STREQ(shared, "shared");
    Str_Purge_Context(&second);
    EXPECT_EQ(StrTab_Entries(), 0);
}

TEST_F(ClientStrings, TwoContextsOfOneKindMakeTheStringPermanent) {
    StrCtx first;
    StrCtx second;
    Str_Init_Context(&first, 0);
    Str_Init_Context(&second, 0);
    char* text = Str_Save_Ex(&first, "contended");
    Str_Save_Ex(&second, "contended");
    // The second save also takes the string away from the first context, so neither purge below
    // frees it.
    EXPECT_EQ(first.count, 0);
    EXPECT_EQ(second.count, 0);
    Str_Purge_Context(&first);
    Str_Purge_Context(&second);
    EXPECT_STREQ(text, "contended");
    EXPECT_EQ(StrTab_Entries(), 1);
}

TEST_F(ClientStrings, PurgingAContextNeverRegisteredChangesNothing) {
    char* text = Str_Save_Ex(nullptr, "kept");
    StrCtx stranger;
    Str_Purge_Context(&stranger);
    EXPECT_STREQ(text, "kept");
    EXPECT_EQ(StrTab_Entries(), 1);
}

TEST_F(ClientStrings, DeletingBeforeAnyStringWasSavedIsFatal) {
    // The call ends its process with status 2, hence the child.
    const auto result = testsupport::runInChild([] { Str_Delete_Ex(nullptr, "never saved"); });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("No Strings Allocated"), std::string::npos) << result.err;
}

}  // namespace
