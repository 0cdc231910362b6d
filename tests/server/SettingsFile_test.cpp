// The server options and their settings file: what is written, when, and
// what a failed write leaves behind.
#include "server/SettingsFile.h"

#include "database/DataDirectory.h"
#include "database/ServerOptions.h"
#include "database/TokenStream.h"
#include "general/FileReplacement.h"
#include "general/InternedStrings.h"
#include "general/SimpleGlobals.h"
#include "server/ConnectionTimeout.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace {

using namespace TolvadProtocol;
using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Changes server options through setOptionValue and deleteOptionValue, which update the global
// settings map and replace the settings file as a whole, and then loads the file again with
// db_readSettings to compare the two. The fixture gives each test an empty map and its own data
// directory, named by db_data_dir. A fault hook makes a write fail before its rename, to show that
// map and file then stay as they were. The later tests read numbers, flags and the reconnect
// window from the map and the environment, and resolve the data directory at start-up.
const char* const Header = "TXTDATA Version:9, Build:97832 server_settings Thu Mar 15 14:05:09 2007\n";

class SettingsFile : public ::testing::Test {
protected:
    // The map, the token state and the fault hook are global and outlive a test, so each test has
    // to begin by resetting them.
    void SetUp() override {
        token_reset();
        token_set_compression(0);  // plain files, so the tests can read them
        settings.clear();
        setReplacementFault(nullptr);
        // Must be a Str_Save_Ex copy and not a pointer into dir, because TearDown frees it with
        // Str_Delete_Ex.
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
        pident = "TOLVA";  // as the server's start sets it
    }
    void TearDown() override {
        // Cleared here as well, since a test that stops at a failed ASSERT could leave the fault
        // in place for the next one.
        setReplacementFault(nullptr);
        settings.clear();
        token_reset();
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = nullptr;
    }

    std::string file() const { return dir.file("server_settings.dtc"); }
    bool fileExists() const { return std::filesystem::exists(file()); }
    // Tells whether the file was replaced: a rename puts another inode under the name, while an
    // unwritten file keeps its number. A missing file gives 0.
    ino_t inode() const {
        struct stat info {};
        return stat(file().c_str(), &info) == 0 ? info.st_ino : 0;
    }
    // The body of the file as text: after the version line, CR LF read as LF.
    std::string body() const {
        std::string text = TempDir::read(file());
        std::string decoded;
        // A CR is dropped only when an LF follows, so "a\r\n" becomes "a\n" and a lone CR stays.
        // The length check keeps a CR at the very end from being compared with a character past
        // the text.
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) decoded += text[i];
        // If there is no line end, find gives npos, and adding 1 wraps to 0, so the whole text is
        // returned.
        return decoded.substr(decoded.find('\n') + 1);
    }
    // The options the file holds, read into a fresh map.
    std::map<std::string, std::string> reread() {
        // Reading adds to the map without emptying it, so the map is set aside and cleared first;
        // otherwise entries in memory would pass for entries in the file.
        std::map<std::string, std::string> before = settings;
        settings.clear();
        // An EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(db_readSettings(), nullptr);
        std::map<std::string, std::string> read = settings;
        settings = before;
        return read;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
};

TEST_F(SettingsFile, EscapedValuesRoundTripInNameOrder) {
    const std::map<std::string, std::string> options = {
        {"zeta", "a<b>c\\d"},        {"alpha", "with blanks and\nnew line"},
        {"<odd name>", "\xc3\xa9t\xc3\xa9"}, {"empty", ""},
    };
    for (const auto& [name, value] : options) setOptionValue(name, value);
    EXPECT_EQ(reread(), options);
    // The map orders names by their bytes, and '<' comes before the letters, so "<odd name>" is
    // first. Angle brackets and backslashes get a backslash in front, turning a<b>c\d into
    // a\<b\>c\\d; line breaks and bytes above ASCII are written as they are.
    EXPECT_EQ(body(),
              "<OptionName <\\<odd name\\>> > <OptionVal <\xc3\xa9t\xc3\xa9> > \n"
              "<OptionName <alpha> > <OptionVal <with blanks and\nnew line> > \n"
              "<OptionName <empty> > <OptionVal <> > \n"
              "<OptionName <zeta> > <OptionVal <a\\<b\\>c\\\\d> > \n");
}

TEST_F(SettingsFile, WritesOnlyWhenAValueChanges) {
    EXPECT_EQ(setOptionValue("fresh", ""), nullptr);
    EXPECT_FALSE(fileExists()) << "an absent option set to an empty text is no change";
    // No file is written, yet the name enters the map with an empty value and goes out with the
    // next real change, as the last check of this test shows.
    EXPECT_EQ(settings.count("fresh"), 1u);

    ASSERT_EQ(setOptionValue("a", "1"), nullptr);
    ino_t written = inode();
    EXPECT_EQ(setOptionValue("a", "1"), nullptr);
    EXPECT_EQ(inode(), written) << "the same value is not written again";
    EXPECT_EQ(setOptionValue("a", "2"), nullptr);
    // The new file is complete before it takes the old one's name. Both exist at once, so they
    // cannot share an inode number.
    EXPECT_NE(inode(), written) << "the file is replaced whole";
    EXPECT_EQ(reread(), (std::map<std::string, std::string>{{"a", "2"}, {"fresh", ""}}));
}

TEST_F(SettingsFile, DeletingAnAbsentOptionChangesNothing) {
    EXPECT_STREQ(deleteOptionValue("missing"), "No such option");
    EXPECT_FALSE(fileExists());
    ASSERT_EQ(setOptionValue("a", "1"), nullptr);
    ASSERT_EQ(setOptionValue("b", "2"), nullptr);
    EXPECT_EQ(deleteOptionValue("a"), nullptr);
    EXPECT_EQ(reread(), (std::map<std::string, std::string>{{"b", "2"}}));
}

TEST_F(SettingsFile, ReadingKeepsWhatTheFileHolds) {
    struct Case {
        const char* name;
        std::string body;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"later line wins", "<OptionName <a> > <OptionVal <1> > \n<OptionName <a> > <OptionVal <2> > \n", {{"a", "2"}}},
        {"broken off after a name", "<OptionName <a> > <OptionVal <1> > \n<OptionName <b> > ", {{"a", "1"}}},
        {"name without value stops", "<OptionName <a> > <Other <1> > \n<OptionName <b> > <OptionVal <2> > \n", {}},
        {"other tokens skipped", "<Junk <x> > \n<OptionName <a> > <OptionVal <1> > \n", {{"a", "1"}}},
    };
    // A pair counts only when complete. A file that breaks off after the name b still gives a, and
    // a name followed by anything but OptionVal ends the reading, so the good line for b after it
    // is not loaded. Unknown tokens before a name are passed over.
    for (const Case& c : cases) {
        dir.write("server_settings.dtc", Header + c.body);
        settings.clear();
        db_readSettings();
        EXPECT_EQ(settings, c.expected) << c.name;
    }
    std::filesystem::remove(file());
    settings = {{"kept", "1"}};
    EXPECT_EQ(db_readSettings(), nullptr) << "a missing file is an empty option set";
    EXPECT_EQ(settings.size(), 1u);
}

TEST_F(SettingsFile, FailureBeforeTheRenameLeavesTheOldFileWhole) {
    ASSERT_EQ(setOptionValue("one", "1"), nullptr);
    ASSERT_EQ(setOptionValue("two", "2"), nullptr);
    // Looks like a temporary file from an earlier write; later writes must neither read it nor
    // remove it.
    dir.write("server_settings.dtc.tmpLEFTOV", "left by a crash");

    setReplacementFault([](const char*, const char*) -> const char* { return "injected failure"; });
    // The three calls need three ways of undoing: a new name is removed, a changed value is put
    // back, and a deleted entry returns with its old value.
    EXPECT_STREQ(setOptionValue("three", "3"), "injected failure");
    EXPECT_STREQ(setOptionValue("one", "changed"), "injected failure");
    EXPECT_STREQ(deleteOptionValue("two"), "injected failure");
    EXPECT_EQ(settings, (std::map<std::string, std::string>{{"one", "1"}, {"two", "2"}}))
        << "a failed write puts the map back as it was";
    setReplacementFault(nullptr);

    EXPECT_EQ(reread(), (std::map<std::string, std::string>{{"one", "1"}, {"two", "2"}}));
    EXPECT_THAT(entries(), ElementsAre("server_settings.dtc", "server_settings.dtc.tmpLEFTOV", "server_settings.lck"))
        << "the failed write's temporary file is gone";

    // The file is written from the whole map, so a change left behind by a failed call would reach
    // the disk here.
    EXPECT_EQ(setOptionValue("four", "4"), nullptr);
    EXPECT_EQ(reread(), settings) << "the next write carries no failed change";
}

TEST_F(SettingsFile, WriteFailureIsReturned) {
    // The rename itself fails in this case, without the hook, and the new entry must still leave
    // the map.
    std::filesystem::create_directory(file());  // the rename cannot replace a directory
    EXPECT_NE(setOptionValue("a", "1"), nullptr);
    EXPECT_EQ(settings.count("a"), 0u);
}

TEST_F(SettingsFile, NumbersAndFlags) {
    // Names that differ only in case are separate entries, and isTrue accepts "true" but not
    // "True".
    settings = {{"n", "42"}, {"bad", "abc"}, {"yes", "true"}, {"Yes", "True"}};
    EXPECT_EQ(toInt("n", 7), 42);
    EXPECT_EQ(toInt("bad", 7), 7);
    EXPECT_EQ(toInt("absent", 7), 7);
    EXPECT_TRUE(isTrue("yes"));
    EXPECT_FALSE(isTrue("Yes"));
    EXPECT_FALSE(isTrue("absent"));
}

TEST_F(SettingsFile, ReconnectWindow) {
    // 45 is no whole number of minutes, so a result of 45 can only be the fallback.
    reconnectTimeoutDefault = 45;
    struct Case {
        const char* stored;  // null: absent
        // The option is stored in minutes and returned in seconds: "2" gives 120, and "3min" gives
        // 180 from its leading digits. Empty, negative or non-numeric text gives the fallback, and
        // a value too large for an int gives INT_MAX instead of wrapping.
        int seconds;
    } cases[] = {{nullptr, 45}, {"", 45}, {"2", 120}, {"3min", 180}, {"abc", 45}, {"-1", 45}, {"99999999999", INT_MAX}};
    for (const Case& c : cases) {
        settings.clear();
        if (c.stored) settings["connectionTimeout"] = c.stored;
        EXPECT_EQ(getConnectionTimeout(), c.seconds) << (c.stored ? c.stored : "absent");
    }
    {
        // Unlike the stored option, the variable is in seconds: "30" gives 30. The next block
        // relies on this value still being there.
        testsupport::ScopedEnvironment set("TOLVARECTIMEOUT", "30");
        readReconnectTimeoutSetting();
        EXPECT_EQ(reconnectTimeoutDefault, 30);
    }
    {
        testsupport::ScopedEnvironment set("TOLVARECTIMEOUT", "soon");
        readReconnectTimeoutSetting();
        EXPECT_EQ(reconnectTimeoutDefault, 30) << "a value that is not a number changes nothing";
    }
    // With both names unset the default constant replaces the 30 from before, whereas an
    // unreadable value left it alone.
    testsupport::ScopedEnvironment unset("TOLVARECTIMEOUT", nullptr);
    testsupport::ScopedEnvironment unsetBare("RECTIMEOUT", nullptr);
    readReconnectTimeoutSetting();
    EXPECT_EQ(reconnectTimeoutDefault, DefaultReconnectTimeout);
}

TEST_F(SettingsFile, DataDirectoryIsResolvedAndItsSettingsLoaded) {
    dir.write("data/server_settings.dtc", std::string(Header) + "<OptionName <a> > <OptionVal <1> > \n");
    std::filesystem::create_directory_symlink(dir.file("data"), dir.file("link"));
    std::string cwd = std::filesystem::current_path();
    // The value below is relative, so it only leads to the link while the current directory is the
    // temporary one.
    std::filesystem::current_path(dir.path());
    {
        testsupport::ScopedEnvironment set("TOLVASERVERDATA", "./link/");
        db_initialise(0, nullptr);
    }
    // Put back before the temporary directory is removed, so later tests do not run in a directory
    // that is gone. The resolved path is absolute and still holds after the change.
    std::filesystem::current_path(cwd);
    EXPECT_STREQ(db_data_dir, std::filesystem::canonical(dir.file("data")).c_str());
    EXPECT_EQ(settings, (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST_F(SettingsFile, UnusableDataDirectoryIsFatal) {
    dir.write("plain", "x");
    struct Case {
        const char* value;  // null: unset
        std::string report;
    } cases[] = {
        {nullptr, "Server data directory 'SERVERDATA' not set"},
        {"", "Server data directory 'SERVERDATA' not set"},
        {"/nonexistent/tolva", "Directory '/nonexistent/tolva' specified by SERVERDATA does not exist"},
        {"PLAIN", "TOLVA is unable to start because it cannot find\nthe directory '" + dir.file("plain") +
                      "'\nthatwas specified for SERVERDATA"},
    };
    for (const Case& c : cases) {
        // "PLAIN" marks the path of an ordinary file, which is known only at run time because the
        // directory is made afresh.
        std::string value = c.value && std::strcmp(c.value, "PLAIN") == 0 ? dir.file("plain") : (c.value ? c.value : "");
        // The failure ends the process with status 2, so each case needs a child of its own.
        auto result = testsupport::runInChild([&] {
            // The name without prefix is unset too, so that a value from the test's surroundings
            // cannot stand in for the one under test.
            testsupport::ScopedEnvironment bare("SERVERDATA", nullptr);
            testsupport::ScopedEnvironment set("TOLVASERVERDATA", c.value ? value.c_str() : nullptr);
            db_initialise(0, nullptr);
        });
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 2) << c.report;
        EXPECT_THAT(result.err, HasSubstr(c.report));
    }
}

}  // namespace
