#pragma once
// The keys of a fight's header, shared by the tables of the fight record and
// of its index entry, which both begin with it.

#include <array>

#include "common/json_reader.h"
#include "history/fight_record.h"

namespace history {

template <typename Record>
constexpr std::array<common::json::Field<Record>, 8> fight_header_fields() {
    using common::json::defaulted;
    using common::json::required;
    using H = FightHeader;
    return {
        required<&H::id, Record>("id"),
        required<&H::boss_name, Record>("bossName"),
        required<&H::target_id, Record>("targetId"),
        required<&H::start_time_ms, Record>("startTimeMs"),
        required<&H::duration_ms, Record>("durationMs"),
        required<&H::total_damage, Record>("totalDamage"),
        required<&H::jobs, Record>("jobs"),
        defaulted<&H::job_ids, Record>("jobIds"),
    };
}

}  // namespace history
