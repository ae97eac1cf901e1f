/*
 * Checks that a default the program sets in its own environment is visible to itself but left out
 * of the environment built for helpers, while a value the user had set is kept and passed on.
 */
#include "platform/launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace platform {
namespace {

// Compares whole NAME=value entries, so a variable passed on with another value does not match.
bool handed_on(const std::string& entry) {
    const auto env = helper_environment();
    return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(OwnEnvironmentDefault, ServesTheProgramAndStaysOutOfHelpers) {
    ::unsetenv("MOVRIX_TEST_OWN_DEFAULT");
    ::setenv("MOVRIX_TEST_USER_SET", "user", 1);
    set_own_environment_default("MOVRIX_TEST_OWN_DEFAULT", "1");
    set_own_environment_default("MOVRIX_TEST_USER_SET", "ours");

    ASSERT_NE(::getenv("MOVRIX_TEST_OWN_DEFAULT"), nullptr);
    EXPECT_STREQ(::getenv("MOVRIX_TEST_OWN_DEFAULT"), "1");
    EXPECT_FALSE(handed_on("MOVRIX_TEST_OWN_DEFAULT=1")) << "a default the program set for itself";
    EXPECT_STREQ(::getenv("MOVRIX_TEST_USER_SET"), "user") << "the user's value stands";
    EXPECT_TRUE(handed_on("MOVRIX_TEST_USER_SET=user")) << "and reaches what the program starts";
    ::unsetenv("MOVRIX_TEST_USER_SET");
}

}  // namespace
}  // namespace platform
