// The toolkit's report of the crypto library's module directory.
#include "platform/ToolkitPath.h"
#include "tests/support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

// OPENSSL_MODULES set or cleared for one test.
class ModulesVariable : public testsupport::ScopedEnvironment {
public:
    explicit ModulesVariable(const char* value) : ScopedEnvironment("OPENSSL_MODULES", value) {}
};

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TEST(ToolkitPath, NamesTheDirectoryHoldingTheLegacyProvider) {
    ModulesVariable unset(nullptr);
    char buffer[1024];
    int length = trzzuxs_path(buffer, sizeof buffer);
    ASSERT_GT(length, 0);
    // The result counts the characters without the closing zero byte.
    EXPECT_EQ(static_cast<std::size_t>(length), std::strlen(buffer));
    EXPECT_TRUE(isFile(std::string(buffer) + "/legacy.so")) << buffer;
}

TEST(ToolkitPath, FollowsTheModulesVariable) {
    ModulesVariable set("/some/where/modules");
    char buffer[1024];
    // The text has 5 + 6 + 8 = 19 characters. It comes back unchanged, with no check that a
    // provider lies there.
    EXPECT_EQ(trzzuxs_path(buffer, sizeof buffer), 19);
    EXPECT_STREQ(buffer, "/some/where/modules");
}

TEST(ToolkitPath, EmptyVariableMeansTheBuiltInDirectory) {
    char builtIn[1024];
    {
        // The inner block ends this setting before the variable is set to the empty string, so the
        // two do not overlap.
        ModulesVariable unset(nullptr);
        ASSERT_GT(trzzuxs_path(builtIn, sizeof builtIn), 0);
    }
    ModulesVariable empty("");
    char buffer[1024];
    EXPECT_GT(trzzuxs_path(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, builtIn);
}

TEST(ToolkitPath, FailsWithoutRoomForTheDirectory) {
    ModulesVariable set("/some/where/modules");
    char buffer[19];
    // Filling the buffer first proves that the failing call itself wrote the empty string.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_LE(trzzuxs_path(buffer, sizeof buffer), 0);  // no room for the zero byte
    EXPECT_STREQ(buffer, "");
    EXPECT_LE(trzzuxs_path(nullptr, 1024), 0);
    EXPECT_LE(trzzuxs_path(buffer, 0), 0);
    // The 19 characters and the zero byte fit into 20 bytes exactly, so this is the smallest
    // buffer that works.
    char exact[20];
    EXPECT_EQ(trzzuxs_path(exact, sizeof exact), 19);
}
