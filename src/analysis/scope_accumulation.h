#pragma once
// From the selected targets to per-actor tables: the world-boss engagement
// window, the accumulation of damage, healing, classes, skill codes and hit
// timelines, the filter of the actors shown, and the battle time.

#include <span>

#include "analysis/dps_calculator.h"

namespace analysis {

inline constexpr int64_t kEngagementGapMs = 30'000;

// The start of the unbroken run of hits (no gap over 30 s) that ends at
// `anchor`, over the hit times not later than it; `anchor` itself when no
// hit time is.
int64_t engagement_start(std::vector<int64_t> hit_times, int64_t anchor);

// Sets the world-boss flag and limits each selected world boss's record to
// its current engagement.
void limit_world_boss_engagement(DpsCalculator& calc, PassState& pass, DpsSnapshot& snapshot);

// What `accumulate_scope` fills: every table, or first only what a pass
// that builds no view reads (damage, classes, the scope's members and the
// kept healing cache). The other tables whose making draws a seed are made
// empty, or for the per-actor code sets their seeds drawn, where a full
// accumulation makes them.
enum class Accumulation : uint8_t { Full, State };

// Empties `t` as `t = ScopeTables{}` does, the same seeds drawn and taken.
void reset_scope_tables(ScopeTables& t);

// Fills `pass.tables` from the selected targets of the scope table and the
// healing done on the others.
void accumulate_scope(DpsCalculator& calc, PassState& pass, Accumulation what = Accumulation::Full);

// After a `State` accumulation (and the display filter, if it ran): fills
// the rest, leaving the tables as a full accumulation and the filter would
// have, seeds and orders included. Nothing after a full one.
void complete_accumulation(DpsCalculator& calc, PassState& pass);

// Hands the memory of the pass's damage and class tables, actor keys and
// owed lists to the calculator for the next accumulation, leaving them
// empty.
void give_back_pass_room(DpsCalculator& calc, PassState& pass) noexcept;

// Removes from the damage map (and the class and skill-code tables) the
// actors that are not shown.
void filter_displayed_actors(DpsCalculator& calc, PassState& pass, std::optional<int64_t> local_player_id);

// The fight length the per-second figures are divided by.
int64_t battle_time_of(const PassState& pass);

}  // namespace analysis
