#pragma once
// The combat processor's record that turns the combat store into the live
// meter view. Only its start-up state exists so far.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace store {
struct StoreLock;
struct NpcNameTable;
}  // namespace store
namespace capture {
class PingTracker;
}
namespace i18n {
struct NameTables;
}

namespace analysis {

// Target modes in the order of their names.
enum class TargetMode : uint8_t {
    AutoTargets = 0,
    BossTargets = 1,
    MostDamage = 2,
    MostRecent = 3,
    LastHitByMe = 4,
    AllTargets = 5,
    TrainTargets = 6,
    PvpTargets = 7,
};

struct DpsCalculator {
    std::shared_ptr<store::StoreLock> store;
    std::shared_ptr<i18n::NameTables> language_tables;
    std::shared_ptr<store::NpcNameTable> npc_names;
    std::shared_ptr<capture::PingTracker> ping;

    uint8_t override_mode = static_cast<uint8_t>(TargetMode::LastHitByMe);
    uint32_t chosen_mode = static_cast<uint32_t>(TargetMode::AllTargets);
    uint8_t boss_adds_enabled = 1;
    uint8_t show_phantom_entities = 0;
    uint8_t pvp_view = 0;
    std::optional<std::string> region;
};

// A calculator in its initial state on these shared handles.
std::unique_ptr<DpsCalculator> new_dps_calculator(std::shared_ptr<store::StoreLock> store,
                                                  std::shared_ptr<i18n::NameTables> language_tables,
                                                  std::shared_ptr<store::NpcNameTable> npc_names,
                                                  std::shared_ptr<capture::PingTracker> ping);

}  // namespace analysis
