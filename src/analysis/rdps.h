#pragma once
// rDPS credit: moves the extra damage that a buff or debuff causes from the
// player who dealt the hit to the player who applied the effect. Two models:
// the party-buff model (effects by skill code, all selected targets as one
// stream) and the direct-effect model of the global regions (effects by
// abnormal id and level, each target on its own, strength split into
// buckets). Every credit has an equal debit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/pass_tables.h"
#include "gamedata/rdps_catalogues.h"
#include "store/data_storage.h"

namespace analysis {

// The tables the rows were keyed with, and the pass's merges.
struct RdpsIdentity {
    // Read for the known-player and mob-code tests (direct-effect model
    // only), one short read lock per lookup; may be null without that model.
    store::StoreLock* store = nullptr;
    const store::HashMap<store::EntityId, store::EntityId>* summon_owners = nullptr;
    const store::HashMap<store::EntityId, std::string>* names = nullptr;
    // Display name -> the id standing for it.
    const store::HashMap<std::string, store::EntityId>* name_groups = nullptr;
    // Phantom row -> surviving row.
    const store::HashMap<store::EntityId, store::EntityId>* phantom_merge = nullptr;
    bool rdps_flag = false;
};

// The id under which an entity's effects and hits are credited; 0 for none.
store::EntityId canonical_actor_id(const RdpsIdentity& identity, store::EntityId entity);

// Follows the merge map from `id` for at most 17 steps.
store::EntityId follow_phantom_chain(const store::HashMap<store::EntityId, store::EntityId>& merge, store::EntityId id);

struct RdpsInputs {
    TimelineMap row_hits;                                     // row id -> hits; consumed
    store::HashMap<store::EntityId, TimelineMap> target_hits;  // direct-effect model only; consumed
    store::HashSet<store::EntityId> selected_targets;
    std::vector<store::BuffRecord> buffs;
};

struct RdpsCatalogs {
    const gamedata::PartyBuffCatalog* party = nullptr;
    const gamedata::GlobalEffectCatalog* global = nullptr;
};
// The process-wide catalogues.
RdpsCatalogs loaded_rdps_catalogs();

struct RdpsResult {
    CreditTable credit;
    size_t buff_records = 0;
};

// The rDPS membership test of a buff record: in a global region, its effect
// id is in the direct-effect catalogue; elsewhere its skill is in the
// party-buff catalogue.
bool is_catalogued_rdps_buff(const store::BuffRecord& record, bool global_region);

// The rDPS step of a pass: the direct-effect model with `identity.rdps_flag`,
// else the party-buff model.
RdpsResult compute_rdps_credit(RdpsInputs inputs, const RdpsIdentity& identity, const RdpsCatalogs& catalogs);

}  // namespace analysis
