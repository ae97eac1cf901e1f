#pragma once
// The details context: the targets the meter's current target mode covers,
// each with the damage of every actor on it, one summary per actor, and the
// current target. Built on the main thread under the calculator lock from
// copies of the store's tables.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/dps_calculator.h"
#include "analysis/owner_names.h"
#include "analysis/target_details.h"
#include "analysis/target_details_builder.h"

namespace analysis {

// Actor damage is carried in 64 bits: the context is only answered to the
// pages, so no stored format limits it.
using ActorDamageMap = store::HashMap<store::EntityId, int64_t>;

struct DetailsTargetRow {
    std::string target_name;
    ActorDamageMap actor_damage;
    int64_t max_hp = 0;
    int64_t battle_time = 0;
    int64_t last_damage_time = 0;
    int64_t total_damage = 0;
    store::EntityId target_id = 0;
    // The adds folded into this row's damage (the current boss's), ascending.
    std::vector<store::EntityId> add_ids;
};

struct DetailsContext {
    std::vector<DetailsTargetRow> targets;
    std::vector<DetailsActorSummary> actors;
    store::EntityId current_target_id = 0;
};

inline constexpr uint32_t kTrainTargetCodes[] = {2090773, 2300229, 2300919, 2310229, 2310919, 2320229, 2320919,
                                                 2400032, 2400035, 2400392, 2500075, 2500076, 2701376, 2702605};
bool is_train_target_code(store::MobCode code);

DetailsContext build_details_context(DpsCalculator& calc);
// {"currentTargetId":..,"targets":[..],"actors":[..]}, compact.
std::string serialize_details_context(const DetailsContext& context);

// The local player, the entities the store links to it and every summon
// whose root owner is among them; none without a local player.
std::optional<store::HashSet<store::EntityId>> local_side_ids(DpsCalculator& calc, const OwnerMap& links);

// The party set: party members by nickname, the local player and the live
// party ids the identity test does not mark; none without party nicknames.
std::optional<store::HashSet<store::EntityId>> details_party_set(store::StoreLock& store, const NameTable& names);

// Crediting of one listed target: summons to owners, same-name merge,
// phantom merge, NPC removal, evidence test and party filter. Answers the
// row's actor damage and adds to `actors`.
struct AttributionInputs {
    store::StoreLock* store = nullptr;
    const store::TargetFight* fight = nullptr;
    bool boss_code = false;
    const std::optional<store::HashSet<store::EntityId>>* train_set = nullptr;
    const std::optional<store::HashSet<store::EntityId>>* party_set = nullptr;
    const DetailsTables* tables = nullptr;
    std::optional<int64_t> local_player_id;
};
ActorDamageMap credit_target_actors(const AttributionInputs& in, DetailsActorMap& actors, OwnerMap* links_out = nullptr);

// One actor's summary from the working combat data and the last meter view.
struct SummaryInputs {
    store::StoreLock* store = nullptr;
    const ScopeTable* scope = nullptr;
    const store::HashMap<std::string, store::ClassIndex>* roster = nullptr;
    const store::HashMap<store::EntityId, store::ClassIndex>* entity_classes = nullptr;
    const store::HashMap<std::string, int32_t>* levels = nullptr;
    const DpsSnapshot* last_snapshot = nullptr;
};
DetailsActorSummary summarize_details_actor(store::EntityId id, const DetailsActorEntry& entry, const SummaryInputs& in);

// Rounded half away from zero and saturated; NaN gives 0.
int64_t round_credit(double value);
// The actor's rDPS credit in the view: its row, else the first row with its
// nickname; 0 and 0 without one.
std::pair<int64_t, int64_t> snapshot_rdps_credit(const DpsSnapshot* view, store::EntityId id, const std::string& nickname);

}  // namespace analysis
