// The fight save task as the program runs it: the last saves at the end,
// and the live passes against meterctl's on the capture's clock (the same
// session must give the same saved fights).
#include "app/fight_save_wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/flow_wiring.h"
#include "app/headless_app.h"
#include "app/invoke_helper.h"
#include "app/setup.h"
#include "app/simulator_support.h"
#include "app/ui_tick_wiring.h"
#include "common/clock.h"
#include "common/folder_lock.h"
#include "history/fight_history.h"
#include "history/fight_save_task.h"
#include "history/snapshot_fixture.h"
#include "logging/logger.h"
#include "store/hits.h"
#include "stream/capture_file_feed.h"
#include "temp_folder.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;
using testing::run_simulator;

constexpr store::EntityId kFirstBoss = 5000;
constexpr store::EntityId kSecondBoss = 6000;

// The program's state over a small combat store, with a fight save task
// that runs only the passes a test asks for, on the writer thread.
struct QuitFixture {
    TempFolder folder;
    history::fixture::SnapshotStore f;
    HeadlessApp app{folder.path()};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<history::FightSaveTask> task;

    QuitFixture() {
        state->store = f.store;
        state->calculator.value = std::move(f.calc);
        state->history = history::open_fight_history(folder.path());
        app.manage<AppState>(state);
        keep_unwritten_fights(app);
        task = app.state<history::FightSaveTask>();
    }
    // A boss killed at its last hit, `idle_ms` ago.
    void killed(store::EntityId boss, int64_t idle_ms) {
        f.boss(boss);
        f.fight(boss, 1001, 20'000, idle_ms, 3000);
        f.dead(boss);
        f.s.death_time_ms[boss] = f.now - idle_ms;
        f.s.confirmed_kills.insert(boss);
        f.s.damage_generation += 2;
    }
    void pass() {
        run_on_writer(app, [this] {
            task->run_pass(*fight_save_inputs(app));
            tell_unsaved_fights(app);
        });
    }
    size_t waiting() {
        size_t n = 0;
        run_on_writer(app, [&] { n = task->unsaved_records().size(); });
        return n;
    }
};

// A fight whose save found the history locked waits in the task; at quit
// one last pass writes it with the boss fight killed since the last pass,
// final and killed, once the other process has let go. Still held, the
// quit gives up within about a second (not the writes' 20 s bound) and the
// log names each fight left with the true reason, and nothing else.
TEST(LastFightSaves, WriteTheWaitingAndTheCurrentFightsOrNameThemWithWhy) {
    for (const bool held_at_quit : {false, true}) {
        SCOPED_TRACE(held_at_quit ? "lock held through the quit" : "lock let go before the quit");
        QuitFixture q;
        q.killed(kFirstBoss, 30'000);
        q.state->history->set_lock_wait(0ms);
        std::optional<common::FolderLock> held = common::FolderLock::try_acquire(q.state->history->folder());
        ASSERT_TRUE(held && held->held());
        q.pass();
        ASSERT_EQ(q.waiting(), 1u);
        EXPECT_TRUE(history::list_fights(*q.state->history).empty());

        // Killed after the last pass, before the quit.
        q.killed(kSecondBoss, 1'000);
        q.state->history->set_lock_wait(history::kHistoryLockWait);
        if (!held_at_quit) held.reset();

        logging::LogCapture log(logging::Level::Warn);
        const auto start = std::chrono::steady_clock::now();
        LastFightSaves last(q.app, true);
        const auto left = last.finish();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

        const auto fights = history::list_fights(*q.state->history);
        if (!held_at_quit) {
            EXPECT_TRUE(left.empty());
            ASSERT_EQ(fights.size(), 2u);
            for (const auto& fight : fights) {
                auto record = history::read_fight_record(*q.state->history, fight.id);
                ASSERT_TRUE(record) << record.error();
                EXPECT_TRUE(record->is_final) << fight.id;
                EXPECT_TRUE(record->details.boss_killed_ms.has_value()) << fight.id;
            }
            EXPECT_TRUE(log.matching("[FIGHT_SAVE]").empty());
        } else {
            EXPECT_TRUE(fights.empty());
            ASSERT_EQ(left.size(), 2u);
            const auto told = log.matching("[FIGHT_SAVE]");
            ASSERT_EQ(told.size(), 2u);
            for (const auto& fight : left) {
                EXPECT_TRUE(fight.reason.starts_with("History busy: ")) << fight.reason;
                EXPECT_EQ(std::count_if(told.begin(), told.end(),
                                        [&](const std::string& line) {
                                            return line.find("fight " + fight.id + " ") != std::string::npos &&
                                                   line.find(" not saved: History busy: ") != std::string::npos;
                                        }),
                          1)
                    << fight.id;
            }
        }
        // The pages were told of the fight waiting, then of what is left.
        std::vector<std::string> unsaved;
        for (const auto& event : q.app.events()) {
            if (event.name == kHistoryUnsavedEvent) unsaved.push_back(event.payload_json);
        }
        ASSERT_FALSE(unsaved.empty());
        EXPECT_EQ(unsaved.back(), held_at_quit ? std::string(R"({"reason":")") + left[0].reason + R"(","waiting":2})"
                                               : R"({"reason":"","waiting":0})");
        // No pass runs after the last one.
        q.pass();
        EXPECT_EQ(history::list_fights(*q.state->history).size(), fights.size());
    }
}

// A pass waiting for another process's lock when the program ends stops
// waiting at once: the quit is not held up for the writes' 20 s bound.
TEST(LastFightSaves, APassWaitingForTheLockAtQuitIsStopped) {
    QuitFixture q;
    q.killed(kFirstBoss, 30'000);
    std::optional<common::FolderLock> held = common::FolderLock::try_acquire(q.state->history->folder());
    ASSERT_TRUE(held && held->held());
    asio::post(q.app.runtime().writer(), [&q] { q.task->run_pass(*fight_save_inputs(q.app)); });

    const auto start = std::chrono::steady_clock::now();
    LastFightSaves last(q.app, true);
    const auto left = last.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].reason.starts_with("History busy: ")) << left[0].reason;
}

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
