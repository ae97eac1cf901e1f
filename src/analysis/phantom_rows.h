#pragma once
// Rows that stand for no player of their own: unnamed ids named after the
// only missing roster member of their class, phantom rows folded into the
// rows of the players they belong to, and the rows nobody wants to see
// pruned (taking their damage out of the total).

#include <utility>
#include <vector>

#include "analysis/dps_calculator.h"

namespace analysis {

using MergePairs = std::vector<std::pair<store::EntityId, store::EntityId>>;

// Names the one unnamed row of a class after the one roster member of that
// class without a row, in the store too.
void reconcile_roster(DpsCalculator& calc, PassState& pass);

// The buff records of every actor, row, selected target and named entity of
// the pass (one store query, which looks only at the entities holding
// records); `timeline_actors` are the actors that had a hit timeline before
// the rows took them.
void collect_pass_buff_records(DpsCalculator& calc, PassState& pass,
                               const std::vector<store::EntityId>& timeline_actors);

// (phantom row, row it belongs to), in decision order.
MergePairs decide_phantom_merges(DpsCalculator& calc, PassState& pass);

// Adds the source's amount and detail counters into the target.
void merge_dps_row(DpsRow& target, const DpsRow& source);

// Folds the decided pairs, then the unnamed rows of one class into the one
// with the most damage; fills the phantom merge map.
void apply_phantom_merges(DpsCalculator& calc, PassState& pass, const MergePairs& pairs);

// Removes the rows not shown and subtracts their amounts from the total.
void prune_rows(DpsCalculator& calc, PassState& pass);

// Rows whose own codes are summon codes, or installed effects; unnamed rows
// only.
bool casts_summon_skills(const PassState& pass, store::EntityId row);
bool is_installed_effect_actor(store::StoreLock& store, const PassState& pass, store::EntityId row);

}  // namespace analysis
