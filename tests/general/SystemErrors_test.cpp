// The failure texts of the system interface: message, new line, path.
#include "general/SystemErrors.h"

#include "general/GeneralMessages.h"
#include "general/InternedStrings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Each test must release the composed texts it receives: entries still in the string table
// afterwards fail that same test.
class SystemErrors : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(StrTab_Entries(), 0) << "a composed text was not released";
        StrTab_Delete();
    }
};

// The text of a result, released after reading; catalogue texts stay.
std::string taken(const char* result) {
    if (!result) return "(null)";
    // Copied first, because the release on the next line may end the life of result.
    std::string text = result;
    if (StrTab_Count(result) > 0) Str_Delete_Ex(nullptr, result);
    return text;
}

}  // namespace

TEST_F(SystemErrors, MessageNewLinePath) {
    EXPECT_EQ(taken(sys_full_error_mess("open file failed", "/d/f")), "open file failed\n/d/f");
    const char* message = "plain";
    // This compares addresses, not characters: without a path the message itself comes back, so
    // nothing is composed.
    EXPECT_EQ(sys_full_error_mess(message, nullptr), message);
    EXPECT_EQ(taken(sys_full_error_mess(nullptr, "/d/f")), "/d/f");
    // The path is held whole, however long.
    std::string longPath(3000, 'p');
    EXPECT_EQ(taken(sys_full_error_mess("m", longPath.c_str())), "m\n" + longPath);
}

TEST_F(SystemErrors, NamesPairedWithOneTrailingNewLineCut) {
    EXPECT_EQ(taken(sys_full_error_mess("Copied", "a", "b\n\n")), "Copied a to b\n");
    // The parts are message, a space, first name, " to ", second name. Null parts count as empty,
    // so three nulls leave two spaces, "to" and a space.
    EXPECT_EQ(taken(sys_full_error_mess(nullptr, nullptr, nullptr)), "  to ");
}

TEST_F(SystemErrors, SystemStringFirstCatalogueTextOnlyWithoutOne) {
    std::string missing = std::strerror(ENOENT);
    EXPECT_EQ(taken(sys_error_with_path(ENOENT, String_Open_File_Failed_Mess_EN_PRIVATE, "/x")), missing + "\n/x");
    EXPECT_EQ(taken(sys_error_with_path(0, String_Open_File_Failed_Mess_EN_PRIVATE, "/x")), "open file failed\n/x");
    // Again an address check: with neither an error number nor a path the catalogue text is
    // returned itself.
    EXPECT_EQ(sys_error_with_path(0, String_Open_File_Failed_Mess_EN_PRIVATE, nullptr),
              String_Open_File_Failed_Mess_EN_PRIVATE);
    EXPECT_EQ(taken(sys_error_with_path(ENOENT, String_Open_File_Failed_Mess_EN_PRIVATE, nullptr)), missing);
    // sys_unix_err_mess takes its number from errno, so no call that may change errno can stand in
    // between.
    errno = EISDIR;
    EXPECT_EQ(taken(sys_unix_err_mess()), std::strerror(EISDIR));
}
