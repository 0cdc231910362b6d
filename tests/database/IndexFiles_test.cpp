// Index files byte for byte: keys, header, scans, renames and deletes, the
// cache and its re-reads, refused values, and the rewrite's steps failing
// or cut short by a kill.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "database/DataDirectory.h"
#include "database/IndexFiles.h"
#include "database/ProtectedPaths.h"
#include "general/InternedStrings.h"
#include "general/SkipList.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace TolvadProtocol;
using testsupport::TempDir;

// A missing file gives a marker text, so that it can be told from an empty one.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(missing)";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The text of a header line with those numbers.
std::string header(unsigned next, unsigned check, unsigned time) {
    // The line has 7 + 1 + 8 + 1 + 8 + 1 = 26 characters, and 32 leaves room for the terminator.
    // The widths are minimums, padded with blanks on the left.
    char line[32];
    std::snprintf(line, sizeof line, "%7x %8x %8x\n", next, check, time);
    return line;
}

class IndexFiles : public ::testing::Test {
protected:
    // The data directory is a global, so the previous pointer is kept for TearDown. The cache is
    // emptied as well, so that no index from an earlier test is served.
    void SetUp() override {
        saved = db_data_dir;
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
        resetIndexCache();
    }
    // The fault hook, the protected paths and the cache are shared by the whole process and must
    // not outlive the test. The string made in SetUp is released before the saved pointer goes
    // back.
    void TearDown() override {
        resetIndexCache();
        setIndexWriteFault(nullptr);
        resetProtectedPaths();
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = saved;
    }

    const char* d() const { return dir.path().c_str(); }
    // The suffix picks the copy: c is the current index, b the backup and n the new text before it
    // is renamed into place.
    std::string file(const char* suffix = "c") const { return dir.path() + "/names.ix" + suffix; }

    // Creates the value; its key, "" when it was present, "failed: ..." on a failure.
    std::string create(const std::string& value) {
        char* key = nullptr;
        if (const char* failure = db_index_create(d(), "names", value.c_str(), &key)) return std::string("failed: ") + failure;
        InternedString held(key);
        return key != nullptr ? key : "";
    }
    std::vector<std::string> list(dbi_list what = dbi_values) {
        // The caller owns both the list and its texts: each value is copied and then released, and
        // the list goes last because the walk still follows its links. The first node is only the
        // head, so the walk starts at its forward link.
        SKIP_Item_* into = Skip_CreateM(nullptr, 16);
        std::vector<std::string> texts;
        const char* failure = db_index_list(d(), "names", nullptr, into, what);
        if (failure != nullptr) texts.push_back(std::string("failed: ") + failure);
        for (SKIP_Item_* node = into->forward[0]; node != nullptr; node = node->forward[0]) {
            texts.push_back(static_cast<char*>(node->value));
            Str_Delete_Ex(nullptr, static_cast<char*>(node->value));
        }
        Skip_Delete(into);
        return texts;
    }
    // The entry lines after the header.
    std::string entries() const { return slurp(file()).substr(26); }

    TempDir dir;
    char* saved = nullptr;
};

TEST_F(IndexFiles, FirstEntryWritesTheHeaderAndKeyOneMillionHex) {
    EXPECT_EQ(create("alpha"), "1000000");
    const std::string text = slurp(file());
    // The entry line takes 7 key digits, a blank, 5 letters and a line feed, 14 bytes in all. This
    // is an ASSERT because the checks below index into the text.
    ASSERT_EQ(text.size(), 26u + 14u);
    // The header holds the next key to hand out, one past the key just given.
    EXPECT_EQ(text.substr(0, 8), "1000001 ");
    EXPECT_EQ(text[16], ' ');
    EXPECT_EQ(text[25], '\n');
    EXPECT_EQ(text.substr(26), "1000000 alpha\n");
    // The new copy was renamed to the current name, so nothing may remain under the n suffix.
    EXPECT_FALSE(exists(file("n")));
    EXPECT_FALSE(exists(file("b"))) << "no backup of an index that did not exist";

    EXPECT_EQ(create("beta"), "1000001");
    EXPECT_EQ(entries(), "1000000 alpha\n1000001 beta\n");
    EXPECT_EQ(slurp(file("b")).substr(26), "1000000 alpha\n") << "the previous text is the backup";
    EXPECT_EQ(slurp(file()).substr(0, 8), "1000002 ");
}

bool anyWrite = false;
// The hook is a plain function without captures and reports through a file-level flag. Returning
// false lets the step go ahead.
bool noteWrite(IndexWriteStep) {
    anyWrite = true;
    return false;
}

TEST_F(IndexFiles, DuplicateValueWritesNothingAndGivesNoKey) {
    create("alpha");
    const std::string before = slurp(file());
    // The first create has written already, so the flag is cleared and the hook set only now; it
    // then sees just the duplicate's call.
    anyWrite = false;
    setIndexWriteFault(noteWrite);
    EXPECT_EQ(create("alpha"), "");
    EXPECT_FALSE(anyWrite);
    EXPECT_EQ(slurp(file()), before);
    EXPECT_EQ(list(), std::vector<std::string>{"alpha"});
}

TEST_F(IndexFiles, RenameMovesToTheEndWithItsKeyAndDeleteKeepsTheOrder) {
    for (const char* value : {"a", "b", "c", "d", "e"}) create(value);
    // The renamed entry leaves its place and is appended with its old key 1000001, so data stored
    // under that key still belongs to it. Renaming an absent value is no failure and changes
    // nothing.
    EXPECT_EQ(db_index_rename_entry(d(), "names", "b", "bee"), nullptr);
    EXPECT_EQ(entries(), "1000000 a\n1000002 c\n1000003 d\n1000004 e\n1000001 bee\n");
    EXPECT_EQ(db_index_rename_entry(d(), "names", "absent", "x"), nullptr);

    EXPECT_EQ(db_index_delete(d(), "names", std::set<std::string>{"a", "d", "zzz"}, nullptr), nullptr);
    EXPECT_EQ(entries(), "1000002 c\n1000004 e\n1000001 bee\n");
    // Keys are listed in file order, not in numeric order, hence 1000001 comes last.
    EXPECT_EQ(list(dbi_keys), (std::vector<std::string>{"1000002", "1000004", "1000001"}));
    EXPECT_EQ(db_index_delete(d(), "names", "c"), nullptr);
    EXPECT_EQ(entries(), "1000004 e\n1000001 bee\n");
}

TEST_F(IndexFiles, GetByKeyOrValue) {
    create("a");
    create("b");
    struct Case {
        const char* value;
        const char* key;
        const char* failure;
        const char* result;
    } cases[] = {
        {"b", nullptr, nullptr, "1000001"},
        {nullptr, "1000000", nullptr, "a"},
        {"b", "1000001", "index entry not found", nullptr},
        {nullptr, nullptr, "internal database usage error", nullptr},
        {"zz", nullptr, "index entry not found", nullptr},
    };
    // Exactly one of value and key has to be given. Passing both finds nothing, even for the
    // matching pair b and 1000001, and passing neither is a usage error.
    for (const Case& c : cases) {
        // The pointer starts as a non-null dummy, so the null expected after a failure must have
        // been stored by the call. It also has to be replaced before held takes it.
        char* out = reinterpret_cast<char*>(1);
        const char* failure = db_index_get(d(), "names", c.value, c.key, &out);
        InternedString held(out);
        EXPECT_STREQ(failure, c.failure);
        EXPECT_STREQ(out, c.result);
    }
}

TEST_F(IndexFiles, ValuesOf999AreKeptAndLongerOrControlBytesRefused) {
    const std::string longest(999, 'v');
    EXPECT_EQ(create(longest), "1000000");
    EXPECT_EQ(list(), std::vector<std::string>{longest});
    // The length limit is checked one byte past 999. A line feed inside a value would split its
    // entry into two lines. Create and rename refuse the same values, and the list afterwards
    // shows that no refusal changed the index.
    for (const std::string& bad : {std::string(1000, 'v'), std::string("a\nb"), std::string("tab\there"),
                                   std::string("del\x7f")}) {
        EXPECT_EQ(create(bad), "failed: internal database usage error");
        EXPECT_EQ(db_index_rename_entry(d(), "names", longest.c_str(), bad.c_str()),
                  std::string("internal database usage error"));
    }
    EXPECT_EQ(list(), std::vector<std::string>{longest});

    // A hand-made line of a 1000-byte value is passed over by every scan.
    std::ofstream(file(), std::ios::app) << "1000001 " << std::string(1000, 'w') << "\n1000002 last\n";
    // The line was added behind the cache's back, so the index has to be marked dirty before the
    // scan can see it.
    db_index_set_dirty(dir.path().c_str());
    EXPECT_EQ(list(), (std::vector<std::string>{longest, "last"}));
}

TEST_F(IndexFiles, KeysEndAtFffffff) {
    // fffffff is the last key of seven hex digits. Handing it out moves the next key to 10000000,
    // which has eight, so the second create is refused while the first value stays.
    std::ofstream(file(), std::ios::binary) << header(0xfffffff, 0, 0);
    EXPECT_EQ(create("last"), "fffffff");
    EXPECT_EQ(create("past"), "failed: internal database usage error");
    EXPECT_EQ(list(), std::vector<std::string>{"last"});
}

TEST_F(IndexFiles, DirtyIndexIsReadAgainAndEmptyFileIsMissing) {
    create("a");
    std::ofstream(file(), std::ios::app) << "1000005 by hand\n";
    EXPECT_EQ(list(), std::vector<std::string>{"a"}) << "the cached text is the authority";
    // The argument is compared as a text prefix, not as a whole path: "/na" is enough to mark
    // names.ix as dirty.
    db_index_set_dirty((dir.path() + "/na").c_str());
    EXPECT_EQ(list(), (std::vector<std::string>{"a", "by hand"}));

    // A file of zero bytes has no header, yet it is not an error: the index lists as empty, and
    // the next create begins again at key 1000000.
    std::ofstream(file(), std::ios::trunc).close();
    db_index_set_dirty(dir.path().c_str());
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(create("fresh"), "1000000");
}

TEST_F(IndexFiles, MissingIndexListsNothingAndKeepsNoEntry) {
    EXPECT_TRUE(list().empty());
    char* out = nullptr;
    EXPECT_STREQ(db_index_get(d(), "names", "a", nullptr, &out), "index entry not found");
    EXPECT_EQ(db_index_rename_entry(d(), "names", "a", "b"), nullptr);
    // Looking for an index that is not there must not leave an entry behind in the cache, nor may
    // the rename create the file.
    EXPECT_EQ(indexCacheEntries(), 0u);
    EXPECT_FALSE(exists(file()));
}

TEST_F(IndexFiles, HandEditedHeaderIsNeitherUsedNorWritten) {
    const std::string edited = "names of things\n1000000 a\n";
    std::ofstream(file(), std::ios::binary) << edited;
    // A first line that is not a proper header stops create, list and delete alike. The file has
    // to stay byte for byte, so that the text edited by hand is not lost to a rewrite.
    EXPECT_EQ(create("b"), "failed: internal database usage error");
    EXPECT_EQ(list(), std::vector<std::string>{"failed: internal database usage error"});
    EXPECT_STREQ(db_index_delete(d(), "names", "a"), "internal database usage error");
    EXPECT_EQ(slurp(file()), edited);
}

TEST_F(IndexFiles, DeleteWithPrefixRemovesDataFilesAndRefusesProtectedOnes) {
    create("a");
    create("b");
    dir.write("d1000000.dtc", "data");
    dir.write("d1000000.dtb", "backup");
    dir.write("d1000001.dtc", "other");
    // File names are built from the prefix and the entry's key, so deleting a, which has key
    // 1000000, removes the current and backup copies of d1000000 and leaves d1000001 alone.
    EXPECT_EQ(db_index_delete(d(), "names", std::set<std::string>{"a"}, "d"), nullptr);
    EXPECT_FALSE(exists(dir.file("d1000000.dtc")));
    EXPECT_FALSE(exists(dir.file("d1000000.dtb")));
    EXPECT_TRUE(exists(dir.file("d1000001.dtc")));

    protectFile("/d1000001.dtc", true);
    // The protected path is checked before the index is rewritten: b is still listed after the
    // refusal.
    EXPECT_STREQ(db_index_delete(d(), "names", std::set<std::string>{"b"}, "d"),
                 "Access to a file of the server itself is not allowed");
    EXPECT_EQ(entries(), "1000001 b\n") << "a refusal changes nothing";
}

TEST_F(IndexFiles, HeaderFlagClearsTheBitTheLowNibbleNames) {
    // The low four bits n select bit 16 + n. Here f gives bit 31; in the next case 0 gives bit 16,
    // turning ffff into fffe; in the last, 3 gives bit 19, which is already clear, so the value
    // stays the same.
    EXPECT_EQ(setHeaderFlag(0xffffffffu), 0xffffffffu & ~(1u << 31));
    EXPECT_EQ(setHeaderFlag(0xffff0000u), 0xfffe0000u);
    EXPECT_EQ(setHeaderFlag(0x00000003u), 0x00000003u);
}

IndexWriteStep failingStep;
int failuresLeft = 0;
// Only the chosen step fails, and only once, so the retry can succeed with the hook still in
// place.
bool failOnce(IndexWriteStep step) {
    if (step != failingStep || failuresLeft == 0) return false;
    --failuresLeft;
    return true;
}

TEST_F(IndexFiles, FailedStepIsWriteFailedAndTheRetriedCreateGetsAKey) {
    create("a");
    // The failed create uses up no key, because the header on disk is unchanged. The retry takes
    // 1000001, and deleting b does not give it back, so the next round gets 1000002.
    unsigned next = 0x1000001;  // keys are never handed out twice
    // FlushDirectory is left out because it comes after the rename: by then the new text is
    // already current, and the check for the old entries would not hold.
    for (IndexWriteStep step : {IndexWriteStep::WriteNew, IndexWriteStep::FlushNew, IndexWriteStep::RemoveBackup,
                                IndexWriteStep::LinkBackup, IndexWriteStep::RenameNew}) {
        failingStep = step;
        failuresLeft = 1;
        setIndexWriteFault(failOnce);
        EXPECT_EQ(create("b"), "failed: write failed") << static_cast<int>(step);
        EXPECT_EQ(entries(), "1000000 a\n") << "the current copy keeps the old text";
        char key[8];
        std::snprintf(key, sizeof key, "%7x", next++);
        EXPECT_EQ(create("b"), key) << "the next use reads the disk";
        EXPECT_EQ(db_index_delete(d(), "names", "b"), nullptr);
    }
}

// A kill between any two steps of a write leaves the old index or the new
// one, whole, as the current copy.
TEST_F(IndexFiles, KillBetweenAnyTwoStepsLeavesAWholeIndex) {
    create("a");
    const std::string before = slurp(file());
    // The loop and the comparison below rely on the enum's values following the order in which the
    // steps are carried out.
    for (int step = 0; step <= static_cast<int>(IndexWriteStep::FlushDirectory); ++step) {
        // The hook's lambda has no captures, so the step to stop at is held in a static, set
        // before the child starts.
        static int killAt;
        killAt = step;
        testsupport::ChildResult result = testsupport::runInChild([&] {
            setIndexWriteFault([](IndexWriteStep at) {
                // _exit ends the child at once without running destructors or exit handlers, as a
                // kill would. Status 7 then proves that the step was reached and not passed over.
                if (static_cast<int>(at) == killAt) ::_exit(7);
                return false;
            });
            char* key = nullptr;
            db_index_create(d(), "names", "b", &key);
        });
        ASSERT_TRUE(result.exited && result.status == 7) << step;
        // Before the rename the old text is current; after it, the new one.
        const std::string after = slurp(file());
        // The hook runs before its step, so stopping at RenameNew itself still leaves the old text
        // in place.
        if (step <= static_cast<int>(IndexWriteStep::RenameNew)) {
            EXPECT_EQ(after, before) << step;
        } else {
            EXPECT_EQ(after.substr(26), "1000000 a\n1000001 b\n") << step;
        }
        // The 26th byte must be the line feed that ends the header; a shorter file gives 0 and
        // fails.
        EXPECT_EQ(after.size() >= 26 ? after[25] : 0, '\n') << step;
        // The next round needs the same start: the old text is put back, a leftover new copy is
        // removed, and the parent's cached index is marked dirty so that it is read again.
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << before;
        ::unlink(file("n").c_str());
        db_index_set_dirty(d());
    }
}

TEST_F(IndexFiles, CacheDropsTheLeastRecentlyUsedPastItsLimit) {
    // Two indexes of 33 MiB each cannot both stay cached.
    const std::string big = header(0x1000000, 0, 0) + std::string(33u << 20, 'x') + "\n";
    std::ofstream(dir.file("one.ixc"), std::ios::binary) << big;
    std::ofstream(dir.file("two.ixc"), std::ios::binary) << big;
    char* out = nullptr;
    // The lookups serve only to load the two files; the value is in neither. Together they hold 66
    // MiB, so loading the second has to push out the first.
    db_index_get(d(), "one", "v", nullptr, &out);
    db_index_get(d(), "two", "v", nullptr, &out);
    EXPECT_EQ(indexCacheEntries(), 1u);
    EXPECT_LE(indexCacheBytes(), IndexCacheLimit);
}

}  // namespace
