// Path normalisation and module file paths.
#include "general/ModuleFiles.h"
#include "general/PathNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct PathCase {
    const char* given;
    const char* normalised;
};

// Backslashes become slashes, runs of slashes shrink to one and a trailing slash goes, so a path
// made only of slashes ends up empty.
const PathCase pathCases[] = {
    {"a\\b//c/", "a/b/c"},       {"/", ""},       {"///", ""},         {"//a//b//", "/a/b"},
    {"\\\\host\\share\\", "/host/share"}, {"", ""}, {"plain", "plain"}, {"/data/x", "/data/x"},
};

}  // namespace

TEST(PathNames, SlasherOnStringsAndBuffersAlike) {
    for (const PathCase& c : pathCases) {
        std::string text = c.given;
        slasher(text);
        EXPECT_EQ(text, c.normalised) << c.given;

        // The + 1 copies the terminator too; the copy is needed because slasher edits its buffer
        // in place.
        std::vector<char> buffer(c.given, c.given + std::strlen(c.given) + 1);
        slasher(buffer.data());
        EXPECT_STREQ(buffer.data(), c.normalised) << c.given;

        std::string again = c.given;
        // backSlasher also yields forward slashes, and returns the very string it was given.
        EXPECT_EQ(&backSlasher(again), &again);
        EXPECT_EQ(again, c.normalised);
    }
    slasher(static_cast<char*>(nullptr));
}

TEST(PathNames, DirnameIsTheTextBeforeTheLastSlash) {
    EXPECT_EQ(dirname("a/b/c"), "a/b");
    EXPECT_EQ(dirname("/top"), "");
    // Without a slash the whole name comes back, not an empty text.
    EXPECT_EQ(dirname("name"), "name");
    EXPECT_STREQ(separator, "/");
}

TEST(ModuleFiles, NodeDirectoriesSpreadTheIdOverHexLevels) {
    // Hex digits are taken in pairs from the right, each pair giving a level with its low five
    // bits cleared: 45, 23, 1 become 40, 20, 00. The file name keeps the id as given.
    EXPECT_EQ(getNodeDirectory("12345"), "40/20/00/m12345.mod");
    EXPECT_EQ(getNodeDirectory("ff"), "e0/mff.mod");
    EXPECT_EQ(getNodeDirectory("100"), "00/00/m100.mod");
    EXPECT_EQ(getNodeDirectory("ABCDEF12"), "00/e0/c0/a0/mABCDEF12.mod");
}
