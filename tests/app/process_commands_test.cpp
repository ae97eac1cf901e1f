/*
 * Checks how the program decides that it may capture packets, and what the two process commands
 * answer. The decision is tested as a plain function of a user id and the text of a Linux process
 * status, so no real privileges are needed; the commands run by name against a windowless app.
 */
#include "app/process_commands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "app/invoke_helper.h"

namespace app {
namespace {

TEST(ProcessCommands, ElevationMeansRootOrRawSocketsInTheEffectiveSet) {
    struct Case {
        uid_t uid;
        const char* status;
        bool elevated;
    };
    // Bit 13 of CapEff, 0x2000, is CAP_NET_RAW: 0x3000 contains it, 0x1000 does not. Root needs no
    // status text, while an empty or non-hexadecimal value counts as not elevated.
    const Case cases[] = {
        {0, "", true},
        {1000, "Name:\tmeter\nCapInh:\t0000000000000000\nCapEff:\t0000000000002000\n", true},
        {1000, "CapEff:\t0000000000003000\n", true},
        {1000, "CapEff:\t000001ffffffffff\n", true},
        {1000, "CapEff:\t0000000000001000\n", false},  // CAP_NET_ADMIN alone
        {1000, "CapPrm:\t0000000000002000\nCapEff:\t0000000000000000\n", false},
        {1000, "CapEff:\t0000000000000000\n", false},
        {1000, "", false},
        {1000, "CapEff:\t\n", false},
        {1000, "CapEff:\tzz02000\n", false},
        {1000, "CapEff:\t0000000000002000\nCapEff:\t0000000000000000\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(elevated_from_status(c.uid, c.status), c.elevated) << c.uid << " " << c.status;
    }
}

TEST(ProcessCommands, IsAdminAnswersTheProcessElevation) {
    testing::TempFolder folder;
    HeadlessApp core(folder.path());
    auto answer = *testing::invoke(core, "is_admin").answer;
    EXPECT_EQ(answer, std::string(is_process_elevated() ? "true" : "false"));
    // Run as root, the expected answer is known without asking the function under test.
    if (geteuid() == 0) {
        EXPECT_EQ(answer, std::string("true"));
    }
}

TEST(ProcessCommands, QuitAppEndsTheEventLoopWithCodeZero) {
    testing::TempFolder folder;
    HeadlessApp core(folder.path());
    // No exit code is set before the command, so the 0 below comes from quit_app.
    EXPECT_FALSE(core.exit_code());
    EXPECT_EQ(*testing::invoke(core, "quit_app").answer, std::string("null"));
    EXPECT_EQ(core.exit_code(), 0);
}

}  // namespace
}  // namespace app
