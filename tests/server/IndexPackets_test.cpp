// The index packets over the real loop on a data directory of its own: each
// type's answers, its refusals, and the connection going on after every
// failure.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "database/IndexFiles.h"
#include "database/ProtectedPaths.h"
#include "tests/server/LoopOverDataDirectory.h"
#include "tests/server/PacketArguments.h"

namespace {

using namespace looptest;
using testsupport::TempDir;

class IndexPackets : public LoopOverDataDirectory {
protected:
    IndexPackets() {
        // Tests use the same index path in different data directories, so text cached by an
        // earlier one must not answer here.
        resetIndexCache();
        ::mkdir(dir.file("proj").c_str(), 0700);
        client = harness->connect();
        harness->giveId(*client, 10);
    }
    ~IndexPackets() override {
        resetIndexCache();
        resetProtectedPaths();
    }

    PacketPtr ask(char type, const std::vector<Arg>& args) {
        client->sendRequest('I', type, static_cast<unsigned>(args.size()),
                            [&](dbp_packet* packet) { addArgs(packet, args); });
        return harness->receive(*client);
    }
    // Returns the new entry's key as hexadecimal text, an empty string for a value already
    // present, or the failure.
    std::string create(const std::string& value, const std::string& folder = "/proj") {
        PacketPtr reply = ask('C', {S(folder), S("names"), S(value)});
        return succeeded(reply) ? stringOf(reply, 0) : "failed: " + failureOf(reply);
    }
    // Kind 0 asks for values, 1 for keys, 2 for key and value in turn. An empty result means no
    // entries, since a failure fills one element.
    std::vector<std::string> list(int what, const std::string& folder = "/proj") {
        PacketPtr reply = ask('L', {S(folder), S("names"), I(what)});
        if (!succeeded(reply)) return {"failed: " + failureOf(reply)};
        return stringsOf(reply);
    }

    // Destroyed before the base class part of the fixture, so the socket closes while the harness
    // still exists.
    std::unique_ptr<LoopClient> client;
};

TEST_F(IndexPackets, CreateGetListRenameAndDelete) {
    EXPECT_EQ(create("alpha"), "1000000");
    EXPECT_EQ(create("alpha"), "") << "a value already present is no failure";
    EXPECT_EQ(create("beta"), "1000001");
    EXPECT_EQ(list(0), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(list(1), (std::vector<std::string>{"1000000", "1000001"}));
    EXPECT_EQ(list(7), (std::vector<std::string>{"alpha", "beta"})) << "other numbers list values";
    std::vector<std::string> pairs = list(2);
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0], "1000000");
    EXPECT_EQ(pairs[1], "alpha");

    EXPECT_EQ(stringOf(ask('G', {S("/proj"), S("names"), S("beta"), S("")}), 0), "1000001");
    EXPECT_EQ(stringOf(ask('G', {S("/proj"), S("names"), S(""), S("1000000")}), 0), "alpha");
    // With both value and key given the lookup finds nothing, even though beta does have key
    // 1000001; one of the two has to be blank.
    EXPECT_EQ(failureOf(ask('G', {S("/proj"), S("names"), S("beta"), S("1000001")})), "index entry not found");
    EXPECT_EQ(failureOf(ask('G', {S("/proj"), S("names"), S(""), S("")})), "internal database usage error");

    EXPECT_TRUE(succeeded(ask('R', {S("/proj"), S("names"), S("alpha"), S("gamma")})));
    // Renaming an absent value succeeds and adds no entry, as the next listing shows.
    EXPECT_TRUE(succeeded(ask('R', {S("/proj"), S("names"), S("absent"), S("x")})));
    // gamma comes after beta although alpha came before it: the renamed entry moves to the end and
    // keeps its key.
    EXPECT_EQ(list(0), (std::vector<std::string>{"beta", "gamma"}));
    // Skips the first line by its length: fields of 7, 8 and 8 characters, two spaces and a line
    // feed make 26.
    EXPECT_EQ(TempDir::read(dir.file("proj/names.ixc")).substr(26), "1000001 beta\n1000000 gamma\n");

    EXPECT_TRUE(succeeded(ask('D', {S("/proj"), S("names"), S(" "), S("beta"), S("absent")})));
    EXPECT_EQ(list(0), std::vector<std::string>{"gamma"});
}

TEST_F(IndexPackets, DeleteWithAPrefixDeletesTheDataFiles) {
    create("a");
    create("b");
    // A data file is named by prefix, key and .dtc: a has key 1000000, so prefix obj leads to
    // obj1000000.dtc.
    dir.write("proj/obj1000000.dtc", "a's data");
    dir.write("proj/obj1000001.dtc", "b's data");
    EXPECT_TRUE(succeeded(ask('D', {S("/proj"), S("names"), S(""), S("b")})));
    EXPECT_EQ(::access(dir.file("proj/obj1000001.dtc").c_str(), F_OK), 0) << "a blank prefix deletes entries only";
    EXPECT_TRUE(succeeded(ask('D', {S("/proj"), S("names"), S("obj"), S("a")})));
    EXPECT_EQ(::access(dir.file("proj/obj1000000.dtc").c_str(), F_OK), -1);
    EXPECT_TRUE(list(0).empty());
}

TEST_F(IndexPackets, MissingIndexListsNothingAndTheDataDirectoryIsTheEmptyFolder) {
    EXPECT_TRUE(list(0).empty());
    // Keys start at 1000000 in a new index. The empty folder puts names.ixc directly in the data
    // directory, the same file that "/" lists below.
    EXPECT_EQ(create("top", ""), "1000000");
    EXPECT_EQ(::access(dir.file("names.ixc").c_str(), F_OK), 0);
    EXPECT_EQ(list(0, "/"), std::vector<std::string>{"top"});
}

// Every failure is an ordinary reply, and the connection answers the next
// request.
TEST_F(IndexPackets, FailuresAreOrdinaryRepliesAndTheConnectionGoesOn) {
    // The last two rows expect both reading and changing this index to be refused.
    protectFile("/proj/secret.ixc", false);
    struct Case {
        const char* what;
        char type;
        std::vector<Arg> args;
        const char* failure;
    } cases[] = {
        {"unknown type", 'Q', {S("/proj"), S("names")}, "database protocol error"},
        {"too few", 'C', {S("/proj"), S("names")}, "database protocol error"},
        {"integer value", 'C', {S("/proj"), S("names"), I(3)}, "database protocol error"},
        {"empty name", 'C', {S("/proj"), S(""), S("v")}, "database protocol error"},
        {"empty value", 'C', {S("/proj"), S("names"), S("")}, "database protocol error"},
        {"string listing kind", 'L', {S("/proj"), S("names"), S("0")}, "database protocol error"},
        {"empty new value", 'R', {S("/proj"), S("names"), S("a"), S("")}, "database protocol error"},
        {"integer value to delete", 'D', {S("/proj"), S("names"), S(""), I(1)}, "database protocol error"},
        {"parent step in folder", 'C', {S("/proj/.."), S("names"), S("v")}, "Invalid path"},
        {"parent step in name", 'L', {S("/proj"), S("../names"), I(0)}, "Invalid path"},
        {"parent step in prefix", 'D', {S("/proj"), S("names"), S("../x"), S("v")}, "Invalid path"},
        {"folder without a leading slash", 'C', {S("proj"), S("names"), S("v")}, "Invalid path"},
        {"line feed in value", 'C', {S("/proj"), S("names"), S("a\n1000005 forged")}, "internal database usage error"},
        {"value of 1000 bytes", 'C', {S("/proj"), S("names"), S(std::string(1000, 'v'))},
         "internal database usage error"},
        {"protected index read", 'L', {S("/proj"), S("secret"), I(0)},
         "Access to a file of the server itself is not allowed"},
        {"protected index changed", 'C', {S("/proj"), S("secret"), S("v")},
         "Access to a file of the server itself is not allowed"},
    };
    EXPECT_EQ(create("still served"), "1000000");
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(ask(c.type, c.args)), c.failure) << c.what;
        // An empty string means already present, so this shows at once that the connection answers
        // and that the entry survived the refused request.
        EXPECT_EQ(create("still served"), "") << c.what;
    }
    // A single entry shows that no refused value was stored here, including the one whose line
    // feed would have started a second line with key 1000005.
    EXPECT_EQ(list(0), std::vector<std::string>{"still served"});
    EXPECT_EQ(::access(dir.file("proj/secret.ixc").c_str(), F_OK), -1);
}

// An index of 100,000 entries is listed in one reply; one more is too
// large, and the connection goes on.
TEST_F(IndexPackets, ListingsStopAtTheirBound) {
    char line[32];
    // The first number is the next free key: 0x1000000 + 100000 is 10186a0, the key that the later
    // create receives.
    std::snprintf(line, sizeof line, "%7x %8x %8x\n", 0x1000000 + 100000, 0, 0);
    std::string text = line;
    for (unsigned key = 0x1000000; key < 0x1000000 + 100000; ++key) {
        std::snprintf(line, sizeof line, "%7x v%u\n", key, key);
        text += line;
    }
    // Written to disk before the first request names this index, which spares 100,000 create
    // requests.
    dir.write("proj/names.ixc", text);
    PacketPtr whole = ask('L', {S("/proj"), S("names"), I(1)});
    ASSERT_TRUE(succeeded(whole)) << failureOf(whole);
    EXPECT_EQ(whole->argCount, 100000u);
    // Entry 100,001 is accepted: the bound is on the listing, not on the index.
    EXPECT_EQ(create("one more"), "10186a0");
    EXPECT_EQ(failureOf(ask('L', {S("/proj"), S("names"), I(1)})), "Listing too large");
    EXPECT_EQ(list(2).front(), "failed: Listing too large");
    // Looking up one entry still works in an index too large to list.
    EXPECT_EQ(stringOf(ask('G', {S("/proj"), S("names"), S("one more"), S("")}), 0), "10186a0");
}

// 17,000 values of 999 bytes pass 16 MiB of arguments.
TEST_F(IndexPackets, ListingsStopAt16MiBOfArguments) {
    char line[32];
    std::snprintf(line, sizeof line, "%7x %8x %8x\n", 0x1000000 + 17000, 0, 0);
    std::string text = line;
    for (unsigned key = 0x1000000; key < 0x1000000 + 17000; ++key) {
        // Keys from 16777216 on have eight decimal digits, so the digits and 991 letters give 999
        // bytes, one below the length that a create refuses.
        std::snprintf(line, sizeof line, "%7x %08u", key, key);
        text += line + std::string(999 - 8, 'v') + "\n";
    }
    dir.write("proj/names.ixc", text);
    // 17,000 times 999 is 16,983,000 bytes, above 16,777,216, while the entry count is far below
    // 100,000, so it is the size that is refused.
    EXPECT_EQ(failureOf(ask('L', {S("/proj"), S("names"), I(0)})), "Listing too large");
    // Seven characters a key come to 119,000 bytes for the same entries.
    PacketPtr keys = ask('L', {S("/proj"), S("names"), I(1)});
    ASSERT_TRUE(succeeded(keys)) << "the keys fit";
    EXPECT_EQ(keys->argCount, 17000u);
}

// A file request that replaces an index file is seen at the index's next
// use: the cached text is never stale.
TEST_F(IndexPackets, FileRequestsThatChangeAnIndexMarkItForReading) {
    // Brings the index into use first, so that there is cached text that could go stale.
    EXPECT_EQ(create("cached"), "1000000");
    EXPECT_EQ(create("other", "/proj/b"), "failed: write failed") << "no folder /proj/b";
    ASSERT_TRUE(succeeded(ask('C', {S("/"), S("spare"), S("copied")})));
    // ask sends class I, so this file request is built by hand; its reply is awaited before the
    // index is listed again.
    PacketPtr copied = [&] {
        client->sendRequest('F', 'K', 2, [](dbp_packet* p) {
            dbp_addStringArg(p, "/spare.ixc");
            dbp_addStringArg(p, "/proj/names.ixc");
        });
        return harness->receive(*client);
    }();
    ASSERT_TRUE(succeeded(copied)) << failureOf(copied);
    EXPECT_EQ(list(0), std::vector<std::string>{"copied"});
    client->sendRequest('F', 'D', 2, [](dbp_packet* p) {
        dbp_addStringArg(p, "/proj/names.ixc");
        dbp_addIntegerArg(p, 0);
    });
    ASSERT_TRUE(succeeded(harness->receive(*client)));
    // With its file deleted the index counts as missing, which gives an empty listing and no
    // failure.
    EXPECT_TRUE(list(0).empty());
}

TEST_F(IndexPackets, ListingRaisesItsCountPerString) {
    for (int i = 0; i < 30; ++i) create("value " + std::to_string(i));
    PacketPtr reply = ask('L', {S("/proj"), S("names"), I(0)});
    ASSERT_TRUE(succeeded(reply));
    EXPECT_EQ(reply->argCount, 30u);
    // The order is that of creation: sorted as text, "value 9" would be last.
    EXPECT_EQ(stringOf(reply, 29), "value 29");
}

}  // namespace
