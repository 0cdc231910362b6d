// The interned string store: identity of equal texts, reference counts,
// release by identity, and the fatal release before the store exists.
#include "general/InternedStrings.h"
#include "general/StringFunctions.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using testsupport::runInChild;

namespace {

// Exercises a process-wide table that holds one counted copy of each distinct text, so that equal
// texts share a pointer. Saving copies a text in, storing takes over a heap text, and releasing
// drops one reference, found by address and not by content. Because the table is shared state,
// TearDown deletes it after each fixture test, and no such test starts with another's entries. The
// fatal release and the debug dump run in a child process, where exit status and standard error
// can be examined.
class InternedStrings : public ::testing::Test {
protected:
    void TearDown() override { StrTab_Delete(); }
};

// The result comes from malloc and belongs to the caller; the tests hand it straight to
// Str_Store_Ex. The extra byte holds the terminator, so "owned" takes 6 bytes.
char* heapCopy(const char* text) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
}

}  // namespace

TEST_F(InternedStrings, EqualTextsShareOneCountedCopy) {
    std::string text = "abc";
    char* first = Str_Save_Ex(nullptr, text.c_str());
    char* second = Str_Save_Ex(nullptr, "abc");
    EXPECT_EQ(first, second);
    EXPECT_NE(first, text.c_str());  // the store keeps its own copy
    EXPECT_STREQ(first, "abc");
    EXPECT_EQ(StrTab_Count(first), 2);

    Str_Delete_Ex(nullptr, first);
    // Reading through first is still valid here, because second holds the remaining reference to
    // the same copy.
    EXPECT_EQ(StrTab_Count(first), 1);
    EXPECT_STREQ(second, "abc");
    Str_Destroy(second);
    EXPECT_EQ(StrTab_Entries(), 0);

    // Saved again after its release: a new copy with count 1.
    char* again = Str_Save_Ex(nullptr, "abc");
    EXPECT_EQ(StrTab_Count(again), 1);
    Str_Delete_Ex(nullptr, again);
}

TEST_F(InternedStrings, NullAndEmptyGiveTheSharedEmptyString) {
    EXPECT_EQ(Str_Save_Ex(nullptr, nullptr), Str_NullStr);
    EXPECT_EQ(Str_Save_Ex(nullptr, ""), Str_NullStr);
    EXPECT_STREQ(Str_NullStr, "");
    // The empty string is not counted, which is why releasing it more often than it was handed out
    // leaves it intact.
    EXPECT_EQ(StrTab_Count(Str_NullStr), 0);
    Str_Delete_Ex(nullptr, Str_NullStr);  // does nothing, many times over
    Str_Delete_Ex(nullptr, Str_NullStr);
    Str_Delete_Ex(nullptr, nullptr);
    EXPECT_EQ(Str_Store_Ex(nullptr, Str_NullStr), Str_NullStr);
    EXPECT_EQ(Str_Store_Ex(nullptr, heapCopy("")), Str_NullStr);  // freed: the leak checker watches
    EXPECT_EQ(Str_Store_Ex(nullptr, nullptr), Str_NullStr);
}

TEST_F(InternedStrings, ReleaseCountsOnlyTheStoredPointer) {
    char* stored = Str_Save_Ex(nullptr, "key");
    std::string sameBytes = "key";
    // The bytes match but the address does not. If release compared contents, this call would drop
    // the reference that stored still needs.
    Str_Delete_Ex(nullptr, sameBytes.c_str());  // another copy: nothing happens
    EXPECT_EQ(StrTab_Count(stored), 1);
    Str_Delete_Ex(nullptr, "never stored");
    EXPECT_EQ(StrTab_Count(stored), 1);
    EXPECT_STREQ(stored, "key");
    Str_Delete_Ex(nullptr, stored);
    EXPECT_EQ(StrTab_Entries(), 0);
}

TEST_F(InternedStrings, StoreTakesOwnershipOfHeapTexts) {
    char* given = heapCopy("owned");
    char* stored = Str_Store_Ex(nullptr, given);
    EXPECT_EQ(stored, given);  // a new text is kept as it was given
    EXPECT_EQ(StrTab_Count(stored), 1);

    char* equal = Str_Store_Ex(nullptr, heapCopy("owned"));  // freed, the stored one returned
    EXPECT_EQ(equal, stored);
    EXPECT_EQ(StrTab_Count(stored), 2);

    // Handing back the stored pointer itself counts a reference and frees nothing.
    EXPECT_EQ(Str_Store_Ex(nullptr, stored), stored);
    EXPECT_EQ(StrTab_Count(stored), 3);
    // Three references are open: the original hand-over, the equal text and the pointer handed
    // back.
    for (int i = 0; i < 3; ++i) Str_Delete_Ex(nullptr, stored);
    EXPECT_EQ(StrTab_Entries(), 0);
}

TEST_F(InternedStrings, ManyTextsKeepTheirIdentity) {
    std::vector<char*> held;
    // The remainder repeats each text three times: "7" is saved at i = 7, 1007 and 2007. That
    // gives 1000 entries with a count of 3 each.
    for (int i = 0; i < 3000; ++i) held.push_back(Str_Save_Ex(nullptr, std::to_string(i % 1000).c_str()));
    for (int i = 0; i < 3000; ++i) {
        EXPECT_EQ(held[i], held[i % 1000]);
        EXPECT_EQ(StrTab_Count(held[i]), 3);
    }
    EXPECT_EQ(StrTab_Entries(), 1000);
    for (char* text : held) Str_Delete_Ex(nullptr, text);
    EXPECT_EQ(StrTab_Entries(), 0);
}

TEST_F(InternedStrings, ScopeObjectReleasesItsReference) {
    char* kept = Str_Save_Ex(nullptr, "scoped");
    {
        InternedString a(Str_Save_Ex(nullptr, "scoped"));
        EXPECT_EQ(StrTab_Count(kept), 2);
        // Moving transfers the reference without counting it again. With a left null, only b
        // releases at the end of the block, and the count goes from 2 to 1, not to 0.
        InternedString b(std::move(a));
        EXPECT_EQ(a.get(), nullptr);
        EXPECT_EQ(b.get(), kept);
        EXPECT_EQ(StrTab_Count(kept), 2);
    }
    EXPECT_EQ(StrTab_Count(kept), 1);
    Str_Delete_Ex(nullptr, kept);
}

TEST(InternedStringsFatal, ReleaseBeforeTheStoreExistsIsFatal) {
    auto r = runInChild([] {
        // Deleting first makes sure the child has no store, whatever ran before it.
        StrTab_Delete();
        Str_Delete_Ex(nullptr, Str_NullStr);  // empty texts never reach the check
        Str_Delete_Ex(nullptr, "abc");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("-F- "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": No Strings Allocated\n"), std::string::npos) << r.err;
}

TEST(InternedStringsFatal, DebugDumpListsStoredTexts) {
    auto r = runInChild([] {
        Str_Save_Ex(nullptr, "dumped");
        StrTabDebug();
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("(dumped, "), std::string::npos) << r.err;
    // One text fills one bin, so 52020 empty bins mean a table of 52021. A different table size
    // has to change this number too.
    EXPECT_NE(r.err.find("Total Entries = 1, Total Clashes = 0, max-depth = 1, empty bins = 52020\n"),
              std::string::npos)
        << r.err;
}
