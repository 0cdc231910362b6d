// The settings lookup: command-line value, then the prefixed and the bare
// environment variable; the literal form; the LOCALDATA default; the boolean
// and certificate-store lookups.
#include "general/Settings.h"

#include "general/InternedStrings.h"
#include "general/OptionList.h"
#include "general/SimpleGlobals.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using testsupport::ScopedEnvironment;

namespace {

// Plants values in the option list and in environment variables, then asks the lookup functions
// which of them wins. The fixture sets the prefix "TOLVA" before each of its tests and clears the
// options, the globals and the string table after it, so no stored option leaks into the next
// test. The two LocalDataDefault tests do without the fixture: they set the prefix inside a child
// process and compare its printed output and exit status in the parent.
class Settings : public ::testing::Test {
protected:
    void SetUp() override { pident = "TOLVA"; }
    void TearDown() override {
        endOpts();
        simple_globals_reset();
        StrTab_Delete();
    }
};

// The returned std::string is built before `held` is destroyed, so the text is copied while its
// reference still exists. A null result becomes "(null)" because a std::string must not be made
// from a null pointer.
std::string taken(char* result) {
    InternedString held(result);
    return result ? result : "(null)";
}

TEST_F(Settings, OptionThenPrefixedThenBareVariable) {
    struct Case {
        const char* option;    // stored under TOLVASETTESTPORT, or null
        const char* prefixed;  // TOLVASetTestPort
        const char* bare;      // SetTestPort
        const char* expected;
    };
    // The last row shows that an empty option still counts as set: it yields "" although both
    // variables have values.
    for (const Case& c : {Case{"1", "2", "3", "1"}, Case{nullptr, "2", "3", "2"}, Case{nullptr, nullptr, "3", "3"},
                          Case{nullptr, nullptr, nullptr, "(null)"}, Case{"", "2", "3", ""}}) {
        // Without this the option "1" of the first row would still answer in the rows that have no
        // option.
        endOpts();
        if (c.option) storeOption("TOLVASETTESTPORT", c.option);
        ScopedEnvironment prefixed("TOLVASetTestPort", c.prefixed);
        ScopedEnvironment bare("SetTestPort", c.bare);
        // This variable is set in every row, yet the fourth row expects "(null)". Only the option
        // name is upper-cased; the environment is asked with the caller's spelling.
        ScopedEnvironment upper("SETTESTPORT", "upper-cased names are not read");
        EXPECT_EQ(taken(getEnvLiteral("SetTestPort", false)), c.expected);
    }
    // Every result carries its own reference.
    storeOption("TOLVASETTESTPORT", "held");
    InternedString first(getEnvLiteral("SetTestPort", false));
    // The different case reaches the same option, since both spellings become TOLVASETTESTPORT.
    InternedString second(getEnvLiteral("settestport", false));
    EXPECT_EQ(first.get(), second.get());
    // Two references belong to `first` and `second`; the third remains with the stored option.
    EXPECT_EQ(StrTab_Count(first.get()), 3);
}

TEST_F(Settings, ANameThatAlreadyBeginsWithThePrefix) {
    ScopedEnvironment bare("SetTestHome", "bare");
    // The name is not prefixed again. With no option and no TOLVASetTestHome set, the lookup drops
    // the prefix and finds SetTestHome.
    EXPECT_EQ(taken(getEnvLiteral("TOLVASetTestHome", false)), "bare");
    {
        ScopedEnvironment prefixed("TOLVASetTestHome", "prefixed");
        EXPECT_EQ(taken(getEnvLiteral("TOLVASetTestHome", false)), "prefixed");
    }
    storeOption("TOLVASETTESTHOME", "option");
    EXPECT_EQ(taken(getEnvLiteral("TOLVASetTestHome", false)), "option");
    // The prefix is compared with its case: this name is prefixed once more.
    EXPECT_EQ(taken(getEnvLiteral("tolvaSetTestHome", false)), "(null)");
    storeOption("TOLVATOLVASETTESTHOME", "twice");
    // "TOLVA" is put in front and the whole is upper-cased, which gives TOLVATOLVASETTESTHOME.
    EXPECT_EQ(taken(getEnvLiteral("tolvaSetTestHome", false)), "twice");
}

TEST_F(Settings, LiteralFormAsksExactlyThatName) {
    storeOption("TOLVASETTESTLIT", "option");
    ScopedEnvironment prefixed("TOLVASetTestLit", "prefixed");
    ScopedEnvironment bare("SetTestLit", "bare");
    // The option and the prefixed variable both exist here, but neither is consulted for the
    // unprefixed name.
    EXPECT_EQ(taken(getEnvLiteral("SetTestLit", true)), "bare");
    EXPECT_EQ(taken(getEnvLiteral("TOLVASETTESTLIT", true)), "option");
    // A literal name is not upper-cased for the option list either; otherwise this would return
    // "option" as the line above does.
    EXPECT_EQ(taken(getEnvLiteral("TOLVASetTestLit", true)), "prefixed");
    EXPECT_EQ(taken(getEnvLiteral("settestlit", true)), "(null)");

    // Without a prefix every lookup is literal.
    pident = nullptr;
    // The option and TOLVASetTestLit are still set, so "bare" shows that no prefix was added.
    // SetUp restores the prefix for the next test.
    EXPECT_EQ(taken(getEnvLiteral("SetTestLit", false)), "bare");
    EXPECT_EQ(taken(getEnvLiteral("TOLVASETTESTLIT", false)), "option");
    EXPECT_EQ(taken(getEnvLiteral(nullptr, false)), "(null)");
}

TEST_F(Settings, BooleanSettings) {
    struct Case {
        const char* value;
        bool defaultValue;
        bool expected;
    };
    // Only the word "true", in any case and without a trailing blank, forces true. The other
    // values fall back to the default, so "false" with a default of true still gives true.
    for (const Case& c : {Case{"TRUE", false, true}, Case{"true", false, true}, Case{"True", false, true},
                          Case{"yes", false, false}, Case{"1", false, false}, Case{"true ", false, false},
                          Case{nullptr, false, false}, Case{"false", true, true}, Case{nullptr, true, true}}) {
        ScopedEnvironment flag("TOLVASetTestFlag", c.value);
        EXPECT_EQ(getBoolEnv("SetTestFlag", c.defaultValue), c.expected) << (c.value ? c.value : "(null)");
    }
    storeOption("TOLVASETTESTFLAG", "tRuE");
    EXPECT_TRUE(getBoolEnv("SetTestFlag", false));
}

TEST_F(Settings, CertificateStoreFallsBackToHome) {
    ScopedEnvironment home("HOME", "/home/tolva");
    // These three are cleared so that values from the environment running the tests cannot answer
    // before HOME.
    ScopedEnvironment prefixedHome("TOLVAHOME", nullptr);
    ScopedEnvironment certdb("TOLVAcertdb", nullptr);
    ScopedEnvironment bareCertdb("certdb", nullptr);
    EXPECT_EQ(taken(getCertDBEnvLiteral()), "/home/tolva");
    {
        ScopedEnvironment set("certdb", "/keys");
        EXPECT_EQ(taken(getCertDBEnvLiteral()), "/keys");
    }
    // The block above has ended and certdb is unset again, so this shows the option winning over
    // the HOME fallback.
    storeOption("TOLVACERTDB", "/option/keys");
    EXPECT_EQ(taken(getCertDBEnvLiteral()), "/option/keys");
}

// The LOCALDATA default puts the variable into the environment for good, so
// it runs in a child.
TEST(LocalDataDefault, PerUserTempDirectorySetInTheEnvironment) {
    // Created in the parent, so the directory can still be examined after the child has ended.
    testsupport::TempDir home;
    testsupport::ChildResult result = testsupport::runInChild([&] {
        pident = "TOLVA";
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("LOCALDATA");
        unsetenv("TOLVALOCALDATA");
        unsetenv("TOLVAHOME");
        InternedString first(getEnvLiteral("LOCALDATA", false));
        const char* variable = std::getenv("LOCALDATA");
        // The first call has put LOCALDATA into the environment, so this one must return the same
        // path.
        InternedString second(getEnvLiteral("LOCALDATA", false));
        // The default belongs to the exact spelling LOCALDATA; the lower-case name finds nothing
        // and stays null.
        InternedString otherCase(getEnvLiteral("localdata", false));
        std::printf("%s|%s|%s|%s", first.get(), variable ? variable : "(unset)", second.get(),
                    otherCase.get() ? otherCase.get() : "(null)");
    });
    const std::string expected = home.path() + "/Marvantic/TOLVA/Temp";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected + "|" + expected + "|" + expected + "|(null)");
    struct stat info;
    // The lookup must create the directory as well as name it.
    EXPECT_TRUE(stat(expected.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}

TEST(LocalDataDefault, NullWithoutHomeAndWithAGivenValueUntouched) {
    testsupport::ChildResult result = testsupport::runInChild([] {
        pident = "TOLVA";
        unsetenv("HOME");
        unsetenv("LOCALDATA");
        unsetenv("TOLVALOCALDATA");
        // Without HOME no path can be formed, and the variable must stay unset.
        InternedString none(getEnvLiteral("LOCALDATA", false));
        std::printf("%s|%s|", none.get() ? none.get() : "(null)", std::getenv("LOCALDATA") ? "set" : "unset");
        // A given value is returned as it is, with nothing appended, even though HOME is missing.
        setenv("TOLVALOCALDATA", "/given", 1);
        InternedString given(getEnvLiteral("LOCALDATA", false));
        std::printf("%s", given.get());
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "(null)|unset|/given");
}

}  // namespace
