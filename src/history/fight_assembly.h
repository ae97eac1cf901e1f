#pragma once
// The steps of the fight record assembly (the last stage of the boss-fight
// snapshot), each testable on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/dps_calculator.h"
#include "history/fight_record.h"

namespace history {

// Rounded half away from zero, held at the 64-bit bounds; NaN gives 0.
int64_t rdps_credit_value(double value);

// The cached meter view of the target, else the latest view when it shows
// the target; null when neither.
const analysis::DpsSnapshot* meter_view_for(const analysis::DpsCalculator& calc, store::EntityId target);

// The map entry time when the current map is one of the boss's dungeon and
// was entered at or before the first hit; else 5,000 ms before the first hit.
int64_t replay_window_start(store::StoreLock& store, int64_t mob_code, int64_t first_hit_ms);

// None when the spiritstone log started after the first hit or never;
// otherwise the uses of the listed actors whose death (else use) time lies
// in [first hit, end].
std::optional<std::vector<SpiritstoneEvent>> spiritstone_events_of(store::StoreLock& store, int64_t first_hit_ms,
                                                                   int64_t end_ms,
                                                                   const store::HashSet<int32_t>& actors);

// The live bonuses, else the cache entry of the first own identity with a
// name and a server when it holds bonus data.
std::optional<store::LocalPlayerBonuses> own_bonuses_of(store::StoreLock& store);

// jobIds (1 and above) and jobs (not empty, not "Unknown") of the actors
// with a real name, duplicates kept.
void fill_job_lists(FightRecord& record);

}  // namespace history
