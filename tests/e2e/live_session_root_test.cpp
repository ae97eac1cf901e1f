// The whole road on one machine: the built program captures a simulated
// party fight served live on loopback to a client named like the game; after
// the kill every player's damage on the boss equals the scenario's sums, in
// the live figures and in meterctl's answer for the same session's capture
// file; the fight is saved in the history, and a boss killed twice more
// under the same id adds two fights. A screenshot of the main window lands
// in the build folder.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "e2e/e2e_windows.h"
#include "shell/temp_support.h"
#include "temp_folder.h"
#include "test_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using namespace e2e;

// Writes the program's main window as an RGB PNG; the error, or empty.
std::string screenshot(pid_t pid, const fs::path& file) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return "no display";
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::string error;
    const auto found = find_window(display, "movrix", pid);
    if (!found) {
        error = "no main window";
    } else if (const auto rgb = pixels(display, found->x, found->y, found->width, found->height); rgb.empty()) {
        error = "the window's image could not be read";
    } else if (!write_png(file, rgb, found->width, found->height)) {
        error = "the PNG could not be written";
    }
    XCloseDisplay(display);
    return error;
}

class LiveSession : public RootProgramTest {
protected:
    LiveSession() : RootProgramTest("e2e-live-session") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_folders({"offline"}, R"({"vavUzuve.obsEnabled": "true"})"));
        capture_ = fs::path(test_paths::build_dir()) / "e2e_live_session.pcap";
        sums_ = folder_ / "sums.json";
    }

    fs::path capture_, sums_;
};

TEST_F(LiveSession, TheMeterShowsTheScenarioSumsLiveAndFromTheCapture) {
    if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (run under xvfb-run)";
    // The streaming page's port and the loopback traffic of other
    // programs on this machine would be seen too.
    if (ran_in_own_namespaces("LiveSession.TheMeterShowsTheScenarioSumsLiveAndFromTheCapture", "e2e-live-session"))
        return;
    for (const auto& exe : {kProgram, kMeterctl, kSimulator}) ASSERT_TRUE(fs::exists(exe)) << exe;
    ASSERT_FALSE(http_get(kStreamingPort, "/snapshot")) << "the streaming page's port is taken by another program";

    const fs::path log = folder_ / "program.log";
    program_ = spawn({kProgram},
                     {{"APPDATA", (folder_ / "appdata").string()},
                      {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                      {"GDK_BACKEND", "x11"},
                      {"SPDLOG_LEVEL", "info"}},
                     log);
    ASSERT_GT(program_, 0);
    // A loaded machine takes its time over the first start of a web view.
    ASSERT_TRUE(wait_until(
        [&] {
            return read_file(log).find("Capture active on") != std::string::npos &&
                   http_get(kStreamingPort, "/snapshot").has_value();
        },
        120'000))
        << read_file(log);

    // Six times the scenario's speed; the lead-in lets the meter see the
    // client's connection before the first bytes, and the connection stays
    // open after the fight, as the game's does, until the meter has settled.
    const fs::path simulator_log = folder_ / "simulator.log";
    const pid_t simulator = spawn({kSimulator, "party", "--seconds", "60", "--speed", "6", "--lead-in-ms", "3000",
                                   "--linger-ms", "120000", "--live", "--pcap", capture_.string(), "--sums",
                                   sums_.string()},
                                  {}, simulator_log);
    ASSERT_GT(simulator, 0);
    // The capture file and the sums are written before the session is served.
    ASSERT_TRUE(wait_until([&] { return read_file(simulator_log).find("serving on") != std::string::npos; }, 60'000))
        << read_file(simulator_log);
    const json sums = json::parse(read_file(sums_));
    const auto expected = expected_boss_damage(sums);
    ASSERT_EQ(expected.size(), 6u);

    // The page's document is rebuilt from the meter's snapshot every tick.
    json live;
    const bool settled = wait_until(
        [&] {
            const auto text = http_get(kStreamingPort, "/snapshot");
            if (!text) return false;
            live = json::parse(*text, nullptr, false);
            return !live.is_discarded() && live.value("bossDead", false) &&
                   damage_by_player(live.at("rows"), "id", "damage") == expected;
        },
        60'000);
    ::kill(simulator, SIGUSR1);
    EXPECT_EQ(wait_exit(simulator, 30'000), 0) << read_file(simulator_log);
    EXPECT_TRUE(settled) << "live: " << live.dump() << "\nsums: " << sums.dump() << "\n" << read_file(log);
    EXPECT_EQ(live.value("target", ""), sums.at("bossName").get<std::string>());
    std::map<int64_t, std::string> names;
    for (const json& row : live.at("rows")) names[row.at("id").get<int64_t>()] = row.at("nickname").get<std::string>();
    for (const json& player : sums.at("players")) {
        EXPECT_EQ(names[player.at("id").get<int64_t>()], player.at("name").get<std::string>());
    }

    // The fight save task keeps the kill in the history, as the demo's fight.
    const fs::path index = folder_ / "appdata/movrix-dps-meter/history/index.json";
    json history;
    EXPECT_TRUE(wait_until(
        [&] {
            history = json::parse(read_file(index), nullptr, false);
            return history.is_array() && !history.empty();
        },
        30'000))
        << read_file(log);
    if (history.is_array() && !history.empty()) {
        EXPECT_EQ(history.size(), 1u) << history.dump();
        EXPECT_EQ(history[0].value("bossName", ""), sums.at("bossName").get<std::string>());
        EXPECT_EQ(history[0].value("isLive", true), false);
    }

    // The same boss pulled again twice, each time under its id, after the
    // party stood idle: each kill is a fight of its own in the history.
    // The lead-in keeps the first pull more than 30 s after the last fight.
    const fs::path again_log = folder_ / "simulator-again.log";
    const pid_t again = spawn({kSimulator, "party", "--kills", "2", "--seconds", "60", "--respawn-ms", "200000",
                               "--speed", "6", "--lead-in-ms", "31000", "--linger-ms", "120000", "--live"},
                              {}, again_log);
    ASSERT_GT(again, 0);
    json saved;
    EXPECT_TRUE(wait_until(
        [&] {
            saved = json::parse(read_file(index), nullptr, false);
            return saved.is_array() && saved.size() >= 3 &&
                   std::all_of(saved.begin(), saved.end(), [](const json& f) { return f.value("bossKilledMs", 0) > 0; });
        },
        240'000))
        << saved.dump() << "\n" << read_file(log);
    ::kill(again, SIGUSR1);
    EXPECT_EQ(wait_exit(again, 30'000), 0) << read_file(again_log) << "\nsaved: " << saved.dump();
    if (saved.is_array()) {
        EXPECT_EQ(saved.size(), 3u) << saved.dump();
        std::set<std::string> ids;
        for (const json& fight : saved) {
            ids.insert(fight.value("id", ""));
            EXPECT_EQ(fight.value("targetId", 0), 50000) << fight.dump();
        }
        EXPECT_EQ(ids.size(), saved.size()) << saved.dump();
    }

    const fs::path picture = fs::path(test_paths::build_dir()) / "e2e_live_session.png";
    EXPECT_EQ(screenshot(program_, picture), "");
    EXPECT_GT(fs::exists(picture) ? fs::file_size(picture) : 0u, 1'000u);

    // The program ends on the signal's default action.
    ::kill(program_, SIGTERM);
    EXPECT_NE(wait_exit(program_, 30'000), -1) << read_file(log);
    program_ = -1;

    // The same session from its capture file, without windows.
    const fs::path offline_log = folder_ / "meterctl.log";
    const fs::path answer = folder_ / "meterctl.out";
    const pid_t meterctl = spawn({"/bin/sh", "-c",
                                  "exec \"$0\" --data-dir \"$1\" --pcap \"$2\" get_dps_snapshot >\"$3\"", kMeterctl,
                                  (folder_ / "offline").string(), capture_.string(), answer.string()},
                                 {}, offline_log);
    ASSERT_EQ(wait_exit(meterctl, 120'000), 0) << read_file(offline_log);
    const json snapshot = json::parse(read_file(answer));
    ASSERT_TRUE(snapshot.contains("map")) << snapshot.dump();
    std::map<int64_t, int64_t> offline;
    for (const auto& [id, row] : snapshot.at("map").items()) {
        offline[std::stoll(id)] = static_cast<int64_t>(row.at("amount").get<double>());
    }
    EXPECT_EQ(offline, expected) << snapshot.dump();
    EXPECT_EQ(snapshot.value("bossDead", false), true);
    EXPECT_EQ(snapshot.value("targetName", ""), live.value("target", "-"));
}

}  // namespace
