// The last stage of the boss-fight snapshot: the fight record of one
// candidate.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "history/boss_snapshot.h"

namespace history {

FightRecord assemble_fight_record(analysis::DpsCalculator&, const SnapshotPass&, BossCandidate& c) {
    FightRecord record;
    record.target_id = static_cast<int32_t>(c.target);
    record.start_time_ms = c.entry.first_hit_ms;
    record.duration_ms = c.duration_ms;
    record.id = fmt::format("auto_{}_{}", record.target_id, record.start_time_ms);
    record.total_damage = static_cast<int32_t>(
        std::clamp<int64_t>(c.total_damage, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    record.is_final = c.final_flag;
    return record;
}

}  // namespace history
