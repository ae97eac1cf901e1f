/*
 * Pins down how the game's process is recognised: an image name must equal the game's, ignoring
 * ASCII letter case, and a walk over a /proc-style tree returns the matching pids in ascending
 * order. Most walks run on a fixture tree the test writes itself, so names, pids and half-gone
 * processes are known exactly. The last test walks the machine's real processes, with renamed
 * children as samples. The quoted text forms used in log lines are checked here too.
 */
#include "platform/window_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform_support.h"

namespace platform {
namespace {

using namespace std::string_literals;

TEST(IsGameImageName, ExactNameInAnyLetterCase) {
    // The `s` suffix keeps the NUL inside "aion2.exe\0", making it a ten-character name that must
    // fail. Without the suffix the string would stop at the NUL and match.
    const std::pair<std::string, bool> cases[] = {
        {"aion2.exe", true},       {"AION2.EXE", true},  {"Aion2.Exe", true},   {"aion2.exe.bak", false},
        {"xaion2.exe", false},     {"aion2.ex", false},  {"aion2", false},      {" aion2.exe", false},
        {"aion2.exe\0"s, false},   {"", false},          {"aion2launcher.exe", false},
        {"a\xC4\xB0on2.exe", false},  // non-ASCII capital I does not fold
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(is_game_image_name(name), expected) << name;
}

TEST(LogForms, QuotedTextsAndCaptureTools) {
    EXPECT_EQ(debug_quoted("aion2.exe"), "\"aion2.exe\"");
    EXPECT_EQ(debug_quoted("C:\\a \"b\""), "\"C:\\\\a \\\"b\\\"\"");
    // Control characters without a short escape are written as lowercase hex in braces, while the
    // UTF-8 bytes of the next case pass through unchanged.
    EXPECT_EQ(debug_quoted("x\ny\tz\x1b"), "\"x\\ny\\tz\\u{1b}\"");
    EXPECT_EQ(debug_quoted("\xC3\xA9"), "\"\xC3\xA9\"");
    EXPECT_EQ(to_log_string({ForegroundCaptureTool::Kind::Known, "sharex.exe"}), "Known(\"sharex.exe\")");
    EXPECT_EQ(to_log_string({ForegroundCaptureTool::Kind::Shaped, "obs\"64"}), "Shaped(\"obs\\\"64\")");
}

TEST(FindGameProcesses, MatchesImageNamesFromAProcTree) {
    testing::ProcFixture proc;
    proc.add_process(1, "/sbin/init\0"s, "systemd", 1);
    proc.add_process(2, "", "kthreadd", 1);
    // argv[0] ends at the first NUL, so "-launch" takes no part in the match, and the folders
    // before the last separator are dropped.
    proc.add_process(700, "C:\\Program Files\\AION2\\Aion2.exe\0-launch\0"s, "Aion2.exe", 1);
    proc.add_process(90, "", "aion2.exe", 1);  // no command line: the comm name counts
    proc.add_process(300, "/games/aion2.exe.bak\0"s, "aion2.exe.bak", 1);
    proc.add_process(400, "xaion2.exe\0"s, "xaion2.exe", 1);
    proc.add_process(500, "/opt/aion2-launcher\0"s, "aion2.exe", 1);  // argv[0] wins over comm
    proc.add_process(1000, "Z:/games/AION2.EXE\0"s, "AION2.EXE", 1);
    proc.write("600/status", "");  // ended while listed
    // The comm text would match, but "self" is not a pid, so the result must not gain an entry
    // from it.
    proc.write("self/comm", "aion2.exe\n");
    proc.write("stat", "btime 1\n");

    // The order is numeric, not the order of adding (700 before 90) and not that of text, which
    // would put 1000 first.
    EXPECT_EQ(find_game_processes(false, proc.root()), (std::vector<uint32_t>{90, 700, 1000}));
    EXPECT_EQ(find_game_processes(true, proc.root()), (std::vector<uint32_t>{90, 700, 1000}));
    EXPECT_TRUE(find_game_processes(true, proc.root() + "/missing").empty());
}

// Names are remembered between walks; a started or ended process still shows
// in the very next walk, and a reused pid is read afresh.
TEST(FindGameProcesses, NextWalkSeesStartedEndedAndReusedPids) {
    testing::ProcFixture proc;
    proc.add_process(1, "/sbin/init\0"s, "systemd", 1);
    proc.add_process(700, "C:\\AION2\\aion2.exe\0"s, "aion2.exe", 1);
    proc.add_process(800, "/usr/bin/editor\0"s, "editor", 1);
    EXPECT_EQ(find_game_processes(false, proc.root()), (std::vector<uint32_t>{700}));

    proc.add_process(900, "Z:/games/aion2.exe\0"s, "aion2.exe", 1);  // started
    std::filesystem::remove_all(std::filesystem::path(proc.root()) / "700");  // ended
    EXPECT_EQ(find_game_processes(false, proc.root()), (std::vector<uint32_t>{900}));

    // The walk that follows sees pid 800 missing before the game takes that number, so "editor"
    // must not stick to it.
    std::filesystem::remove_all(std::filesystem::path(proc.root()) / "800");
    EXPECT_EQ(find_game_processes(false, proc.root()), (std::vector<uint32_t>{900}));
    proc.add_process(800, "Z:/games/aion2.exe\0"s, "aion2.exe", 2);  // pid 800 reused by the game
    EXPECT_EQ(find_game_processes(false, proc.root()), (std::vector<uint32_t>{800, 900}));
}

TEST(FindGameProcesses, FindsRenamedLiveProcesses) {
    struct Case {
        std::string argv0;
        bool game;
    };
    const Case cases[] = {
        {"C:\\Games\\aion2.exe", true}, {"/opt/game/AION2.EXE", true}, {"aion2.exe", true},
        {"aion2.exe.bak", false},       {"xaion2.exe", false},          {"C:\\Games\\aion2.exe\\", false},
    };
    // The children stay owned until the test ends, and each sleeps for 60 seconds, so they are
    // there to be found during the walk.
    std::vector<std::unique_ptr<testing::RenamedChild>> children;
    for (const Case& c : cases) {
        children.push_back(std::make_unique<testing::RenamedChild>("/bin/sleep", c.argv0, std::vector<std::string>{"60"}));
    }
    auto game_pids = find_game_processes(true);
    EXPECT_TRUE(std::is_sorted(game_pids.begin(), game_pids.end()));
    for (size_t i = 0; i < children.size(); ++i) {
        // Looks for each child's pid instead of comparing whole lists, because the machine may run
        // other processes that match.
        bool found = std::find(game_pids.begin(), game_pids.end(), static_cast<uint32_t>(children[i]->pid())) !=
                     game_pids.end();
        EXPECT_EQ(found, cases[i].game) << cases[i].argv0;
    }
}

}  // namespace
}  // namespace platform
