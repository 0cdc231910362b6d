// The server's own files cannot be changed through client paths; the
// password record cannot be read either.
#include "server/ControlFiles.h"

#include "database/DataDirectory.h"
#include "database/PathCheck.h"
#include "database/ProtectedPaths.h"
#include "general/InternedStrings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace TolvadProtocol;

// Each test gets the same registrations over a made-up data directory. The cases only ask about
// client paths, and the fixture creates none of the files they name.
class ControlFileProtection : public ::testing::Test {
protected:
    void SetUp() override {
        db_data_dir = Str_Save_Ex(nullptr, "/srv/tolva");
        // The protected paths outlive a single test, so they are cleared before registering as
        // well as in TearDown.
        resetProtectedPaths();
        protectControlFiles();
        protectFolder("/logs/server");
    }
    void TearDown() override {
        resetProtectedPaths();
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = nullptr;
    }
    // db_client_path returns null when the path may be used and a text when it may not. The text
    // is compared too, so a path turned down for another reason fails the test and does not pass
    // as protected.
    static bool allowed(const char* path, PathAccess access) {
        ClientPath out;
        const char* failure = db_client_path(path, access, out);
        if (failure) {
            EXPECT_STREQ(failure, "Access to a file of the server itself is not allowed") << path;
        }
        return failure == nullptr;
    }
};

// Each row is asked once for reading and once for changing. /dbdata.dtc refuses both, and so do
// its .tmp and .bak copies, while /dbdata.lck can still be read. A folder above a protected name
// refuses changes, since renaming or deleting it would take the protected file along. The match is
// on the whole name at its own place: /dbdata.dtx and /sub/dbdata.dtc stay free.
TEST_F(ControlFileProtection, ChangesAndReadsOfControlFiles) {
    struct Case {
        const char* path;
        bool read;
        bool change;
    } cases[] = {
        // The names under a cache policy and their current copies under policy 0.
        {"/server_settings.dt", true, false},
        {"/server_settings.dtc", true, false},
        {"/servdata.dt", true, false},
        {"/servdata.dtc", true, false},
        {"/dbdata.dt", false, false},
        {"/dbdata.dtc", false, false},
        // Spellings that normalise to them.
        {"\\dbdata.dtc", false, false},
        {"//./dbdata.dtc", false, false},
        {"/./server_settings.dtc", true, false},
        // Lock, temporary and backup files.
        {"/server_settings.lck", true, false},
        {"/dbdata.lck", true, false},
        {"/server_settings.dtc.tmpA1b2C3", true, false},
        {"/dbdata.dtc.tmpA1b2C3", false, false},
        {"/dbdata.dtc.bak", false, false},
        // The log folder and what it holds; the folders that hold protected names.
        {"/logs/server", true, false},
        {"/logs/server/TOLVA_20240101_01.log", true, false},
        {"/logs", true, false},
        {"/", true, false},
        // Neighbours stay ordinary files.
        {"/dbdata.dtx", true, true},
        {"/server_settings.dtcx", true, true},
        {"/sub/dbdata.dtc", true, true},
        {"/logs/serverX", true, true},
        {"/logs/other/file", true, true},
        {"/hierarchy/item.dt", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allowed(c.path, PathAccess::Read), c.read) << c.path << " read";
        EXPECT_EQ(allowed(c.path, PathAccess::Change), c.change) << c.path << " change";
    }
}

// An empty, null or mixed mode such as r+ counts as a change, so a mode that is not plainly a read
// gets the stricter check.
TEST_F(ControlFileProtection, EveryWritingModeIsAChange) {
    for (const char* mode : {"w", "wb", "a", "ab", "d", "r+", ""}) {
        EXPECT_EQ(accessForMode(mode), PathAccess::Change) << mode;
        EXPECT_FALSE(allowed("/server_settings.dt", accessForMode(mode))) << mode;
    }
    for (const char* mode : {"r", "rb"}) {
        EXPECT_EQ(accessForMode(mode), PathAccess::Read) << mode;
        EXPECT_TRUE(allowed("/server_settings.dt", accessForMode(mode))) << "clients read the settings file";
        EXPECT_FALSE(allowed("/dbdata.dt", accessForMode(mode))) << "but never the password record";
    }
    EXPECT_EQ(accessForMode(nullptr), PathAccess::Change);
}

// Undoes the registration SetUp made. The password record then opens for both kinds of access,
// which shows that the refusals above come from the registered paths and not from the names.
TEST_F(ControlFileProtection, NothingIsProtectedBeforeRegistration) {
    resetProtectedPaths();
    EXPECT_TRUE(allowed("/dbdata.dtc", PathAccess::Read));
    EXPECT_TRUE(allowed("/dbdata.dtc", PathAccess::Change));
}

}  // namespace
