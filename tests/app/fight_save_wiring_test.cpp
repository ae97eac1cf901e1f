#include "app/fight_save_wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "analysis/dps_calculator.h"
#include "app/app_state.h"
#include "app/headless_app.h"
#include "common/folder_lock.h"
#include "history/fight_history.h"
#include "history/fight_save_task.h"
#include "history/snapshot_fixture.h"
#include "logging/logger.h"
#include "temp_folder.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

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

}  // namespace
}  // namespace app
