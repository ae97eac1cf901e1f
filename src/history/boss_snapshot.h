#pragma once
// The boss-fight snapshot: turns what the combat store holds about the
// current combat into one fight record per boss target worth a record now.
// One pass runs in stages, each callable on its own so that the working
// state of a candidate can be inspected:
//   begin_snapshot_pass -> release_revived_bosses -> choose_candidates ->
//   open_candidate (gates, details, adds, boss retention) -> filter_party
//   (party filter, identities) -> merge_phantoms -> assemble_fight_record ->
//   settle_candidate (bookkeeping).
// The caller holds the calculator lock for the whole pass; every store read
// takes the store's read lock for itself alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "analysis/dps_calculator.h"
#include "analysis/pvp_focus.h"
#include "analysis/summon_attribution.h"
#include "analysis/target_details.h"
#include "history/fight_record.h"

namespace history {

using SkillRow = analysis::DetailSkillEntry;
using analysis::NameTable;
using analysis::OwnerMap;
using analysis::ScopeTable;
using store::EntityId;

inline constexpr int64_t kMinFightDurationMs = 5000;
inline constexpr int64_t kFinalIdleMs = 10000;
inline constexpr int64_t kLiveRecordDurationMs = 15000;

// What one pass reads once: the wall clock, the mob-code and nickname copies
// and the per-target table over every recorded hit.
struct SnapshotPass {
    bool force = false;
    int64_t now_ms = 0;
    store::HashMap<EntityId, store::MobCode> mob_codes;
    NameTable nicknames;
    ScopeTable table;
};

// One boss candidate's working state, filled stage by stage.
struct BossCandidate {
    EntityId target = 0;
    std::optional<int64_t> scope_start;
    // The combat entry: from the table bounded at the scope start when there
    // is one, else from the pass's table.
    store::TargetFight entry;
    int64_t duration_ms = 0;
    bool dead = false;
    bool final_flag = false;
    std::optional<int64_t> since;
    analysis::TargetDetailsResponse details;
    // Copies taken after the adds merge, for the later stages.
    NameTable nicknames;
    OwnerMap owners;

    // Party filter and identities.
    int64_t total_damage = 0;
    store::HashMap<EntityId, std::string> actor_names;
    store::HashMap<EntityId, int64_t> actor_damage;
    store::HashMap<EntityId, store::HashSet<uint32_t>> actor_skill_codes;
    store::HashMap<EntityId, uint32_t> first_skill_codes;
    store::HashMap<EntityId, uint8_t> actor_classes;
    store::HashMap<std::string, uint8_t> roster_classes;
};

// ---------------------------------------------------------------------------
// Skill rows: one fold for the adds merge and the phantom merge.

// The present row keeps its name, job and hit times; counters are summed in
// 64 bits and saturate at their widths; a minimum moves only to a smaller
// non-zero value (a present 0 stays); maxima take the larger; specialisation flags are
// ORed slot by slot.
void fold_skill_row(SkillRow& present, const SkillRow& incoming);

// Rows keyed by (actorId, code, isDot), kept in first-insertion order.
class SkillRowTable {
public:
    // A row whose key is present replaces it.
    void put(SkillRow row);
    // A row whose key is present is folded into it.
    void fold(SkillRow row);
    std::vector<SkillRow> take();
    size_t size() const { return rows_.size(); }

private:
    using Key = std::tuple<int32_t, int32_t, bool>;
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    std::unordered_map<Key, size_t, KeyHash> index_;
    std::vector<SkillRow> rows_;
};

// ---------------------------------------------------------------------------
// Candidates: gates, details, adds, boss retention.

SnapshotPass begin_snapshot_pass(analysis::DpsCalculator& calc, bool force);
// Saved bosses alive again with changed figures leave the saved set.
void release_revived_bosses(analysis::DpsCalculator& calc, const SnapshotPass& pass);
std::vector<EntityId> choose_candidates(analysis::DpsCalculator& calc, const SnapshotPass& pass);
// The gates, the details with the adds merged and the boss rows removed;
// none when a gate skips the candidate.
std::optional<BossCandidate> open_candidate(analysis::DpsCalculator& calc, const SnapshotPass& pass,
                                            EntityId target);
// The adds of the boss in `table`: overlapping window, a shared attacker.
std::vector<EntityId> boss_adds(analysis::DpsCalculator& calc, const SnapshotPass& pass, const ScopeTable& table,
                                 const BossCandidate& candidate);

// "id/'nick'/bB/mM ..." over the distinct actors of the rows, ascending as
// signed ids; nicknames from a fresh copy. Formats only when asked; the
// count of calls is for tests that check no list is built with trace off.
std::string stage_actor_list(store::StoreLock& store, const std::vector<SkillRow>& rows);
uint64_t stage_actor_list_count();

// ---------------------------------------------------------------------------
// The party filter and the identities.

struct PartySets {
    store::HashSet<std::string> party_names;
    store::HashSet<EntityId> live_party;
    store::HashSet<EntityId> known_outsiders;
};

// Whether an actor's rows stay: outsider (itself or its root owner) drops,
// live party keeps, then no nicknames at all keeps, then a missing name
// keeps, else the name must be a party name.
bool party_filter_keeps(EntityId actor, const OwnerMap& owners, const PartySets& sets, const NameTable& nicknames);

// The class a skill code names, or none (the strict rule: prefix 16 only for
// the Elementalist families).
std::optional<uint8_t> class_from_skill_code(uint32_t code);

void filter_party(analysis::DpsCalculator& calc, BossCandidate& candidate);
// The per-row pass and the class inference over the current rows.
void build_identities(analysis::DpsCalculator& calc, BossCandidate& candidate);

// ---------------------------------------------------------------------------
// Phantoms.

// The region normalises to a global-service code, else the server id is a
// global-service id.
bool is_global_region(store::StoreLock& store);
bool has_catalogued_buff(EntityId actor, const std::vector<store::BuffRecord>& records, bool global_region);
// The only player; else the one with the most damage (a later one wins a
// tie, a missing one counts 0); the last one when no damage is known.
EntityId choose_same_class_player(const std::vector<EntityId>& players,
                                  const store::HashMap<EntityId, int64_t>& actor_damage);
void merge_phantoms(analysis::DpsCalculator& calc, BossCandidate& candidate);

// ---------------------------------------------------------------------------
// The fight record and the whole pass.

FightRecord assemble_fight_record(analysis::DpsCalculator& calc, const SnapshotPass& pass,
                                  BossCandidate& candidate);
// The end of a candidate: saved set, saved figures and marks.
void settle_candidate(analysis::DpsCalculator& calc, const SnapshotPass& pass, const BossCandidate& candidate);

std::vector<FightRecord> snapshot_boss_fights(analysis::DpsCalculator& calc, bool force);

}  // namespace history
