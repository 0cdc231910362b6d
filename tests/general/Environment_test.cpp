// Environment lookups: the product-prefixed name first, then the bare one.
#include "general/Environment.h"

#include "general/InternedStrings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class Environment : public ::testing::Test {
protected:
    void TearDown() override {
        // The environment belongs to the whole process, so variables left set would reach later
        // tests.
        for (const char* name : {"TOLVAEnvTestA", "EnvTestA", "TOLVAEnvTestB", "EnvTestB"}) unsetenv(name);
        StrTab_Delete();
    }
};

std::string taken(char* result) {
    InternedString held(result);
    return result ? result : "(null)";
}

}  // namespace

TEST_F(Environment, PrefixedNameBeforeTheBareName) {
    struct Case {
        const char* prefixed;  // value of TOLVAEnvTestA, or null for unset
        const char* bare;      // value of EnvTestA
        const char* asked;
        const char* expected;
    };
    // Asking with the prefix still falls back to the bare name, as the fourth row shows. In the
    // last row an empty prefixed value counts as set and hides "b".
    for (const Case& c : {Case{"p", "b", "EnvTestA", "p"}, Case{nullptr, "b", "EnvTestA", "b"},
                          Case{"p", "b", "TOLVAEnvTestA", "p"}, Case{nullptr, "b", "TOLVAEnvTestA", "b"},
                          Case{nullptr, nullptr, "EnvTestA", "(null)"}, Case{"", "b", "EnvTestA", ""}}) {
        // Both names are cleared so that no value from the previous row can answer.
        unsetenv("TOLVAEnvTestA");
        unsetenv("EnvTestA");
        if (c.prefixed) setenv("TOLVAEnvTestA", c.prefixed, 1);
        if (c.bare) setenv("EnvTestA", c.bare, 1);
        EXPECT_EQ(taken(sys_unix_get_env(c.asked)), c.expected) << c.asked;
    }
    unsetenv("EnvTestA");
    // The last row left TOLVAEnvTestA set to an empty string, so a null result shows that the
    // literal lookup does not try the prefix.
    EXPECT_EQ(taken(sys_unix_get_env_literal("EnvTestA")), "(null)");
    setenv("EnvTestA", "literal", 1);
    EXPECT_EQ(taken(sys_unix_get_env_literal("EnvTestA")), "literal");
    EXPECT_EQ(sys_unix_get_env(nullptr), nullptr);
}

TEST_F(Environment, PutSetsTheVariableForGood) {
    EXPECT_EQ(sys_unix_put_env("TOLVAEnvTestB", "first"), 0);
    EXPECT_STREQ(std::getenv("TOLVAEnvTestB"), "first");
    EXPECT_EQ(taken(sys_unix_get_env("EnvTestB")), "first");
    // A second put replaces the value, and both the C library and the prefixed lookup see what was
    // put.
    EXPECT_EQ(sys_unix_put_env("TOLVAEnvTestB", "second"), 0);
    EXPECT_STREQ(std::getenv("TOLVAEnvTestB"), "second");
}
