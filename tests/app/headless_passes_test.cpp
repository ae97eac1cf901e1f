// The headless ticks' state-only passes against full passes: the same
// simulated session, fed as meterctl feeds it, must save the same fights,
// answer the same afterwards and draw the same main hash seeds.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/fight_save_wiring.h"
#include "app/flow_wiring.h"
#include "app/headless_app.h"
#include "app/invoke_helper.h"
#include "app/setup.h"
#include "app/simulator_support.h"
#include "app/ui_tick_wiring.h"
#include "history/fight_save_task.h"
#include "store/id_set.h"
#include "stream/capture_file_feed.h"
#include "test_paths.h"

extern char** environ;

namespace app {
namespace {

using testing::TempFolder;
using testing::run_simulator;

struct RunAnswers {
    std::string commands;                         // one answer a line
    std::map<std::string, std::string> files;     // the data folder, by relative path
    uint64_t main_seeds = 0;                      // drawn on the feeding thread
    uint64_t ticks = 0;
    bool fed = false;
};

std::map<std::string, std::string> folder_files(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        files[std::filesystem::relative(entry.path(), root).string()] = text.str();
    }
    return files;
}

// As meterctl: start-up, the target mode, the capture with the ticks at its
// clock, one fight save pass, then the commands. On a thread of its own, so
// every run's hash seed sequences start alike.
RunAnswers run_session(const std::filesystem::path& pcap, const std::string& mode, HeadlessPasses passes) {
    TempFolder data;
    RunAnswers out;
    std::thread([&] {
        HeadlessApp core(data.path(), nullptr, 2);
        SetupOptions setup;
        setup.data_folder = data.path();
        auto started = setup_app(core, setup);
        if (!started) return;
        const auto set = testing::invoke(core, "set_target_mode", "{\"mode\":\"" + mode + "\"}");
        if (!set.answer || !*set.answer) return;
        const AppState& state = *started->state;
        DispatcherInputs inputs{state.store,         state.language_tables, state.npc_names,
                                state.port_detector, state.ping,            started->dot_skill_ids};
        CaptureClockTicks ticks(core, passes);
        auto summary = stream::feed_capture_files(std::vector<std::filesystem::path>{pcap}, new_flow_table(inputs),
                                                  [&ticks](int64_t capture_ms) { ticks.advance_to(capture_ms); });
        if (!summary) return;
        ticks.finish();
        out.main_seeds = store::hash_seeds_drawn();
        out.ticks = ticks.ticks();
        if (auto save = fight_save_inputs(core)) {
            history::FightSaveTask task;
            task.run_pass(*save);
        }
        for (const char* command : {"get_dps_snapshot", "get_details_context", "get_fight_history",
                                    "get_replay_fights"}) {
            const auto answer = testing::invoke(core, command);
            out.commands += std::string(command) + ": ";
            out.commands += !answer.answer ? "(none)" : *answer.answer ? **answer.answer : "error " + answer.answer->error();
            out.commands += '\n';
        }
        out.fed = true;
    }).join();
    out.files = folder_files(data.path());
    return out;
}

// Every mode on the party's boss fight and a few minutes of the grind: the
// fights saved, the answers after the feed and the main seeds are those of
// the full passes.
TEST(HeadlessPasses, StateOnlyPassesLeaveWhatFullPassesLeave) {
    TempFolder scratch;
    const auto party = scratch.path() / "party.pcap";
    const auto grind = scratch.path() / "grind.pcap";
    ASSERT_TRUE(run_simulator({"party", "--pcap", party.string()}));
    ASSERT_TRUE(run_simulator({"grind", "--seconds", "900", "--pcap", grind.string()}));
    const char* modes[] = {"lastHitByMe", "mostDamage", "mostRecent", "autoTargets",
                           "bossTargets", "allTargets", "trainTargets", "pvpTargets"};
    // Tables made once per process draw their seeds in the first run.
    (void)run_session(party, "lastHitByMe", HeadlessPasses::Full);
    for (const auto& pcap : {party, grind}) {
        for (const std::string mode : modes) {
            const std::string where = pcap.filename().string() + ", " + mode;
            const RunAnswers full = run_session(pcap, mode, HeadlessPasses::Full);
            const RunAnswers state_only = run_session(pcap, mode, HeadlessPasses::StateOnly);
            ASSERT_TRUE(full.fed && state_only.fed) << where;
            EXPECT_GT(full.ticks, 100u) << where;
            EXPECT_EQ(state_only.ticks, full.ticks) << where;
            EXPECT_EQ(state_only.commands, full.commands) << where;
            EXPECT_EQ(state_only.main_seeds, full.main_seeds) << where;
            EXPECT_EQ(state_only.files.size(), full.files.size()) << where;
            for (const auto& [name, text] : full.files) {
                auto other = state_only.files.find(name);
                ASSERT_NE(other, state_only.files.end()) << where << ": " << name;
                EXPECT_EQ(other->second, text) << where << ": " << name;
            }
        }
    }
}

}  // namespace
}  // namespace app
