// Client paths: the basic path test, and the one helper that turns a
// request's path into the server's name, confined to the data directory.
#include "database/PathCheck.h"

#include "database/DataDirectory.h"
#include "general/InternedStrings.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

using namespace TolvadProtocol;
using testsupport::TempDir;

TEST(ValidatePath, DotDotComponentsAndControlBytesAreRefused) {
    const struct {
        const char* path;
        bool valid;
    } cases[] = {
        {"a/b", true},     {"..a", true},      {"a..b", true},    {"/caf\xc3\xa9", true}, {"", true},
        {"..", false},     {"a/..", false},    {"../a", false},   {"a/../b", false},      {"a\\..\\b", false},
        {"a/..b", false},  {"a\tb", false},    {"a\x1f", false},  {"a\x7f", false},       {"\\..", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validatePath(c.path), c.valid) << c.path;
    }
}

// The component rules alone refuse nothing: they only give the name's form.
TEST(NormaliseClientName, ComponentRules) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/a/b", "/a/b"},      {"\\a\\b", "/a/b"},  {"//a//./b/", "/a/b"}, {"a/b", "/a/b"},
        {"", "/"},             {"/./", "/"},         {"/a/../b", "/a/../b"},
    };
    for (const auto& c : cases) EXPECT_EQ(normaliseClientName(c.path), c.name) << c.path;
}

class ClientPathTest : public testing::Test {
protected:
    void SetUp() override {
        data = dir.file("data");
        ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
        db_data_dir = Str_Save_Ex(nullptr, data.c_str());
    }
    void TearDown() override {
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = nullptr;
    }

    TempDir dir;
    std::string data;
};

// Every accepted spelling becomes one normalised name under the data
// directory; every hostile one is refused before anything is touched.
TEST_F(ClientPathTest, HostilePaths) {
    const std::string refused = "Invalid path";
    const struct {
        const char* path;
        const char* name;  // null: refused
    } cases[] = {
        {"/proj/file.dt", "/proj/file.dt"},
        {"\\proj\\file.dt", "/proj/file.dt"},
        {"//proj///file.dt//", "/proj/file.dt"},
        {"/./proj/./file.dt/.", "/proj/file.dt"},
        {"/proj/.hidden", "/proj/.hidden"},
        {"/a..b", "/a..b"},
        {"/", "/"},
        {"\\", "/"},
        {"/.", "/"},
        {"/etc/passwd", "/etc/passwd"},
        {"/..", nullptr},
        {"/../data-secret", nullptr},
        {"/proj/../../x", nullptr},
        {"\\..\\x", nullptr},
        {"/proj\\..\\..\\x", nullptr},
        {"/proj/..", nullptr},
        {"/proj/..b", nullptr},
        {"..", nullptr},
        {"../x", nullptr},
        {"proj/file.dt", nullptr},
        {"./proj", nullptr},
        {"", nullptr},
        {"C:\\Windows\\x", nullptr},
        {"~/x", nullptr},
        {"/proj/a\tb", nullptr},
        {"/proj/\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ClientPath out{"unchanged", "unchanged"};
        // Read: a change of "/" is refused, since it holds the server's own
        // folders (database/ProtectedPaths.h).
        const char* failure = db_client_path(c.path, PathAccess::Read, out);
        if (!c.name) {
            EXPECT_EQ(failure, refused);
            EXPECT_EQ(out.name, "unchanged");
            continue;
        }
        ASSERT_EQ(failure, nullptr);
        EXPECT_EQ(out.name, c.name);
        EXPECT_EQ(out.fullPath, std::string(c.name) == "/" ? data : data + c.name);
    }
    ClientPath out;
    EXPECT_EQ(db_client_path(nullptr, PathAccess::Read, out), refused);
}

// A write through every accepted name lands inside the data directory: the
// files beside and above it stay as they were.
TEST_F(ClientPathTest, WritesStayInsideTheDataDirectory) {
    const std::string sibling = dir.write("data-secret", "sibling");
    const std::string parent = dir.write("secret", "parent");
    for (const char* path : {"/secret", "\\secret", "//secret", "/./secret", "/data-secret", "/../secret",
                             "\\..\\data-secret", "secret", "../secret", "/etc/../../secret"}) {
        ClientPath out;
        if (db_client_path(path, PathAccess::Change, out)) continue;
        std::ofstream(out.fullPath) << "written";
    }
    EXPECT_EQ(TempDir::read(sibling), "sibling");
    EXPECT_EQ(TempDir::read(parent), "parent");
    EXPECT_EQ(TempDir::read(data + "/secret"), "written");
    EXPECT_EQ(TempDir::read(data + "/data-secret"), "written");
}

TEST_F(ClientPathTest, TheFullPathMayTakeAtMost4095Bytes) {
    const std::size_t room = MaxFullPathLength - data.size();
    const std::string longest = "/" + std::string(room - 1, 'n');
    ClientPath out;
    ASSERT_EQ(db_client_path(longest.c_str(), PathAccess::Read, out), nullptr);
    EXPECT_EQ(out.fullPath.size(), 4095u);
    EXPECT_EQ(db_client_path((longest + "n").c_str(), PathAccess::Read, out), std::string("Invalid path"));
    // Only the normalised name counts: removed separators take no room.
    EXPECT_EQ(db_client_path(("//./" + longest).c_str(), PathAccess::Read, out), nullptr);
}

TEST_F(ClientPathTest, NoPathIsAcceptedWithoutADataDirectory) {
    Str_Delete_Ex(nullptr, db_data_dir);
    db_data_dir = nullptr;
    ClientPath out;
    EXPECT_EQ(db_client_path("/proj", PathAccess::Read, out), std::string("Invalid path"));
}

TEST_F(ClientPathTest, ADataDirectoryWithoutHierarchyIsEmpty) {
    EXPECT_TRUE(db_emptyDatabase());
    ASSERT_EQ(mkdir((data + "/hierarchy").c_str(), 0700), 0);
    EXPECT_FALSE(db_emptyDatabase());
}

}  // namespace
