// Hash table, skip list and stack, each checked against a std::map reference
// where order and contents matter.
#include "general/HashTable.h"
#include "general/SkipList.h"
#include "general/Stack.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using testsupport::runInChild;

namespace {

// Drives the hash table, skip list and stack, with integers disguised as pointers by word and
// number where a key or value needs no storage of its own. The random tests apply the same puts,
// finds and deletes to a std::map and then compare contents, while expectChainsOrdered and
// expectSkipInvariants walk the links themselves. Level choice in the skip list is made repeatable
// by replacing its random source, which the SkipList fixture installs and resets around each test.
// Cases that end the process or print run in a child whose output is captured.
void* word(intptr_t n) { return reinterpret_cast<void*>(n); }
intptr_t number(const void* p) { return reinterpret_cast<intptr_t>(p); }

struct HashDeleter {
    // No release callbacks are given: keys and values in these tests belong to the test or are
    // plain numbers.
    void operator()(HASH_TABLE* t) const { Hash_Delete(t, nullptr, nullptr); }
};
using HashPtr = std::unique_ptr<HASH_TABLE, HashDeleter>;

struct SkipDeleter {
    void operator()(SKIP_Item_* l) const { Skip_Delete(l); }
};
using SkipPtr = std::unique_ptr<SKIP_Item_, SkipDeleter>;

// Every chain is sorted by the table's compare function and every key sits in
// the bucket its hash names.
void expectChainsOrdered(HASH_TABLE* table) {
    for (int i = 0; i < table->count; ++i)
        for (HASH_CELL* c = table->bins[i]; c; c = c->next) {
            EXPECT_EQ(table->hash(c->key, table->count), i);
            if (c->next) {
                // Strictly less, so equal keys side by side fail as well as keys out of order.
                EXPECT_LT(table->compare(c->key, c->next->key), 0);
            }
        }
}

std::map<std::string, intptr_t> hashContents(HASH_TABLE* table) {
    std::map<std::string, intptr_t> seen;
    // Hash_Apply takes a plain function, so the lambda captures nothing and reaches the map
    // through the data pointer.
    Hash_Apply(
        table,
        [](void* key, void* value, void* data) {
            auto& m = *static_cast<std::map<std::string, intptr_t>*>(data);
            EXPECT_TRUE(m.emplace(static_cast<const char*>(key), number(value)).second);
        },
        &seen);
    return seen;
}

}  // namespace

// ---------------------------------------------------------------- hash table

TEST(HashTable, MatchesMapOverRandomOperations) {
    // Seven buckets for up to 1500 keys make long chains; 0 asks for the default size, 251.
    for (int buckets : {7, 0}) {
        HashPtr table(Hash_Create(buckets, nullptr, nullptr));
        ASSERT_TRUE(table);
        std::map<std::string, intptr_t> reference;
        std::set<std::string> keyStore;  // owns the key texts
        std::mt19937 rng(1234 + buckets);
        for (int step = 0; step < 6000; ++step) {
            // The table keeps the pointer it is given, so the text must stay put; nodes of a
            // std::set do not move when others are inserted. A key that comes up again yields the
            // same text.
            const std::string& key = *keyStore.insert("k" + std::to_string(rng() % 1500)).first;
            // A value no put stores, so the find has to overwrite it: a miss must leave null,
            // which reads as 0.
            void* found = word(-1);
            int op = static_cast<int>(rng() % 3);
            if (op == 0) {
                HASH_CELL* cell = nullptr;
                int put = Hash_Put(table.get(), const_cast<char*>(key.c_str()), word(step), &cell);
                // emplace leaves an existing entry alone, just as Hash_Put must, so the reference
                // keeps the step of the first put since the last delete.
                bool isNew = reference.emplace(key, step).second;
                EXPECT_EQ(put, isNew ? 1 : 0);
                ASSERT_NE(cell, nullptr);
                EXPECT_EQ(number(cell->value), reference[key]);
            } else if (op == 1) {
                int hit = Hash_Find(table.get(), key.c_str(), &found);
                auto it = reference.find(key);
                EXPECT_EQ(hit, it != reference.end() ? 1 : 0);
                EXPECT_EQ(number(found), it != reference.end() ? it->second : 0);
            } else {
                int removed = Hash_DeleteEntry(table.get(), key.c_str(), nullptr, nullptr);
                EXPECT_EQ(removed, static_cast<int>(reference.erase(key)));
            }
        }
        EXPECT_EQ(table->count, buckets ? buckets : 251);
        expectChainsOrdered(table.get());
        EXPECT_EQ(hashContents(table.get()), reference);
    }
}

TEST(HashTable, PutOfExistingKeyKeepsTheCell) {
    HashPtr table(Hash_Create(0, nullptr, nullptr));
    char key[] = "alpha";
    // Equal text at another address, which tells comparison by content from comparison by pointer.
    std::string equal = "alpha";
    HASH_CELL* first = nullptr;
    HASH_CELL* second = nullptr;
    EXPECT_EQ(Hash_Put(table.get(), key, word(1), &first), 1);
    EXPECT_EQ(Hash_Put(table.get(), const_cast<char*>(equal.c_str()), word(2), &second), 0);
    EXPECT_EQ(first, second);
    // The cell keeps the key pointer of the first put; a caller that allocated a key for the
    // second one still owns it.
    EXPECT_EQ(second->key, key);
    EXPECT_EQ(number(second->value), 1);
    // The cell handed back is how a caller updates the value.
    second->value = word(3);
    void* value = nullptr;
    EXPECT_EQ(Hash_Find(table.get(), "alpha", &value), 1);
    EXPECT_EQ(number(value), 3);
    // Identity: only the very pointer stored.
    EXPECT_EQ(Hash_Find_Identity(table.get(), key), 1);
    EXPECT_EQ(Hash_Find_Identity(table.get(), equal.c_str()), 0);
    EXPECT_EQ(Hash_Find_Identity(table.get(), "missing"), 0);
}

TEST(HashTable, FindOfMissingKeyClearsTheValue) {
    HashPtr table(Hash_Create(0, nullptr, nullptr));
    void* value = word(99);
    EXPECT_EQ(Hash_Find(table.get(), "nothing", &value), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(Hash_Find(table.get(), "nothing", nullptr), 0);
}

TEST(HashTable, DefaultsAndDefaultFunctions) {
    HashPtr table(Hash_Create(0, nullptr, nullptr));
    EXPECT_EQ(table->count, 251);
    EXPECT_EQ(table->compare, &Hash_Compare);
    EXPECT_EQ(table->hash, &Hash_Hash);

    // The ELF hash of "abc" is ((97 * 16 + 98) * 16 + 99) = 26499.
    EXPECT_EQ(Hash_Hash("abc", 251), 26499 % 251);
    EXPECT_EQ(Hash_String_Hash_Fn("abc", 100000), 26499);
    EXPECT_EQ(Hash_Hash("", 251), 0);
    // Past seven bytes the top four bits fold back into the hash.
    EXPECT_EQ(Hash_Hash("abcdefghij", INT32_MAX), 180004458);
    // Only the first 50000 bytes count.
    std::string longA(50000, 'a'), longerA(60000, 'a'), longB = longA + "b";
    EXPECT_EQ(Hash_Hash(longA.c_str(), 52021), Hash_Hash(longerA.c_str(), 52021));
    EXPECT_EQ(Hash_Hash(longA.c_str(), 52021), Hash_Hash(longB.c_str(), 52021));

    const char* p = "x";
    EXPECT_EQ(Hash_Compare(p, p), 0);
    EXPECT_EQ(Hash_Compare(nullptr, "a"), -1);
    EXPECT_EQ(Hash_Compare("a", nullptr), 1);
    EXPECT_LT(Hash_Compare("a", "b"), 0);
    EXPECT_GT(Hash_Compare("b", "a"), 0);
}

TEST(HashTable, ReleasesKeysAndValuesThroughCallbacks) {
    // Static, so that the lambda captures nothing and converts to a function pointer; cleared
    // because it would survive a repeated run in the same process.
    static std::vector<std::string> released;
    released.clear();
    auto release = [](void* p) { released.push_back(static_cast<char*>(p)); };
    HASH_TABLE* table = Hash_Create(3, nullptr, nullptr);
    char k1[] = "k1", v1[] = "v1", k2[] = "k2", v2[] = "v2";
    Hash_Put(table, k1, v1, nullptr);
    Hash_Put(table, k2, v2, nullptr);
    EXPECT_EQ(Hash_DeleteEntry(table, "k1", release, release), 1);
    EXPECT_EQ(released, (std::vector<std::string>{"k1", "v1"}));
    EXPECT_EQ(Hash_DeleteEntry(table, "k1", release, release), 0);
    // Without a value callback only the remaining key is released; "v2" does not appear.
    Hash_Delete(table, release, nullptr);
    EXPECT_EQ(released, (std::vector<std::string>{"k1", "v1", "k2"}));
}

TEST(HashTable, HashOutsideTheTableIsAnInternalError) {
    for (int bad : {251, -1}) {
        // The hash function is a plain function pointer too, so the index reaches it through a
        // static, set before the child starts.
        static int badIndex;
        badIndex = bad;
        auto r = runInChild([] {
            HASH_TABLE* table = Hash_Create(0, nullptr, [](const void*, int) { return badIndex; });
            Hash_Find(table, "key", nullptr);
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 3) << bad;
        EXPECT_NE(r.err.find("internal error, please submit a problem report"), std::string::npos) << r.err;
    }
}

TEST(HashTable, PrintShowsBinsCellsAndTotals) {
    auto r = runInChild([] {
        // Keys starting with z go to bucket 2 and the rest to 0, which leaves bucket 1 empty. "b"
        // is put before "a" yet printed after it, as the chain is sorted.
        HASH_TABLE* table = Hash_Create(3, nullptr, [](const void* key, int) {
            return static_cast<const char*>(key)[0] == 'z' ? 2 : 0;
        });
        char a[] = "a", b[] = "b", z[] = "z";
        Hash_Put(table, b, word(2), nullptr);
        Hash_Put(table, a, word(1), nullptr);
        Hash_Put(table, z, word(3), nullptr);
        Hash_Print(table, [](void* key, void* value) {
            std::fprintf(stderr, "%s=%d", static_cast<char*>(key), static_cast<int>(number(value)));
        });
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "bin[    0]\n"
              "            a=1\n"
              "            b=2\n"
              "bin[    2]\n"
              "            z=3\n"
              "\nTotal Entries = 3, Total Clashes = 2, max-depth = 2, empty bins = 1\n");
}

// ---------------------------------------------------------------- skip list

namespace {

// Every level is sorted, is a subsequence of the level below, no node stands
// above the top level, and the top level is the highest non-empty one.
void expectSkipInvariants(SKIP_Item_* list) {
    // The list pointer is itself the head node: its forward[i] starts level i, and its level is
    // the highest index in use, counted from 0.
    ASSERT_LE(list->level, list->maxLevel);
    for (int i = 0; i <= list->level; ++i) {
        std::set<SKIP_Item_*> below;
        // The nodes of the level below are gathered by address, so a node linked on level i but
        // absent beneath it is found.
        if (i > 0)
            for (SKIP_Item_* n = list->forward[i - 1]; n; n = n->forward[i - 1]) below.insert(n);
        for (SKIP_Item_* n = list->forward[i]; n; n = n->forward[i]) {
            EXPECT_GE(n->level, i);
            EXPECT_LE(n->level, list->level);
            if (i > 0) {
                EXPECT_TRUE(below.count(n));
            }
            if (n->forward[i]) {
                const void* a = n->key;
                const void* b = n->forward[i]->key;
                // Without a compare function keys are ordered as signed numbers, so -5 comes
                // before 3.
                EXPECT_LT(list->compare ? list->compare(a, b) : (number(a) < number(b) ? -1 : 1), 0);
            }
        }
    }
    // Level 0 is exempt, since it is empty in an empty list.
    if (list->level > 0) {
        EXPECT_NE(list->forward[list->level], nullptr);
    }
}

std::map<intptr_t, intptr_t> skipContents(SKIP_Item_* list) {
    std::map<intptr_t, intptr_t> seen;
    // Level 0 links every node, so this walk misses none.
    for (SKIP_Item_* n = list->forward[0]; n; n = n->forward[0]) seen[number(n->key)] = number(n->value);
    return seen;
}

std::mt19937 levelRng;
long seededRandom() { return static_cast<long>(levelRng() & 0x7FFFFFFF); }
long zeroRandom() { return 0; }

class SkipList : public ::testing::Test {
protected:
    void SetUp() override {
        levelRng.seed(42);
        Skip_SetRandomSource(seededRandom);
    }
    // The random source is set for the process, not for one list, so it must not stay behind for
    // later tests.
    void TearDown() override { Skip_ResetRandom(); }
};

}  // namespace

TEST_F(SkipList, MatchesMapOverRandomOperations) {
    SkipPtr list(Skip_CreateM(nullptr, 16));
    ASSERT_TRUE(list);
    std::map<intptr_t, intptr_t> reference;
    std::mt19937 rng(7);
    for (int step = 0; step < 8000; ++step) {
        // rng() % 3000 is unsigned, so the cast comes before the subtraction; keys run from -1500
        // to 1499.
        intptr_t key = static_cast<intptr_t>(rng() % 3000) - 1500;  // negative keys too
        int op = static_cast<int>(rng() % 3);
        if (op == 0) {
            SKIP_Item_* node = nullptr;
            bool isNew = reference.emplace(key, step).second;
            EXPECT_EQ(Skip_Put(list.get(), word(key), word(step), &node), isNew ? 1 : 0);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(number(node->key), key);
            EXPECT_EQ(number(node->value), reference[key]);
        } else if (op == 1) {
            // Unlike Hash_Find, Skip_Find leaves the value alone on a miss; stored values are step
            // numbers, so -7 is none of them.
            void* value = word(-7);
            auto it = reference.find(key);
            EXPECT_EQ(Skip_Find(list.get(), word(key), &value), it != reference.end() ? 1 : 0);
            EXPECT_EQ(number(value), it != reference.end() ? it->second : -7);  // untouched on a miss
        } else {
            EXPECT_EQ(Skip_DeleteEntry(list.get(), word(key)), static_cast<int>(reference.erase(key)));
        }
        // Checked after steps 999, 1999 and so on, which places damage within a thousand steps.
        if (step % 1000 == 999) expectSkipInvariants(list.get());
    }
    EXPECT_EQ(skipContents(list.get()), reference);
    EXPECT_EQ(Skip_Apply(list.get(), nullptr, nullptr), static_cast<int>(reference.size()));
    EXPECT_GT(list->level, 2);  // a few thousand nodes use several levels
    expectSkipInvariants(list.get());
}

TEST_F(SkipList, OrdersTextKeysWithItsCompare) {
    SkipPtr list(Skip_CreateM([](const void* a, const void* b) {
        return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
    }, 8));
    std::vector<std::string> keys = {"pear", "apple", "fig", "kiwi", "banana"};
    // The list keeps pointers into these strings, so the vector must not change while the list is
    // in use.
    for (auto& k : keys) EXPECT_EQ(Skip_Put(list.get(), const_cast<char*>(k.c_str()), nullptr, nullptr), 1);
    std::vector<std::string> walked;
    Skip_Apply(list.get(), [](void* key, void*, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(static_cast<char*>(key));
    }, &walked);
    EXPECT_EQ(walked, (std::vector<std::string>{"apple", "banana", "fig", "kiwi", "pear"}));
    EXPECT_EQ(Skip_Find(list.get(), "fig", nullptr), 1);
    EXPECT_EQ(Skip_Find(list.get(), "grape", nullptr), 0);
}

TEST_F(SkipList, PutOfExistingKeyReturnsTheNodeToUpdate) {
    SkipPtr list(Skip_CreateM(nullptr, 8));
    SKIP_Item_* first = nullptr;
    SKIP_Item_* again = nullptr;
    EXPECT_EQ(Skip_Put(list.get(), word(5), word(50), &first), 1);
    EXPECT_EQ(Skip_Put(list.get(), word(5), word(51), &again), 0);
    EXPECT_EQ(first, again);
    EXPECT_EQ(number(again->value), 50);
    again->value = word(52);
    void* value = nullptr;
    EXPECT_EQ(Skip_Find(list.get(), word(5), &value), 1);
    EXPECT_EQ(number(value), 52);
}

TEST_F(SkipList, EmptyListFindsNothing) {
    SkipPtr list(Skip_CreateM(nullptr, 4));
    void* value = word(3);
    EXPECT_EQ(Skip_Find(list.get(), word(0), &value), 0);
    EXPECT_EQ(number(value), 3);
    EXPECT_EQ(Skip_DeleteEntry(list.get(), word(0)), 0);
    EXPECT_EQ(Skip_Apply(list.get(), nullptr, nullptr), 0);
}

TEST_F(SkipList, LevelsStayWithinTheListsLimits) {
    // Bits that always say "up": the level climbs as far as the limits allow,
    // and the top rises by one per insertion.
    Skip_SetRandomSource(zeroRandom);
    SkipPtr five(Skip_CreateM(nullptr, 5));
    for (int i = 0; i < 6; ++i) {
        Skip_Put(five.get(), word(i), nullptr, nullptr);
        // A list made for 5 levels stops at index 3: the tops after the six puts are 1, 2, 3, 3,
        // 3, 3.
        EXPECT_EQ(five->level, std::min(i + 1, 3));
    }
    for (SKIP_Item_* n = five->forward[0]; n; n = n->forward[0]) EXPECT_LE(n->level, 3);
    expectSkipInvariants(five.get());

    // With 1 or 2 levels there is no room to climb, even though the source keeps saying up.
    for (int levels : {1, 2}) {
        SkipPtr flat(Skip_CreateM(nullptr, levels));
        for (int i = 0; i < 10; ++i) Skip_Put(flat.get(), word(i), nullptr, nullptr);
        EXPECT_EQ(flat->level, 0);
    }
    EXPECT_EQ(Skip_CreateM(nullptr, 0), nullptr);
}

TEST_F(SkipList, OneRandomValueFeedsFifteenDraws) {
    static int calls;
    calls = 0;
    // Every 2-bit draw is 01: level 0 at once, one draw per insertion.
    Skip_SetRandomSource([] {
        ++calls;
        return 0x15555555L;
    });
    SkipPtr list(Skip_CreateM(nullptr, 8));
    // Thirty draws use up two values of fifteen; the insertion after them needs a third.
    for (int i = 0; i < 30; ++i) Skip_Put(list.get(), word(i), nullptr, nullptr);
    EXPECT_EQ(calls, 2);
    Skip_Put(list.get(), word(30), nullptr, nullptr);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(list->level, 0);
}

TEST_F(SkipList, EachLevelStepHasProbabilityOneQuarter) {
    SkipPtr list(Skip_CreateM(nullptr, 20));
    // A quarter of 20000 is 5000 nodes and a sixteenth is 1250; the tolerances allow 400 and 200
    // either way. A node of level 2 counts in both sums.
    const int count = 20000;
    for (int i = 0; i < count; ++i) Skip_Put(list.get(), word(i), nullptr, nullptr);
    int atLeastOne = 0, atLeastTwo = 0;
    for (SKIP_Item_* n = list->forward[0]; n; n = n->forward[0]) {
        atLeastOne += n->level >= 1;
        atLeastTwo += n->level >= 2;
    }
    // Deterministic source, so these bounds do not flake.
    EXPECT_NEAR(atLeastOne / double(count), 0.25, 0.02);
    EXPECT_NEAR(atLeastTwo / double(count), 0.0625, 0.01);
}

TEST_F(SkipList, TopLevelFallsWhenItsLastNodeGoes) {
    Skip_SetRandomSource(zeroRandom);
    SkipPtr list(Skip_CreateM(nullptr, 10));
    Skip_Put(list.get(), word(1), nullptr, nullptr);  // level 1
    Skip_Put(list.get(), word(2), nullptr, nullptr);  // level 2
    Skip_Put(list.get(), word(3), nullptr, nullptr);  // level 3
    ASSERT_EQ(list->level, 3);
    // Node 3 alone stood on level 3, so the top falls to 2. Removing node 1 changes nothing,
    // because node 2 still reaches level 2. Removing node 2 then drops the top straight to 0, as
    // level 1 is empty by then too.
    EXPECT_EQ(Skip_DeleteEntry(list.get(), word(3)), 1);
    EXPECT_EQ(list->level, 2);
    EXPECT_EQ(Skip_DeleteEntry(list.get(), word(1)), 1);
    EXPECT_EQ(list->level, 2);
    EXPECT_EQ(Skip_DeleteEntry(list.get(), word(2)), 1);
    EXPECT_EQ(list->level, 0);
    EXPECT_EQ(list->forward[0], nullptr);
}

TEST_F(SkipList, DebugDumpPutsEightNodesOnALine) {
    auto r = runInChild([] {
        SKIP_Item_* list = Skip_CreateM(nullptr, 4);
        for (int i = 1; i <= 9; ++i) Skip_Put(list, word(i), word(i * 10), nullptr);
        Skip_Debug(list, nullptr, 0);
    });
    EXPECT_EQ(r.status, 0);
    // The line break replaces the blank after the eighth node; nodes go to standard error, the
    // count to standard output.
    EXPECT_EQ(r.err, "(1,10) (2,20) (3,30) (4,40) (5,50) (6,60) (7,70) (8,80)\n(9,90) ");
    EXPECT_EQ(r.out, "\n9 cells\n");
}

// ---------------------------------------------------------------- stack

TEST(Stack, PopsInReverseOrderAndNullWhenEmpty) {
    // A null stack is accepted and answers like an empty one.
    EXPECT_EQ(Stk_PopMbr(nullptr), nullptr);
    STK_ stack;
    EXPECT_EQ(Stk_PopMbr(&stack), nullptr);
    int a = 1, b = 2;
    ASSERT_TRUE(Stk_PushMbr(&stack, &a));
    ASSERT_TRUE(Stk_PushMbr(&stack, &b));
    // Looking at the top does not remove it, as the pop after it shows.
    EXPECT_EQ(Stk_TopMbr(&stack), &b);
    EXPECT_EQ(Stk_PopMbr(&stack), &b);
    EXPECT_EQ(Stk_PopMbr(&stack), &a);
    EXPECT_EQ(Stk_PopMbr(&stack), nullptr);
    EXPECT_EQ(stack.top, nullptr);
    // Cells still held are freed with the stack (the leak checker watches).
    Stk_PushMbr(&stack, &a);
}
