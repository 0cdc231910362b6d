// Listings by pattern, entry and directory names, and the marker-file
// counter, on a real temporary directory.
#include "general/DirectoryListing.h"
#include "general/MarkerCounter.h"

#include "general/InternedStrings.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

using testsupport::TempDir;

namespace {

class DirectoryListing : public ::testing::Test {
protected:
    void TearDown() override {
        // Counted before the table is deleted: any result a test did not release still shows as an
        // entry here.
        EXPECT_EQ(StrTab_Entries(), 0) << "an interned result was not released";
        StrTab_Delete();
    }
    TempDir dir;
};

// Takes over the interned result. The returned string is built before held is destroyed, so the
// text is copied while it is still valid. Null becomes "(null)", which keeps it apart from an
// empty result.
std::string taken(char* result) {
    InternedString held(result);
    return result ? result : "(null)";
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

TEST_F(DirectoryListing, PatternsAppendMatchingNames) {
    for (const char* name : {"a.txt", "b.txt", "c.log", ".hidden.txt"}) dir.write(name, "");
    // An entry already in the list must survive, since matches are appended.
    std::list<std::string> names{"kept"};
    // The literal holds two backslashes; the call rewrites the caller's pattern, turning them into
    // one slash.
    std::string pattern = dir.path() + "\\\\*.txt";
    EXPECT_EQ(sys_unix_file_count(pattern, names), 3);
    EXPECT_EQ(pattern, dir.path() + "/*.txt");
    // Directory order is not fixed, so the names are sorted before comparing.
    names.sort();
    EXPECT_EQ(names, (std::list<std::string>{".hidden.txt", "a.txt", "b.txt", "kept"}));

    std::string exact = dir.path() + "/c.log";
    std::list<std::string> one;
    EXPECT_EQ(sys_unix_file_count(exact, one), 1);
    std::string missing = dir.path() + "/none/*";
    EXPECT_EQ(sys_unix_file_count(missing, one), 0);
}

TEST_F(DirectoryListing, WholeListingsIncludeDotEntries) {
    dir.write("f", "");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    // Unlike the pattern search, this call replaces the old contents, so "stale" must vanish.
    std::vector<std::string> names{"stale"};
    getDirectoryList(dir.path(), names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f", "sub"}));
    // A path that is no directory leaves the vector empty rather than keeping the previous
    // listing.
    getDirectoryList(dir.file("f"), names);
    EXPECT_TRUE(names.empty());
}

TEST_F(DirectoryListing, NamesFromAnyText) {
    struct Case {
        const char* given;
        const char* good;
    };
    // In the first row the space becomes an underscore, while the slash, the tab and the control
    // byte are dropped. Bytes outside ASCII go too.
    for (const Case& c : {Case{"my file/v1\t\x01.txt", "my_filev1.txt"}, Case{"", ""}, Case{nullptr, ""},
                          Case{"///", ""}, Case{"caf\xc3\xa9", "caf"}}) {
        EXPECT_EQ(taken(sys_unix_good_file_name(c.given)), c.good) << (c.given ? c.given : "(null)");
    }
    // 4095 characters and the terminator make 4096 bytes; one character more gives null, not a
    // shortened name.
    std::string justFits(4095, 'n');
    EXPECT_EQ(taken(sys_unix_good_file_name(justFits.c_str())), justFits);
    std::string tooLong(4096, 'n');
    EXPECT_EQ(sys_unix_good_file_name(tooLong.c_str()), nullptr);
}

TEST_F(DirectoryListing, ResolvedPathsAndTheWorkingDirectory) {
    dir.write("real", "");
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(dir.file("real").c_str(), link.c_str()), 0);
    // The temporary directory may itself be reached through a link, so the expected base is
    // resolved first.
    char* resolvedBase = realpath(dir.path().c_str(), nullptr);
    std::string base = resolvedBase;
    free(resolvedBase);
    EXPECT_EQ(taken(sys_unix_realpath(link.c_str())), base + "/real");
    // A path that cannot be resolved comes back as given.
    EXPECT_EQ(taken(sys_unix_realpath("no/such/place")), "no/such/place");
    EXPECT_EQ(sys_unix_realpath(nullptr), nullptr);

    char* here = getcwd(nullptr, 0);
    EXPECT_EQ(taken(sys_unix_get_wd()), here);
    free(here);
}

TEST_F(DirectoryListing, MarkerFileCountsUp) {
    std::string prefix = dir.path() + "/x";
    dir.write("xy7.0", "");  // another base: its text after "x" is no number
    dir.write("other5.0", "");
    // With no marker present the index is 1, and the marker left behind carries the next number,
    // 2.
    EXPECT_EQ(sys_unix_get_newIndex(prefix.c_str()), 1);
    EXPECT_TRUE(exists(prefix + "2.0"));
    // Returns the marker's number and moves the marker on, so x2.0 gives way to x3.0.
    EXPECT_EQ(sys_unix_get_newIndex(prefix.c_str()), 2);
    EXPECT_FALSE(exists(prefix + "2.0"));
    EXPECT_TRUE(exists(prefix + "3.0"));
    // A trailing slash is ignored: the same counter goes on from 3.
    EXPECT_EQ(sys_unix_get_newIndex((prefix + "/").c_str()), 3);
    EXPECT_TRUE(exists(prefix + "4.0"));

    // A marker of 0 starts the count again.
    std::string zero = dir.path() + "/z";
    dir.write("z0.0", "");
    EXPECT_EQ(sys_unix_get_newIndex(zero.c_str()), 1);
    EXPECT_TRUE(exists(zero + "2.0"));

    // Zero means failure, as real indexes start at 1.
    EXPECT_EQ(sys_unix_get_newIndex((dir.path() + "/none/x").c_str()), 0);
    EXPECT_EQ(sys_unix_get_newIndex(nullptr), 0);
}
