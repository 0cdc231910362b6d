// The directory requests of class "F" over the real loop on a data
// directory of its own: folders made, listed, versioned, deleted and copied
// in child processes, module ids in split replies, and the conversion of the
// configuration tree's names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "database/DirectoryJobs.h"
#include "database/IndexFiles.h"
#include "database/ProtectedPaths.h"
#include "database/ServerOptions.h"
#include "general/ModuleFiles.h"
#include "server/ChildProcesses.h"
#include "server/FileLayerHooks.h"
#include "server/NameConversion.h"
#include "server/SettingsFile.h"
#include "tests/server/LoopOverDataDirectory.h"
#include "tests/server/PacketArguments.h"

namespace {

using namespace looptest;
using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone. An error of any kind reads as absent.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Holds one connected client over the data directory and harness of the base class. The hooks,
// caches, protected paths and child starter are global to the process, so they are reset around
// each test to keep one test's state out of the next.
class DirectoryPackets : public LoopOverDataDirectory {
protected:
    DirectoryPackets() {
        registerFileLayerHooks();
        resetIndexCache();
        resetNameConversion();
        // An EXPECT, because a fatal assertion returns from its function and cannot be used in a
        // constructor.
        EXPECT_EQ(db_saveSettings(), nullptr);
        ::mkdir(dir.file("proj").c_str(), 0700);
        client = harness->connect();
        harness->giveId(*client, 10);
    }
    ~DirectoryPackets() override {
        // Reset by hand because members of this class are destroyed only after this body has run,
        // which would leave the client outliving the harness it is connected to. The global state
        // is cleared once the loop is gone.
        client.reset();
        harness.reset();
        resetChildProcessesForTests();
        setChildStarter(nullptr);
        resetIndexCache();
        resetNameConversion();
        resetProtectedPaths();
    }

    void send(char packetClass, char type, const std::vector<Arg>& args) {
        // The argument count goes in ahead of the arguments themselves, so it has to equal what
        // addArgs appends. The callback holds args by reference and must have run before send
        // returns.
        client->sendRequest(packetClass, type, static_cast<unsigned>(args.size()),
                            [&](dbp_packet* packet) { addArgs(packet, args); });
    }
    // Pairs one request with one reply. A request answered by several packets has to use send and
    // then receive in a loop, or the packets left over would be taken for the answer to the next
    // request.
    PacketPtr ask(char type, const std::vector<Arg>& args, char packetClass = 'F') {
        send(packetClass, type, args);
        return harness->receive(*client, 20000);
    }
    // A refusal comes back as the single entry "failed: ..." and so differs from an empty list,
    // which stands for a folder that is missing or not listed. The names are sorted because a
    // directory is read in no fixed order.
    std::vector<std::string> listing(const std::vector<Arg>& args) {
        PacketPtr reply = ask('H', args);
        if (!succeeded(reply)) return {"failed: " + failureOf(reply)};
        std::vector<std::string> names = stringsOf(reply);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string option(const std::string& name) {
        std::string value;
        getOptionValue(name, value);
        return value;
    }

    std::unique_ptr<LoopClient> client;
};

TEST_F(DirectoryPackets, ListingsWithAndWithoutAMinimumSize) {
    // 99 and 100 bytes lie on the two sides of the minimum of 100 used below: "small" drops out
    // and "big" stays, so the bound is inclusive.
    dir.write("proj/list/small", std::string(99, 's'));
    dir.write("proj/list/big", std::string(100, 'b'));
    dir.write("proj/list/sub/inside", "x");
    // At 500 bytes this file would pass the minimum of 100 if "link" were followed. The link's own
    // size is the length of its target path, so the path of the test directory has to stay well
    // under 100 characters.
    dir.write("outside/secret", std::string(500, 'o'));
    ASSERT_EQ(::symlink(dir.file("outside/secret").c_str(), dir.file("proj/list/link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("proj/list/folderlink").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("proj/outlink").c_str()), 0);
    ::mkdir(dir.file("proj/empty").c_str(), 0700);

    const std::vector<std::string> everything = {".", "..", "big", "folderlink", "link", "small", "sub"};
    EXPECT_EQ(listing({S("/proj/list")}), everything);
    EXPECT_EQ(listing({S("/proj/list"), S("")}), everything);
    EXPECT_EQ(listing({S("/proj/list"), S("abc")}), everything) << "a minimum that is no number is 0";
    // Links count with their own size and are never taken for folders.
    EXPECT_EQ(listing({S("/proj/list"), S("100")}), (std::vector<std::string>{".", "..", "big", "sub"}));
    // A missing folder is a success with no names at all, while an existing empty one still gives
    // "." and "..".
    EXPECT_EQ(listing({S("/proj/missing")}), std::vector<std::string>{});
    EXPECT_EQ(listing({S("/proj/empty")}), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(listing({S("/proj/outlink")}), std::vector<std::string>{}) << "a link is not listed as a folder";
    // The trailing slash needs its own case: with it the system resolves the link even in calls
    // that otherwise do not follow one.
    EXPECT_EQ(listing({S("/proj/outlink/")}), std::vector<std::string>{});
    // Climbing out from inside, no leading slash, climbing out at the start, and a control
    // character.
    for (const char* hostile : {"/proj/../..", "proj", "/../outside", "/proj/\x01"}) {
        EXPECT_EQ(listing({S(hostile)}), std::vector<std::string>{"failed: Invalid path"}) << hostile;
    }
    // An argument of the wrong kind closes the connection, unlike an invalid path, so this check
    // has to come last.
    EXPECT_EQ(failureOf(ask('H', {I(1)})), "protocol argument error");
    EXPECT_TRUE(harness->waitClosed(*client));
}

TEST_F(DirectoryPackets, AListingPastTheBoundIsRefusedAndTheConnectionGoesOn) {
    const std::string folder = dir.file("proj/many");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Files are created relative to this descriptor, which saves resolving the whole path 100001
    // times.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 100001; ++i) {
        const int file = ::openat(fd, std::to_string(i).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
    }
    ::close(fd);
    EXPECT_EQ(failureOf(ask('H', {S("/proj/many")})), "Listing too large");
    EXPECT_EQ(listing({S("/proj")}), (std::vector<std::string>{".", "..", "many"}));
}

TEST_F(DirectoryPackets, FoldersAreMadeDeletedAndCopiedInChildren) {
    EXPECT_TRUE(succeeded(ask('M', {S("/proj/made")})));
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("proj/made").c_str(), &info), 0);
    // The mask 07777 also covers the set-id and sticky bits, so none of these may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(failureOf(ask('M', {S("/proj/../made")})), "Invalid path");

    dir.write("proj/tree/a.txt", "a");
    dir.write("proj/tree/sub/b.txt", "b");
    dir.write("outside.txt", "outside");
    // The target lies outside the copied tree. As exists does not follow links, the check below
    // catches both a copied link and a copy of the target's contents.
    ASSERT_EQ(::symlink(dir.file("outside.txt").c_str(), dir.file("proj/tree/link").c_str()), 0);
    PacketPtr copied = ask('G', {S("/proj/tree"), S("/proj/copy")});
    EXPECT_TRUE(succeeded(copied)) << failureOf(copied);
    EXPECT_EQ(copied->replyType, 'G');
    ASSERT_EQ(::stat(dir.file("proj/copy").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(TempDir::read(dir.file("proj/copy/sub/b.txt")), "b");
    EXPECT_FALSE(exists(dir.file("proj/copy/link"))) << "regular files only";

    PacketPtr deleted = ask('X', {S("/proj/copy")});
    EXPECT_TRUE(succeeded(deleted)) << failureOf(deleted);
    EXPECT_FALSE(exists(dir.file("proj/copy")));
    // The connection has stopped waiting for the child and can take the next request.
    EXPECT_EQ(harness->connectionOf(*client)->pendingKind, PendingNone);
}

TEST_F(DirectoryPackets, TreeRequestsRefusedBeforeAnyChildStarts) {
    // Protecting one file also guards the folders above it: deleting or copying /proj/held is
    // refused although the request never names password.dtc.
    protectFile("/proj/held/password.dtc", false);
    dir.write("proj/held/password.dtc", "secret");
    // Copying "/" to "/proj/all" puts the target inside its source. It is answered with "Invalid
    // path" although "/" also holds a protected file, so the order of the two checks matters here.
    struct Case {
        char type;
        std::vector<Arg> args;
        const char* failure;
    } cases[] = {
        // The data directory holds the password record.
        {'X', {S("/")}, "Access to a file of the server itself is not allowed"},
        {'X', {S("")}, "Invalid path"},
        {'G', {S("/"), S("/proj/all")}, "Invalid path"},
        {'G', {S("/proj"), S("/")}, "Access to a file of the server itself is not allowed"},
        {'G', {S("/proj/held"), S("/proj/stolen")}, "Access to a file of the server itself is not allowed"},
        {'X', {S("/proj/held")}, "Access to a file of the server itself is not allowed"},
        {'X', {S("/proj/../..")}, "Invalid path"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(ask(c.type, c.args)), c.failure) << c.type << " " << c.args.front().bytes;
        EXPECT_EQ(childCount(), 0);
    }
    EXPECT_FALSE(exists(dir.file("proj/stolen")));
    EXPECT_TRUE(exists(dir.file("proj/held/password.dtc")));
}

// A delete whose child runs out of descriptors deep in the tree.
void deleteWithFewDescriptors(void* block) {
    // Runs only in the forked child: the limit applies to the whole process, and a lowered hard
    // limit cannot be raised again without privilege.
    int highest = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (struct dirent* entry = ::readdir(fds)) highest = std::max(highest, std::atoi(entry->d_name));
        ::closedir(fds);
    }
    // The limit is one above the highest descriptor number allowed: if the highest one open is 9,
    // the limit is 10 and 0 to 9 stay usable.
    const struct rlimit few = {static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    ::setrlimit(RLIMIT_NOFILE, &few);
    // Every free descriptor below the limit taken but two.
    std::vector<int> taken;
    // Opens until the limit refuses, which also fills gaps between the inherited descriptors.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
    // Two are given back so that the delete can start and then fail on its way down, not at its
    // first open.
    for (int i = 0; i < 2 && !taken.empty(); ++i) {
        ::close(taken.back());
        taken.pop_back();
    }
    db_ffdeletedir(block);
}
// Ignores which job is asked for, so while it is installed only delete requests may be sent.
const char* limitedStarter(Process* process, ChildJob, void* block) {
    return serverFork(process, nullptr, nullptr, deleteWithFewDescriptors, block);
}

TEST_F(DirectoryPackets, ADeleteThatFailsMidwayAnswersAfterTheChildWithItsText) {
    // Seven nested folders from "deep" to "f", more than two free descriptors can hold open on the
    // way down.
    dir.write("proj/deep/a/b/c/d/e/f/file", "x");
    setChildStarter(limitedStarter);
    PacketPtr reply = ask('X', {S("/proj/deep")});
    EXPECT_EQ(failureOf(reply), "Too many open files");
    EXPECT_TRUE(exists(dir.file("proj/deep/a")));
    EXPECT_EQ(harness->connectionOf(*client)->pendingKind, PendingNone);
    // Puts the normal starter back, so the second delete runs without the limit and removes what
    // the first one left.
    registerFileLayerHooks();
    EXPECT_TRUE(succeeded(ask('X', {S("/proj/deep")}))) << "the connection goes on";
}

// Each step goes through the same server process, so whatever it remembers of the index from
// before the delete must not answer for the remade folder.
TEST_F(DirectoryPackets, AnIndexInADeletedAndRemadeFolderListsNothing) {
    ASSERT_TRUE(succeeded(ask('M', {S("/proj/ix")})));
    ASSERT_TRUE(succeeded(ask('C', {S("/proj/ix"), S("names"), S("value")}, 'I')));
    ASSERT_TRUE(succeeded(ask('X', {S("/proj/ix")})));
    ASSERT_TRUE(succeeded(ask('M', {S("/proj/ix")})));
    PacketPtr listed = ask('L', {S("/proj/ix"), S("names"), I(0)}, 'I');
    ASSERT_TRUE(succeeded(listed));
    EXPECT_EQ(listed->argCount, 0u);
}

TEST_F(DirectoryPackets, ModuleIds) {
    dir.write("proj/mods/m1.mod", "");
    dir.write("proj/mods/m2a.mod", "");
    dir.write("proj/mods/other.mod", "");
    // Expected in the nested result but not in the flat one, as its path leads through subfolders.
    dir.write("proj/mods/" + getNodeDirectory("12345"), "");
    dir.write("outside/m666.mod", "");
    // Entering this link would add "666" to the nested ids.
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("proj/mods/50").c_str()), 0);

    PacketPtr flat = ask('Y', {S("/proj/mods/"), I(0)});
    ASSERT_TRUE(succeeded(flat));
    // The first argument is 1 in the last reply and 0 in those before it; the ids follow from
    // argument 1 on.
    EXPECT_EQ(intOf(flat, 0), 1);
    EXPECT_THAT(stringsOf(flat, 1), UnorderedElementsAre("1", "2a"));

    PacketPtr nested = ask('Y', {S("/proj/mods/"), I(1)});
    ASSERT_TRUE(succeeded(nested));
    EXPECT_THAT(stringsOf(nested, 1), UnorderedElementsAre("1", "2a", "12345")) << "no link is entered";

    PacketPtr empty = ask('Y', {S("/proj/none/"), I(1)});
    ASSERT_TRUE(succeeded(empty));
    // A missing folder is no failure: the reply holds the flag alone.
    EXPECT_EQ(empty->argCount, 1u);
    EXPECT_EQ(intOf(empty, 0), 1);
}

TEST_F(DirectoryPackets, ManyModuleIdsAreSplitAndOnlyTheLastReplySaysSo) {
    ::mkdir(dir.file("proj/many").c_str(), 0700);
    // Ids of six characters make 6000 bytes of text before any overhead per argument, enough to
    // need more than one reply of at most 6144 bytes.
    for (int i = 0; i < 1000; ++i) dir.write("proj/many/m" + std::to_string(100000 + i) + ".mod", "");
    send('F', 'Y', {S("/proj/many/"), I(0)});
    std::vector<std::string> ids;
    std::vector<int> flags;
    while (flags.empty() || flags.back() == 0) {
        PacketPtr reply = harness->receive(*client);
        ASSERT_TRUE(succeeded(reply));
        flags.push_back(intOf(reply, 0));
        // Adds up the size of the reply's arguments again, the flag first and then each id, to
        // hold it against the limit.
        int bytes = dbp_integerArgSize(1);
        for (const std::string& id : stringsOf(reply, 1)) {
            ids.push_back(id);
            bytes += dbp_stringArgSize(static_cast<int>(id.size()));
        }
        EXPECT_LE(bytes, 6144);
    }
    EXPECT_GT(flags.size(), 1u);
    // The loop stops at the first 1, so a single 1 here is also the last flag.
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 1), 1);
    EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(DirectoryPackets, VersionOfAFolder) {
    PacketPtr reply = ask('V', {S("/proj")});
    ASSERT_TRUE(succeeded(reply));
    EXPECT_THAT(stringOf(reply, 0), ::testing::HasSubstr("<Sequence <00000001> >"));
    EXPECT_EQ(failureOf(ask('V', {S("/../x")})), "Invalid path");
}

// The conversion of the configuration tree's names.
class NameConversionPackets : public DirectoryPackets {
protected:
    // Collects progress packets and returns the first packet that is not one. A null reply, a
    // failure or an answer to an empty request is returned at once, since only a request with
    // names can be preceded by progress.
    PacketPtr convert(const std::vector<std::string>& names) {
        std::vector<Arg> args;
        for (const std::string& name : names) args.push_back(S(name));
        send('F', 'P', args);
        for (;;) {
            PacketPtr reply = harness->receive(*client);
            if (!reply || reply->packetType != 'S' || reply->replyType != 'P' || reply->timestamp != 0 ||
                reply->argCount != 1 || names.empty()) {
                return reply;
            }
            // A progress packet: one integer, no time stamp; the reply follows.
            if (dbp_getArg(reply.get(), 0)->kind != ArgInteger) return reply;
            progress.push_back(intOf(reply, 0));
        }
    }
    // Never cleared, so it gathers the counts of all convert calls in a test.
    std::vector<int> progress;
};

TEST_F(NameConversionPackets, AnEmptyTreeSetsTheCurrentFormatEachTime) {
    // Starts from a value other than the expected 9, so the request must have written it. A tree
    // with nothing to rename goes straight to 9, while a finished renaming sets 8.
    settings["dataFormatVersion"] = "7";
    for (int run = 0; run < 2; ++run) {
        PacketPtr reply = convert({});
        ASSERT_TRUE(succeeded(reply)) << failureOf(reply);
        EXPECT_EQ(reply->argCount, 0u);
        EXPECT_EQ(option("dataFormatVersion"), "9");
    }
    // No names are held for an empty tree, so one new name does not match their count.
    EXPECT_EQ(failureOf(convert({"x"})), "protocol argument error");
    EXPECT_TRUE(harness->waitClosed(*client));
}

TEST_F(NameConversionPackets, ListsOnceThenRenamesContentsBeforeTheirFolders) {
    dir.write("conf/a", "A");
    dir.write("conf/s/c", "C");
    PacketPtr listed = convert({});
    ASSERT_TRUE(succeeded(listed));
    EXPECT_EQ(intOf(listed, 0), 0);
    EXPECT_EQ(intOf(listed, 1), 3);
    // The order is the order of renaming, and new names are matched to it by position: "c" lies in
    // "s" and comes first, because its path would no longer exist once "s" had moved.
    EXPECT_THAT(stringsOf(listed, 2), ElementsAre("a", "c", "s"));

    PacketPtr renamed = convert({"a2", "c2", "s2"});
    ASSERT_TRUE(succeeded(renamed)) << failureOf(renamed);
    EXPECT_EQ(renamed->argCount, 0u);
    EXPECT_EQ(TempDir::read(dir.file("conf/a2")), "A");
    EXPECT_EQ(TempDir::read(dir.file("conf/s2/c2")), "C") << "c was renamed inside s before s";
    EXPECT_EQ(option("dataFormatVersion"), "8");
    // Progress, at most once a second, counts each name once.
    EXPECT_LE(progress.size(), 3u);
    for (int count : progress) EXPECT_LE(count, 3);

    // Three names are still held, so an empty request is now a list of the wrong length and not a
    // new listing.
    EXPECT_EQ(failureOf(convert({})), "protocol argument error") << "the names stay held";
    EXPECT_TRUE(harness->waitClosed(*client));
}

TEST_F(NameConversionPackets, ACycleEndsWithEveryNameRenamed) {
    dir.write("conf/a", "A");
    dir.write("conf/b", "B");
    ASSERT_TRUE(succeeded(convert({})));
    // "a" becomes "b" and "b" becomes "a". Renaming either one directly would overwrite the other,
    // so one has to be parked under a temporary name.
    PacketPtr renamed = convert({"b", "a"});
    ASSERT_TRUE(succeeded(renamed)) << failureOf(renamed);
    EXPECT_EQ(TempDir::read(dir.file("conf/a")), "B");
    EXPECT_EQ(TempDir::read(dir.file("conf/b")), "A");
    EXPECT_EQ(listing({S("/conf")}), (std::vector<std::string>{".", "..", "a", "b"})) << "no temporary is left";
}

TEST_F(NameConversionPackets, RefusedNewNamesRenameNothing) {
    dir.write("conf/a", "A");
    dir.write("conf/b", "B");
    dir.write("conf/s/c", "C");
    // Listed only once: the same held names serve each case below, so a refusal must keep both
    // them and the connection.
    ASSERT_TRUE(succeeded(convert({})));
    // The last two cases are collisions: two files given the same new name, and "a" renamed to "b"
    // while "b" keeps its name.
    struct Case {
        std::vector<std::string> names;  // for a, b, c, s
        const char* failure;
    } cases[] = {
        {{"a", "b", "../c", "s"}, "Invalid path"},
        {{"a", "x/y", "c", "s"}, "Invalid path"},
        {{"a", "b", "c", ".."}, "Invalid path"},
        {{"", "b", "c", "s"}, "Invalid path"},
        {{"a", "b", "c\n", "s"}, "Invalid path"},
        {{"x", "x", "c", "s"}, "File name conversion would overwrite /conf/x"},
        {{"b", "b", "c", "s"}, "File name conversion would overwrite /conf/b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(convert(c.names)), c.failure) << c.names[0] << " " << c.names[1] << " " << c.names[2];
    }
    EXPECT_EQ(listing({S("/conf")}), (std::vector<std::string>{".", "..", "a", "b", "s"}));
    EXPECT_EQ(listing({S("/conf/s")}), (std::vector<std::string>{".", "..", "c"}));
}

TEST_F(NameConversionPackets, ANewNameThatIsNoStringEndsTheConnection) {
    dir.write("conf/a", "A");
    ASSERT_TRUE(succeeded(convert({})));
    // One argument for one held name, so the count is right and only the kind is wrong. It is sent
    // directly because convert builds strings only.
    send('F', 'P', {I(5)});
    EXPECT_EQ(failureOf(harness->receive(*client)), "protocol argument error");
    EXPECT_TRUE(harness->waitClosed(*client));
    EXPECT_TRUE(exists(dir.file("conf/a")));
}

}  // namespace
