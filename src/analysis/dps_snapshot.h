#pragma once
// The meter view one pass answers: the header, one row per shown actor and
// the party groups of a world-boss view. Field order is the JSON key order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace analysis {

// Target modes; the byte values index every name table of the processor.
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

// The mode's name; "" for a value outside 0..7.
std::string_view target_mode_name(uint8_t mode);
// Exact, case-sensitive match; none for any other text.
std::optional<TargetMode> target_mode_from_name(std::string_view name);

// One entry of a row's detail table (kept out of the JSON form).
struct DetailEntry {
    uint32_t code = 0;
    std::string text;
    uint32_t value = 0;
    uint32_t counters[11] = {};
};

struct DpsRow {
    std::string job;
    double dps = 0;
    double rdps = 0;
    double rdps_added = 0;
    double rdps_reduced = 0;
    double other_healing = 0;
    double self_healing = 0;
    double healing = 0;
    double hps = 0;
    double healing_percent = 0;
    double healing_raw = 0;
    int32_t heal_hits = 0;
    double amount = 0;
    double damage_contribution = 0;
    std::string nickname;
    int32_t actor_id = 0;
    int64_t cp = 0;
    int64_t gs = 0;
    uint32_t deaths = 0;
    uint16_t server_id = 0;
    std::unordered_map<uint32_t, DetailEntry> details;

    bool operator==(const DpsRow&) const;
};

struct WorldBossGroup {
    std::string key;
    std::vector<int32_t> members;
    uint64_t member_count = 0;
    std::optional<std::string> force_key;
    uint64_t force_member_count = 0;
    uint8_t party_number = 0;

    bool operator==(const WorldBossGroup&) const = default;
};

// A new snapshot is in the start state; copies are deep.
struct DpsSnapshot {
    std::unordered_map<uint32_t, DpsRow> map;
    std::string target_name;
    std::string target_mode = "bossTargets";
    std::optional<int64_t> pvp_activity_ms;
    int32_t target_id = 0;
    int64_t battle_time = 0;
    std::optional<int64_t> local_player_id;
    std::vector<int32_t> all_target_ids;
    int64_t boss_hp = -1;
    int64_t boss_max_hp = 0;
    bool boss_dead = false;
    bool world_boss = false;
    bool solo_auto = false;
    bool rdps_approximate = false;
    std::vector<WorldBossGroup> world_boss_groups;

    bool operator==(const DpsSnapshot&) const = default;
};

// A row as its creator makes it: numbers 0, empty detail table.
DpsRow new_dps_row(int32_t actor_id, std::string nickname, std::string job);

}  // namespace analysis
