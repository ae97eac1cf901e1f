// The live fight save task against meterctl's passes on the capture's clock:
// the same session must give the same saved fights.
#include "app/fight_save_wiring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/flow_wiring.h"
#include "app/headless_app.h"
#include "app/invoke_helper.h"
#include "app/setup.h"
#include "app/simulator_support.h"
#include "app/ui_tick_wiring.h"
#include "common/clock.h"
#include "history/fight_history.h"
#include "history/fight_save_task.h"
#include "store/hits.h"
#include "stream/capture_file_feed.h"

namespace app {
namespace {

using testing::TempFolder;
using testing::run_simulator;

struct SavedFight {
    bool is_final = false;
    std::optional<int64_t> killed_ms;
    int64_t total_damage = 0;
};

std::map<std::string, SavedFight> saved_fights(const history::FightHistory& history) {
    std::map<std::string, SavedFight> out;
    for (const auto& summary : history::list_fights(history)) {
        auto record = history::read_fight_record(history, summary.id);
        if (!record) continue;
        out[summary.id] = {record->is_final, record->details.boss_killed_ms, record->total_damage};
    }
    return out;
}

// Feeds the capture as meterctl does, ticks on its clock, with the fight
// saves of `live`: the live task's passes (every `period_ms` of the
// capture's clock, and at once when the store asks for one), else meterctl's.
std::map<std::string, SavedFight> run_saves(const std::filesystem::path& pcap, bool live, int64_t period_ms = 0) {
    TempFolder data;
    std::map<std::string, SavedFight> out;
    std::thread([&] {
        HeadlessApp core(data.path(), nullptr, 2);
        SetupOptions setup;
        setup.data_folder = data.path();
        auto started = setup_app(core, setup);
        ASSERT_TRUE(started);
        const AppState& state = *started->state;
        DispatcherInputs inputs{state.store,         state.language_tables, state.npc_names,
                                state.port_detector, state.ping,            started->dot_skill_ids};
        CaptureClockTicks ticks(core);
        CaptureClockSaves capture_saves(core);
        history::FightSaveTask task;
        bool asked = false;
        if (live) store::attach_kill_saves(*state.store, [&asked] { asked = true; });
        std::optional<int64_t> next_pass;
        auto pass_at = [&](int64_t capture_ms) {
            const common::NowOverride now(capture_ms);
            if (auto in = fight_save_inputs(core)) task.run_pass(*in);
        };
        auto feed = [&](int64_t capture_ms) {
            ticks.advance_to(capture_ms);
            if (!live) {
                capture_saves.advance_to(capture_ms);
                return;
            }
            if (!next_pass) next_pass = capture_ms + period_ms;
            if (asked) {
                asked = false;
                pass_at(capture_ms);
            }
            // A killed boss is pulled again before the next pass: no
            // pass of the grid falls between a kill and its boss's next hit.
            if (capture_ms >= *next_pass && store::kills_not_taken(*state.store).empty()) {
                pass_at(capture_ms);
                next_pass = capture_ms + period_ms;
            }
        };
        auto summary = stream::feed_capture_files(std::vector<std::filesystem::path>{pcap}, new_flow_table(inputs), feed);
        ASSERT_TRUE(summary);
        ticks.finish();
        // The last kill had no pass since: this one, as at the program's end.
        if (live) {
            if (auto in = fight_save_inputs(core)) task.run_pass(*in);
        } else {
            capture_saves.finish();
        }
        out = saved_fights(*state.history);
    }).join();
    return out;
}

// Three kills of the party's boss, each pulled again a few seconds after
// its kill, between two passes of the live task: each killed fight is saved
// once, final and killed, with the whole of its damage, as meterctl saves
// it. The session as its capture file times it (the task's 5 s are 20 s of
// it at speed 4), and a session timed as the live program sees it at that
// speed (fights of 18 s, the boss back 2 s after its kill).
TEST(LiveFightSaves, AKillPulledAgainBeforeTheNextPassIsSavedOnceFinalAndKilled) {
    struct Case {
        std::vector<std::string> session;
        int64_t period_ms;
    };
    const Case cases[] = {
        {{"--respawn-ms", "8000"}, 20'000},
        {{"--seconds", "18", "--respawn-ms", "2000"}, 5'000},
    };
    TempFolder scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session.back());
        const auto pcap = scratch.path() / ("kills" + c.session.back() + ".pcap");
        std::vector<std::string> args{"party", "--kills", "3", "--pcap", pcap.string()};
        args.insert(args.end(), c.session.begin(), c.session.end());
        ASSERT_TRUE(run_simulator(args));

        const auto meterctl = run_saves(pcap, false);
        ASSERT_EQ(meterctl.size(), 3u);
        for (const auto& [id, fight] : meterctl) {
            EXPECT_TRUE(fight.is_final && fight.killed_ms) << id;
        }

        const auto live = run_saves(pcap, true, c.period_ms);
        ASSERT_EQ(live.size(), meterctl.size());
        for (const auto& [id, fight] : meterctl) {
            SCOPED_TRACE(id);
            const auto saved = live.find(id);
            ASSERT_NE(saved, live.end());
            EXPECT_TRUE(saved->second.is_final);
            EXPECT_EQ(saved->second.killed_ms, fight.killed_ms);
            EXPECT_EQ(saved->second.total_damage, fight.total_damage);
        }
    }
}

}  // namespace
}  // namespace app
