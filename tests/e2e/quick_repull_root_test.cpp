// A boss pulled again seconds after its kill, live: the built program
// captures the simulated party at four times its speed, three kills a run,
// each new pull 2 s after the kill, twice; then one more kill and a quit
// right after it, before any save pass. Every kill is saved once, final and
// killed, with the damage meterctl saves for it from the session's capture.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "shell/temp_support.h"
#include "temp_folder.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using namespace e2e;

constexpr int kKillsPerRun = 3;

// The saved fights of a history folder, oldest first: each record file whole.
std::vector<json> saved_records(const fs::path& history) {
    std::vector<json> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(history, ec)) {
        if (entry.path().extension() != ".json" || entry.path().filename() == "index.json") continue;
        json record = json::parse(read_file(entry.path()), nullptr, false);
        if (record.is_object()) out.push_back(std::move(record));
    }
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
        return a.value("startTimeMs", int64_t{0}) < b.value("startTimeMs", int64_t{0});
    });
    return out;
}

bool final_and_killed(const json& record) {
    return record.value("isFinal", false) && record.contains("details") &&
           record["details"].value("bossKilledMs", int64_t{0}) > 0;
}

class QuickRepull : public RootProgramTest {
protected:
    QuickRepull() : RootProgramTest("e2e-quick-repull") {}

    void SetUp() override {
        // No upload leaves the machine.
        ASSERT_NO_FATAL_FAILURE(make_folders({}, R"({"vavUzuve.uploadEnabled": "false"})"));
    }
};

TEST_F(QuickRepull, EveryKillIsSavedFinalAndKilledWithMeterctlsDamage) {
    if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (run under xvfb-run)";
    // Loopback traffic of other programs on this machine would be seen too.
    if (ran_in_own_namespaces("QuickRepull.EveryKillIsSavedFinalAndKilledWithMeterctlsDamage", "e2e-quick-repull"))
        return;
    for (const auto& exe : {kProgram, kMeterctl, kSimulator}) ASSERT_TRUE(fs::exists(exe)) << exe;

    const fs::path log = folder_ / "program.log";
    program_ = spawn({kProgram},
                     {{"APPDATA", (folder_ / "appdata").string()},
                      {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                      {"GDK_BACKEND", "x11"},
                      {"SPDLOG_LEVEL", "info"}},
                     log);
    ASSERT_GT(program_, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("Capture active on") != std::string::npos; }, 120'000))
        << read_file(log);

    const fs::path history = folder_ / "appdata/movrix-dps-meter/history";
    std::vector<fs::path> captures;
    std::vector<size_t> kills;
    std::vector<json> saved;
    const auto simulate = [&](int run, int kill_count) {
        const fs::path capture = folder_ / ("run" + std::to_string(run) + ".pcap");
        captures.push_back(capture);
        kills.push_back(static_cast<size_t>(kill_count));
        // The respawn counts on the capture's clock: 8 s there is 2 s here.
        return spawn({kSimulator, "party", "--kills", std::to_string(kill_count), "--respawn-ms", "8000", "--speed", "4",
                      "--lead-in-ms", "3000", "--linger-ms", "60000", "--live", "--pcap", capture.string()},
                     {}, folder_ / ("simulator" + std::to_string(run) + ".log"));
    };
    const auto end_simulator = [&](pid_t simulator, int run) {
        ::kill(simulator, SIGUSR1);
        EXPECT_EQ(wait_exit(simulator, 30'000), 0)
            << read_file(folder_ / ("simulator" + std::to_string(run) + ".log"));
    };
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const pid_t simulator = simulate(run, kKillsPerRun);
        ASSERT_GT(simulator, 0);
        const size_t expected = static_cast<size_t>(run * kKillsPerRun);
        const bool all_saved = wait_until(
            [&] {
                saved = saved_records(history);
                return saved.size() >= expected && std::all_of(saved.begin(), saved.end(), final_and_killed);
            },
            240'000);
        end_simulator(simulator, run);
        ASSERT_TRUE(all_saved) << json(saved).dump().substr(0, 2000) << "\n" << read_file(log);
    }

    // One more kill, and the player quits 0.3 s after it: the last save at
    // the quit writes it killed, whatever the 5 s passes did.
    {
        SCOPED_TRACE("run 3, quit after the kill");
        // The program notes each boss kill in its log.
        const std::string boss_death = "[BOSS_FINALIZED]";
        const auto deaths = [&] {
            const std::string text = read_file(log);
            size_t count = 0;
            for (size_t at = text.find(boss_death); at != std::string::npos; at = text.find(boss_death, at + 1)) ++count;
            return count;
        };
        const size_t before = deaths();
        const pid_t simulator = simulate(3, 1);
        ASSERT_GT(simulator, 0);
        const bool killed = wait_until([&] { return deaths() > before; }, 240'000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(program_, SIGTERM);
        EXPECT_NE(wait_exit(program_, 30'000), -1) << read_file(log);
        program_ = -1;
        end_simulator(simulator, 3);
        ASSERT_TRUE(killed) << read_file(log);
    }
    saved = saved_records(history);
    ASSERT_EQ(saved.size(), static_cast<size_t>(2 * kKillsPerRun + 1)) << json(saved).dump().substr(0, 2000);

    // meterctl on each run's capture: the same kills with the same damage.
    std::vector<json> offline;
    for (size_t run = 0; run < captures.size(); ++run) {
        const fs::path data = folder_ / ("offline" + std::to_string(run));
        const fs::path answer = folder_ / ("meterctl" + std::to_string(run) + ".out");
        const fs::path offline_log = folder_ / ("meterctl" + std::to_string(run) + ".log");
        const pid_t meterctl = spawn({"/bin/sh", "-c", "exec \"$0\" --data-dir \"$1\" --pcap \"$2\" --finalise get_fight_history >\"$3\"",
                                      kMeterctl, data.string(), captures[run].string(), answer.string()},
                                     {}, offline_log);
        ASSERT_EQ(wait_exit(meterctl, 120'000), 0) << read_file(offline_log);
        const auto fights = saved_records(data / "history");
        ASSERT_EQ(fights.size(), kills[run]) << read_file(offline_log);
        offline.insert(offline.end(), fights.begin(), fights.end());
    }
    for (size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE("fight " + std::to_string(i + 1));
        EXPECT_TRUE(final_and_killed(saved[i])) << saved[i].dump().substr(0, 400);
        EXPECT_TRUE(final_and_killed(offline[i])) << offline[i].dump().substr(0, 400);
        EXPECT_EQ(saved[i].value("totalDamage", int64_t{-1}), offline[i].value("totalDamage", int64_t{-2}));
    }
}

}  // namespace
