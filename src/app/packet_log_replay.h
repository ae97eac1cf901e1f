#pragma once
// Feeding a recorded packet log through the decoders as if it arrived live,
// each line at its recorded time, then saving the boss fights it held.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "common/reference_data.h"
#include "common/result.h"

namespace history {
struct FightRecord;
}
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

// True from the start of a replay until its saves end; the save task skips
// its snapshot step meanwhile.
bool packet_log_replay_running();

inline constexpr size_t kPacketLogStreamKeys = 64;

// Decodes the log with a fresh stream processor: bytes left at a line's end
// wait for the next line of the same stream key (at most 64 keys, the least
// recently fed dropped). "Replay complete. N packets, M damage events." with
// M the hits the store recorded during the run. `at_time`, when given, is
// told each line's time before the line is decoded (the ticks' clock).
Result<std::string> replay_packet_log(const std::filesystem::path& path,
                                      const std::optional<common::ReferenceData>& reference_data_folder,
                                      std::shared_ptr<store::StoreLock> store,
                                      std::shared_ptr<i18n::SkillNameTable> skill_names,
                                      std::shared_ptr<store::NpcNameTable> npc_names,
                                      const std::function<void(int64_t)>& at_time = {});

inline constexpr size_t kReplayedFightLimit = 10;

// The ten largest by total damage, largest first; equal totals keep their order.
void keep_top_replayed_fights(std::vector<history::FightRecord>& records);

// Saves the top ten boss fights of the store after a replay, never uploaded,
// and marks every entity of the store as saved.
void save_replayed_fights(AppState& state);

}  // namespace app
