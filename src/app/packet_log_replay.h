#pragma once
// Feeding a recorded packet log through the decoders as if it arrived live,
// each line at its recorded time, with the meter's ticks and the fight saves
// at that time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.h"
#include "app/fight_save_wiring.h"
#include "app/ui_tick_wiring.h"
#include "common/reference_data.h"
#include "common/result.h"
#include "history/fight_summary.h"

namespace i18n {
struct SkillNameTable;
}
namespace store {
struct StoreLock;
struct NpcNameTable;
}  // namespace store

namespace app {

struct AppState;

// Async body of "replay_file": the file is checked before anything is reset;
// a second replay while one runs is refused.
Result<std::string> replay_file(const CommandCall& call);

// True from the start of a replay until its saves end; the live save task
// skips its snapshot step meanwhile.
bool packet_log_replay_running();

// The clock that paces a replay's pushes of the meter; the monotonic clock
// unless a test sets one (an empty one puts it back).
void set_replay_push_clock(CaptureClockTicks::SteadyNow clock);

inline constexpr size_t kPacketLogStreamKeys = 64;

// Decodes the log with a fresh stream processor: bytes left at a line's end
// wait for the next line of the same stream key (at most 64 keys, the least
// recently fed dropped). "Replay complete. N packets, M damage events." with
// M the hits the store recorded during the run. `at_time`, when given, is
// told each packet's time before the packet is decoded (the ticks' clock),
// `decoded` the time of each packet that gave the decoders a frame that did
// something. A packet whose time is out of range ends the run with its error.
Result<std::string> replay_packet_log(const std::filesystem::path& path,
                                      const std::optional<common::ReferenceData>& reference_data_folder,
                                      std::shared_ptr<store::StoreLock> store,
                                      std::shared_ptr<i18n::SkillNameTable> skill_names,
                                      std::shared_ptr<store::NpcNameTable> npc_names,
                                      const std::function<void(int64_t)>& at_time = {},
                                      const std::function<void(int64_t)>& decoded = {});

inline constexpr size_t kReplayedFightLimit = 10;

// The ten largest by total damage, largest first; equal totals keep their order.
void keep_top_replayed_fights(std::vector<history::FightRecord>& records);

// The fights one replay saves: none that the history held when it began
// (the same boss starting within a second), and ten at most; a pass that
// brings more new fights than there is room for keeps the largest.
class ReplayedFights {
public:
    explicit ReplayedFights(std::vector<history::FightSummary> held) : held_(std::move(held)) {}
    // Drops from a pass's records those not to be saved.
    void keep(std::vector<history::FightRecord>& records);
    const std::set<std::string>& ids() const { return ids_; }
    // The fights of the log the history held already, by their saved ids.
    const std::set<std::string>& held_ids() const { return held_ids_; }

private:
    std::vector<history::FightSummary> held_;
    std::set<std::string> ids_;
    std::set<std::string> held_ids_;
};

// What a replay's saves came to, for its answer: "2 fights saved, 1 already
// in History." ("No fight saved." when none was written nor held); fights
// not written add "1 fight not saved (why)".
std::string replayed_fights_text(size_t saved, size_t held, size_t not_saved = 0, std::string_view why = {});

// The fight save task's inputs for a replay's own passes: they run while the
// replay does, start no upload, and save through `fights`.
std::optional<history::FightSaveInputs> replay_save_inputs(AppHandle& app, std::shared_ptr<ReplayedFights> fights);

// Marks every entity of the store saved, so the live save task does not save
// a replayed fight again.
void mark_replayed_fights_saved(AppState& state);

// The fight saves of one replay: the save task's passes at the log's clock,
// as meterctl's --finalise runs them beside a capture, through
// `replay_save_inputs`, on the writer thread as the live saves; at the end
// one more pass, then every entity marked saved. Once one save failed the
// later ones wait untried, and at the end go to the live task.
class ReplayFightSaves {
public:
    explicit ReplayFightSaves(AppHandle& app);
    void advance_to(int64_t log_ms) { saves_.advance_to(log_ms); }
    void finish();
    const ReplayedFights& fights() const { return *fights_; }
    // The fights not written by the end, and why.
    size_t not_saved() const { return not_saved_.size(); }
    const std::set<std::string>& not_saved_ids() const { return not_saved_; }
    const std::string& not_saved_reason() const { return not_saved_reason_; }

private:
    static std::vector<history::FightSummary> held_fights(AppHandle& app);

    AppHandle& app_;
    std::shared_ptr<ReplayedFights> fights_;
    CaptureClockSaves saves_;
    std::set<std::string> not_saved_;
    std::string not_saved_reason_;
};

}  // namespace app
