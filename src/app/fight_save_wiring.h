#pragma once
// The fight save task: turns boss fights into saved fight records. Its
// passes live in history/; here they meet the program's state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history/fight_save_task.h"

namespace app {

class AppHandle;

// What a pass reaches in the managed state, with the uploads bound to the
// program; none before the state is handed over.
std::optional<history::FightSaveInputs> fight_save_inputs(AppHandle& app);

// Starts the task on the run time: a pass 5 s after the start and 5 s after
// the end of each pass, for the life of the program, on the writer thread.
void finalise_fight(AppHandle& app);

// Hands fights another task could not save to the live task, whose later
// passes save them (neither backfilled nor uploaded); false when the live
// task does not run.
bool hand_unsaved_fights_over(AppHandle& app, std::vector<history::FightRecord> records);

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

private:
    Inputs inputs_;
    history::FightSaveTask task_;
    std::optional<int64_t> last_check_ms_;
    uint64_t kills_saved_ = 0;
};

}  // namespace app
