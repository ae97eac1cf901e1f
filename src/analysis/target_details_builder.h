#pragma once
// Builds one target's details from the store's per-target hit tables: which
// actors take part and under which id (the details actor identity rules),
// their skill rows, the fight's start and length, the ping, buff and heal
// timelines, and whether the target was killed or the fight was a wipe.
// Callers hold the calculator lock; the store is read through copies and
// short read-locked queries.

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/dps_calculator.h"
#include "analysis/target_details.h"

namespace i18n {
struct SkillNameTable;
}

namespace analysis {

// The store tables a build works on, copied once.
struct DetailsTables {
    OwnerMap summon_owners;
    NameTable names;
    store::HashMap<store::EntityId, store::ClassIndex> class_by_entity;
    store::HashMap<std::string, store::ClassIndex> class_by_name;
    store::HashMap<store::EntityId, store::MobCode> mob_codes;
};
DetailsTables copy_details_tables(store::StoreLock& store);

// The target's mob code is in the world-boss code set.
bool is_boss_code_target(const DpsCalculator& calc, const DetailsTables& tables, store::EntityId target);

// The start from which one target's fight is counted: its boss start when it
// is a boss-code target, else its target start, else none.
std::optional<int64_t> target_details_scope(const DpsCalculator& calc, store::EntityId target);

// The store's records of these targets with all their hits.
ScopeTable scope_entity_filter(store::StoreLock& store, const std::vector<store::EntityId>& targets);

// Full details with timelines: the scope from `scope_start` (the store's
// tables counted from then) or, without, the target's own records.
void build_target_details(TargetDetailsResponse& out, DpsCalculator& calc, store::EntityId target,
                          const std::optional<std::vector<store::EntityId>>& requested_actors,
                          std::optional<int64_t> scope_start);

void build_target_details_response(TargetDetailsResponse& out, DpsCalculator& calc, store::EntityId target,
                                   const std::optional<std::vector<store::EntityId>>& requested_actors,
                                   const ScopeTable& scope, DetailsTables& tables, bool with_timelines);

// The scope start of a target for the skill-details commands: its details
// scope, else none under a manual target mode, else the encounter start.
std::optional<int64_t> skill_details_scope_start(const DpsCalculator& calc, store::EntityId target);

// `get_skill_details`: one target's full details for all or the given actors.
TargetDetailsResponse skill_details(DpsCalculator& calc, int32_t target_id,
                                    const std::optional<std::vector<int32_t>>& actor_ids);

inline constexpr const char* kPersonalScopeChanged = "Personal skill scope changed";

// `get_personal_skill_details`: the local player's rows over targets of the
// last meter view, without timelines; refused with kPersonalScopeChanged
// when the request does not fit that view.
Result<TargetDetailsResponse> personal_skill_details(DpsCalculator& calc, const std::vector<int32_t>& target_ids,
                                                     int32_t actor_id);

// The admitted actors of one target, as the details rows and the details
// context see them.
struct DetailsIdentity {
    store::HashMap<std::string, store::EntityId> same_name;
    store::HashMap<store::EntityId, uint8_t> class_map;  // canonical id -> class index
    store::HashMap<store::EntityId, store::EntityId> merges;
    std::optional<store::HashSet<store::EntityId>> allowed;

    // Root owner, merge target, then the same-name id.
    store::EntityId canonical(store::EntityId entity, const OwnerMap& links, const NameTable& names) const;
};

struct IdentityInputs {
    store::StoreLock* store = nullptr;
    const store::TargetFight* fight = nullptr;
    const OwnerMap* links = nullptr;  // summon links of this target
    const NameTable* names = nullptr;
    const store::HashMap<store::EntityId, store::MobCode>* mob_codes = nullptr;
    bool boss_code = false;
};
DetailsIdentity build_details_identity(const IdentityInputs& in,
                                       const std::optional<std::vector<store::EntityId>>& requested_actors);

// The class index of an actor: its class byte, else the first of its skill
// codes that names one; 9 for none.
uint8_t actor_class_of(const store::ActorRow& actor);
// The phantom tests: true when an actor without owner or name is dropped.
bool fails_phantom_tests(const store::ActorRow& actor, std::optional<store::MobCode> root_mob_code);

// A buff record placed in a fight of `battle_time` from `start`: times made
// relative and clamped into the fight; none when it lies outside or ran
// from before the fight without an end.
std::optional<store::BuffRecord> place_buff_in_fight(store::BuffRecord record, int64_t start, int64_t battle_time);

// Skill name shown for a code: the table's name; for an unnamed code in
// 3,000,000..3,099,999 the name of code x 10 + 1; else empty.
std::string skill_display_name(const i18n::SkillNameTable* names, int32_t code);

}  // namespace analysis
