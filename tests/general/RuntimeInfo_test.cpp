// Program identity, the version texts and the per-user directory.
#include "general/RuntimeInfo.h"

#include "general/ProductVersionID.h"
#include "general/SimpleGlobals.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

class RuntimeInfo : public ::testing::Test {
protected:
    // The version ids, flags and singleton outlive a test, so they are put back here; tests may
    // change them and leave them changed.
    void TearDown() override {
        simple_globals_reset();
        product_version_ids_reset();
        info.setTolvadInstanceID("");
    }
    runtime_info& info = Singleton<runtime_info>::instance();
};

TEST_F(RuntimeInfo, VariantByFlagsThenProgramName) {
    struct Case {
        const char* name;
        int variant;
    };
    // Names are matched whole and with case: "MORVEL" gives 5 but "morvel" 0, and a trailing blank
    // also leads to 0. Null and empty names take the same answer.
    for (const Case& c : {Case{nullptr, 0}, Case{"TOLVA_DB_SERVER", 2}, Case{"pakrel", 4}, Case{"TOLVA C API", 6},
                          Case{"MORVEL", 5}, Case{"TOLVA", 1}, Case{"skarvel", 8}, Case{"morvel", 0},
                          Case{"TOLVA_DB_SERVER ", 0}, Case{"", 0}}) {
        pname = c.name;
        EXPECT_EQ(info.getAppVariantType(), c.variant) << (c.name ? c.name : "(null)");
    }
    pname = "TOLVA_DB_SERVER";
    // Flags outrank the name. The name alone would give 2; interopServer turns that into 7, and
    // runAsZadevozi, set on top of it, into 3. The last check shows that a null name does not
    // disturb this.
    interopServer = true;
    EXPECT_EQ(info.getAppVariantType(), 7);
    runAsZadevozi = true;
    EXPECT_EQ(info.getAppVariantType(), 3);
    pname = nullptr;
    EXPECT_EQ(info.getAppVariantType(), 3);
}

TEST_F(RuntimeInfo, ProgramName) {
    // Without a name the text falls back to "TOLVA". The variant does not use this fallback: a
    // null name gives 0 above, while the name "TOLVA" gives 1.
    EXPECT_EQ(info.getProgramName(), "TOLVA");
    pname = "TOLVA_DB_SERVER";
    EXPECT_EQ(info.getProgramName(), "TOLVA_DB_SERVER");
}

TEST_F(RuntimeInfo, ProductVersionSetOnFirstAsk) {
    // Has to be checked before the getters, since the first of them fills in the invalid global id
    // with 9.7.2.7. Later calls read that id, so setting it to "10.3" changes what they answer.
    EXPECT_FALSE(tolvaVersionID.isValid());
    EXPECT_EQ(info.getTolvaMajorVersion(), "9");
    EXPECT_EQ(info.getTolvaMinorVersion(), "7");
    EXPECT_EQ(info.getTolvaVersion(), "9.7.2.7");
    EXPECT_TRUE(tolvaVersionID.isValid());
    EXPECT_EQ(tolvaVersionID, ProductVersionID(9, 7, 2, 7));

    // A valid product version is reported as it is.
    tolvaVersionID.setString("10.3");
    EXPECT_EQ(info.getTolvaVersion(), "10.3");
    EXPECT_EQ(info.getTolvaMajorVersion(), "10");
    EXPECT_EQ(info.getTolvaMinorVersion(), "3");

    EXPECT_EQ(info.getTolvaBuildNumber(), "97832");
    // Unlike the product version, this one has no default: it stays empty until tolvadVersionID is
    // set.
    EXPECT_EQ(info.getServerVersion(), "");
    EXPECT_EQ(info.getTolvaExeVersion(), "");
    EXPECT_EQ(info.getMinLibVersion(), "");
    tolvadVersionID = ProductVersionID(1, 2, 3, 4);
    EXPECT_EQ(info.getServerVersion(), "1.2.3.4");
    EXPECT_FALSE(info.isOLESupported());
}

TEST_F(RuntimeInfo, BuildDateInTheCompilersForm) {
    // The form is that of __DATE__ and __TIME__. A one-digit day is padded with a blank, as in
    // "Jan  5", hence the blank in the first day class; seconds may reach 60.
    EXPECT_THAT(info.getTolvaBuildDate(),
                testing::MatchesRegex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4} "
                                      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
}

TEST_F(RuntimeInfo, OneInstanceWithItsId) {
    EXPECT_EQ(&info, &Singleton<runtime_info>::instance());
    EXPECT_EQ(info.getTolvadInstanceID(), "");
    info.setTolvadInstanceID("tolvad-7");
    EXPECT_EQ(Singleton<runtime_info>::instance().getTolvadInstanceID(), "tolvad-7");
}

bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(LocalDirectory, MadeUnderHomeAndFoundAgain) {
    testsupport::TempDir home;
    // HOME points into the temporary folder, so the directories are made there and not in the real
    // home of whoever runs the tests.
    testsupport::ScopedEnvironment homeVariable("HOME", home.path().c_str());
    testsupport::ScopedEnvironment prefixedHome("TOLVAHOME", "/nonexistent");  // not read

    const std::string expected = home.path() + "/Marvantic/TOLVA/Temp";
    EXPECT_EQ(createLocalDirectory("Temp"), expected);
    EXPECT_TRUE(isDirectory(expected));
    // All levels exist by now. An existing directory counts as success and yields the same path.
    EXPECT_EQ(createLocalDirectory("Temp"), expected);
    EXPECT_EQ(createLocalDirectory("Other"), home.path() + "/Marvantic/TOLVA/Other");
}

TEST(LocalDirectory, EmptyWhenHomeIsMissingOrALevelCannotBeMade) {
    {
        testsupport::ScopedEnvironment noHome("HOME", nullptr);
        EXPECT_EQ(createLocalDirectory("Temp"), "");
    }
    {
        testsupport::ScopedEnvironment emptyHome("HOME", "");
        EXPECT_EQ(createLocalDirectory("Temp"), "");
    }
    testsupport::TempDir home;
    // A plain file takes the name of the first level, so mkdir fails because the name exists, yet
    // it is no directory. The two cases must not be confused: the answer is empty here.
    home.write("Marvantic", "a file where the directory belongs");
    testsupport::ScopedEnvironment homeVariable("HOME", home.path().c_str());
    EXPECT_EQ(createLocalDirectory("Temp"), "");
}

TEST(LocalDirectory, CreateDirResults) {
    testsupport::TempDir dir;
    // The results are 0 for a directory just made, 2 for one that exists and 3 when the parent is
    // missing. createDir makes a single level; the parents are the caller's business.
    EXPECT_EQ(createDir(dir.file("new")), 0);
    EXPECT_EQ(createDir(dir.file("new")), 2);
    EXPECT_EQ(createDir(dir.file("missing/parent")), 3);
}

}  // namespace
