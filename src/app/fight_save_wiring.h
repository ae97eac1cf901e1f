#pragma once
// The fight save task: turns boss fights into saved fight records. Its
// passes live in history/; here they meet the program's state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.h"
#include "history/fight_save_task.h"

namespace app {

class AppHandle;

// What a pass reaches in the managed state, with the uploads bound to the
// program; none before the state is handed over.
std::optional<history::FightSaveInputs> fight_save_inputs(AppHandle& app);

// Starts the task on the run time: a pass 5 s after the start and 5 s after
// the end of each pass, for the life of the program, on the writer thread.
void finalise_fight(AppHandle& app);

// Hands fights another task could not save, and why, to the live task, whose later
// passes save them (neither backfilled nor uploaded), and waits until it has
// them; false when the live task does not run.
bool hand_unsaved_fights_over(AppHandle& app, std::vector<history::FightRecord> records, std::string why);

// A task that only takes over the fights a replay could not write, with no
// passes of its own until the last (meterctl, where no live task runs).
void keep_unwritten_fights(AppHandle& app);

// Sent to the pages when the number of fights the live task holds unwritten
// or the reason changes: {"waiting": count, "reason": text ("" with none)}.
inline constexpr std::string_view kHistoryUnsavedEvent = "history-unsaved";
// On the writer thread after a pass of the live task: the pages hear of a
// change.
void tell_unsaved_fights(AppHandle& app);
// The same object as the event, as it stands now.
Result<std::string> get_history_unsaved(const CommandCall& call);

// Runs `job` on the writer thread, after the writes queued before it, and
// waits for it (at once when called there).
void run_on_writer(AppHandle& app, const std::function<void()>& job);

// How long the last saves wait for another process's history lock.
inline constexpr std::chrono::milliseconds kFightsExitWait{1000};

struct UnwrittenFight {
    std::string id;
    std::string boss_name;
    std::string reason;
};

// The end of the program. Started, it stops every wait for another
// process's history lock and queues one last pass of the live task on the
// writer thread, which waits at most `bound` for the lock: the fights
// still waiting and, with `current_fights`, the boss fights of the current
// combat as they stand. `finish` waits for that pass, logs each fight left
// unwritten with why, and answers them.
class LastFightSaves {
public:
    LastFightSaves(AppHandle& app, bool current_fights, std::chrono::milliseconds bound = kFightsExitWait);
    std::vector<UnwrittenFight> finish();

private:
    std::shared_ptr<std::promise<std::vector<UnwrittenFight>>> done_;
    std::future<std::vector<UnwrittenFight>> left_;
    bool started_ = false;
};

// The task beside a recorded feed (meterctl --pcap --finalise, the
// packet-log replay): one pass at the end, and, at the recording's time, one
// once a boss killed since the last stands again at full HP, so that its new
// pull, however soon after the kill, does not replace the kill's fight
// unsaved (the live task saves that fight on one of its passes between).
class CaptureClockSaves {
public:
    using Inputs = std::function<std::optional<history::FightSaveInputs>()>;
    // The passes reach the program's state as the live task's do.
    explicit CaptureClockSaves(AppHandle& app);
    // The passes reach what `inputs` gives.
    explicit CaptureClockSaves(Inputs inputs) : inputs_(std::move(inputs)) {}
    void advance_to(int64_t capture_ms);
    void finish();
    // The fights whose save has failed so far and the last failure's text.
    const std::vector<history::FightRecord>& unsaved() const { return task_.unsaved_records(); }
    const std::string& last_save_error() const { return task_.last_save_error(); }
    std::vector<history::FightRecord> take_unsaved() { return task_.take_unsaved(); }
    // Once one save failed no later pass tries another.
    void try_saves_once() { task_.try_saves_once(); }
    // Each pass runs through `run` (the replay's on the writer thread).
    void run_passes_through(std::function<void(const std::function<void()>&)> run) { run_ = std::move(run); }

private:
    void pass(const history::FightSaveInputs& inputs, std::optional<int64_t> at_ms);

    Inputs inputs_;
    std::function<void(const std::function<void()>&)> run_;
    history::FightSaveTask task_;
    std::optional<int64_t> last_check_ms_;
    uint64_t kills_saved_ = 0;
};

}  // namespace app
