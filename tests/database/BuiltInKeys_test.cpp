// The key settings: where they are read, their defaults, the refusal of an
// unusable answer key, and that no listing of options shows them.
#include "database/BuiltInKeys.h"

#include "general/OptionList.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/HexBytes.h"
#include "tests/support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace TolvadProtocol;
using testsupport::ScopedEnvironment;

namespace {

const char StandardDefault[] = "3F07BDBE8B092EEF662E4853E5AD82AAADF8B34717A7DADFD44254A74C63732E";
const char InteropDefault[] = "9F7F5612863616D6FB0B95C2C7173646E3196286411AD8D906FB716DF3134332";
// Its lower-case digits are read back in capitals below: a setting may use either case.
const char OtherKey[] = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// Takes the length from the string itself, so a zero byte would not cut the output short.
std::string hexOf(const std::string& bytes) {
    return testsupport::toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Clears every key setting, in both spellings, for the test's scope.
class BuiltInKeysTest : public ::testing::Test {
protected:
    BuiltInKeysTest() {
        for (const char* name : {StandardAnswerKeySetting, InteropAnswerKeySetting, LoginKeySetting,
                                 AdminRecordKeySetting, ShutdownKeySetting}) {
            // Null leaves the variable unset. Both spellings have to go, or a key set in the
            // tester's own environment would replace the defaults expected here.
            cleared.emplace_back(std::make_unique<ScopedEnvironment>(name, nullptr));
            cleared.emplace_back(std::make_unique<ScopedEnvironment>(std::string("TOLVA") + name, nullptr));
        }
        // Keys are held after their first reading, so clearing the variables is not enough: what
        // was read earlier must be dropped as well.
        resetBuiltInKeys();
    }
    // Drops the keys this test read, so that the next test reads the environment again.
    ~BuiltInKeysTest() override { resetBuiltInKeys(); }

    std::vector<std::unique_ptr<ScopedEnvironment>> cleared;
};

TEST_F(BuiltInKeysTest, DefaultsWithoutSettings) {
    EXPECT_EQ(StandardDefault, hexOf(answerKey(false)));
    EXPECT_EQ(InteropDefault, hexOf(answerKey(true)));
    EXPECT_EQ(nullptr, answerKeysFailure());
    EXPECT_FALSE(loginKey().empty());
    EXPECT_FALSE(adminRecordKey().empty());
    EXPECT_NE(loginKey(), adminRecordKey());
    // The shutdown key has no default: without a setting it is empty.
    EXPECT_EQ("", shutdownKey());
}

TEST_F(BuiltInKeysTest, PrefixedSettingFirstThenBareNameThenDefault) {
    // Taken while no login key is set, as the cases below compare with it.
    const std::string defaultKey = loginKey();
    struct Case {
        const char* prefixed;
        const char* bare;
        const char* expected;  // null: the default
    } cases[] = {
        {"from-prefixed", "from-bare", "from-prefixed"},
        {nullptr, "from-bare", "from-bare"},
        {"", "from-bare", nullptr},  // an empty setting stands for none
        {nullptr, "", nullptr},
    };
    for (const Case& c : cases) {
        // An empty prefixed setting also hides the bare name: the third case sets LOGINKEY to
        // from-bare and still expects the default.
        ScopedEnvironment prefixed("TOLVALOGINKEY", c.prefixed);
        ScopedEnvironment bare("LOGINKEY", c.bare);
        resetBuiltInKeys();
        EXPECT_EQ(c.expected ? std::string(c.expected) : defaultKey, loginKey());
    }
}

TEST_F(BuiltInKeysTest, EachKeyHasItsOwnSetting) {
    // The interop key is given the standard key's default, so a mix-up of the two answer keys
    // would show.
    ScopedEnvironment standard("TOLVACHALLENGEKEY", OtherKey);
    ScopedEnvironment interop("INTEROPCHALLENGEKEY", StandardDefault);
    ScopedEnvironment admin("TOLVAADMINRECORDKEY", "record key");
    ScopedEnvironment shutdown("SHUTDOWNKEY", "stop it");
    resetBuiltInKeys();
    EXPECT_EQ("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20", hexOf(answerKey(false)));
    EXPECT_EQ(StandardDefault, hexOf(answerKey(true)));
    EXPECT_EQ("record key", adminRecordKey());
    EXPECT_EQ("stop it", shutdownKey());
    EXPECT_EQ(nullptr, answerKeysFailure());
}

TEST_F(BuiltInKeysTest, KeysAreReadOnceUntilReset) {
    ScopedEnvironment shutdown("TOLVASHUTDOWNKEY", "first");
    EXPECT_EQ("first", shutdownKey());
    ScopedEnvironment changed("TOLVASHUTDOWNKEY", "second");
    // The environment already says second, but the key read above is still the one given out.
    EXPECT_EQ("first", shutdownKey());
    resetBuiltInKeys();
    EXPECT_EQ("second", shutdownKey());
}

TEST_F(BuiltInKeysTest, AnswerKeySettingsOfAnotherFormAreRefused) {
    const std::string sixtyTwo(62, 'A');
    // The last three have the right length, so it is their content that is refused: 62 + 2, 2 + 62
    // and 30 + 2 + 32 digits all make 64. In the last one the zero byte is the 16th.
    for (const std::string& setting : {
             sixtyTwo,                  // too short
             std::string(66, 'A'),      // too long
             sixtyTwo + "G1",           // not hexadecimal
             "00" + sixtyTwo,           // a zero byte would cut the key
             std::string(30, 'B') + "00" + std::string(32, 'B'),
         }) {
        ScopedEnvironment interop("TOLVAINTEROPCHALLENGEKEY", setting.c_str());
        resetBuiltInKeys();
        EXPECT_EQ("", answerKey(true)) << setting;
        // Refusing one answer key leaves the other in use.
        EXPECT_EQ(StandardDefault, hexOf(answerKey(false)));
        ASSERT_NE(nullptr, answerKeysFailure()) << setting;
        // The message gives the bare name although the prefixed spelling was set.
        EXPECT_STREQ("Setting INTEROPCHALLENGEKEY: 64 hexadecimal digits with no 00 byte expected; "
                     "no challenge answer is accepted",
                     answerKeysFailure());
    }
    // A zero digit that is only half of a byte is no zero byte.
    ScopedEnvironment interop("TOLVAINTEROPCHALLENGEKEY", ("A0" + sixtyTwo).c_str());
    resetBuiltInKeys();
    // 64 digits, two to a byte.
    EXPECT_EQ(32u, answerKey(true).size());
    EXPECT_EQ(nullptr, answerKeysFailure());
}

TEST_F(BuiltInKeysTest, TheOptionListingNeverShowsAKey) {
    ScopedEnvironment shutdown("TOLVASHUTDOWNKEY", "shutdown-secret");
    ScopedEnvironment login("TOLVALOGINKEY", "login-secret");
    // Run in a child so that the stored option stays out of the test process and the listing,
    // which goes to standard error, can be captured.
    testsupport::ChildResult result = testsupport::runInChild([] {
        storeOption("TOLVAPORT", "7000");
        resetBuiltInKeys();
        (void)shutdownKey();
        printEnv();
    });
    ASSERT_TRUE(result.exited);
    // Shows that a listing was written at all; without this the next check would pass on empty
    // output.
    EXPECT_NE(std::string::npos, result.err.find("TOLVAPORT:7000"));
    EXPECT_EQ(std::string::npos, result.err.find("secret")) << result.err;
}

}  // namespace
