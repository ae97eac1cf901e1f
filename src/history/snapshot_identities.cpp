// The party filter of a boss fight's skill rows and the identities of the
// actors that remain: display names, damage, skill codes and classes.

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "analysis/roster_snapshots.h"
#include "analysis/skill_codes.h"
#include "analysis/target_scope.h"
#include "history/boss_snapshot.h"
#include "history/name_util.h"
#include "logging/logger.h"
#include "store/classify.h"
#include "store/registry.h"

namespace history {
namespace {

constexpr std::string_view kSnapshotIdentitiesLog = "movrix_dps_lib::combat::dps_calculator";

// Hash sets have no fixed order, so the names are sorted to make trace lines comparable. The views
// point into the set, which outlives them here.
std::string sorted_names(const store::HashSet<std::string>& names) {
    std::vector<std::string_view> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    return fmt::format("{}", fmt::join(sorted, ","));
}

std::string sorted_ids(const store::HashSet<EntityId>& ids) {
    std::vector<int32_t> sorted;
    sorted.reserve(ids.size());
    for (EntityId id : ids) sorted.push_back(static_cast<int32_t>(id));
    std::sort(sorted.begin(), sorted.end());
    return fmt::format("{}", fmt::join(sorted, ", "));
}

int64_t row_damage_sum(const std::vector<SkillRow>& rows) {
    int64_t sum = 0;
    for (const auto& row : rows) sum += row.dmg;
    return sum;
}

}  // namespace

// Decides by the strongest evidence first. A known outsider is dropped even if also in the live
// party, and a live party member is kept whatever its name. After that only a known name missing
// from the party names drops the actor, so an actor without a name is kept.
bool party_filter_keeps(EntityId actor, const OwnerMap& owners, const PartySets& sets, const NameTable& nicknames) {
    const EntityId root = store::resolve_owner_chain(actor, owners);
    // Testing the end of the owner chain as well lets a summon share the fate of its owner.
    const auto either_in = [&](const store::HashSet<EntityId>& set) {
        return set.contains(actor) || set.contains(root);
    };
    if (!sets.known_outsiders.empty() && either_in(sets.known_outsiders)) return false;
    if (!sets.live_party.empty() && either_in(sets.live_party)) return true;
    if (nicknames.empty()) return true;
    auto name = nicknames.find(actor);
    // The owner's name is consulted only when the actor has none of its own.
    if (name == nicknames.end()) name = nicknames.find(root);
    if (name == nicknames.end()) return true;
    return sets.party_names.contains(name->second);
}

std::optional<uint8_t> class_from_skill_code(uint32_t code) {
    const uint8_t cls = analysis::class_of_skill_code(code);
    if (cls == analysis::kNoClass) return std::nullopt;
    return cls;
}

// Settles which skill rows stay and what the fight's total damage is, then rebuilds the identities
// from the remaining rows. The total has three sources: the sum of all rows for a world boss, the
// entry's own damage when no party names are known, and otherwise the sum of the rows that were
// kept.
void filter_party(analysis::DpsCalculator& calc, BossCandidate& c) {
    store::StoreLock& store = *calc.store;
    PartySets sets;
    sets.party_names = analysis::party_name_set(store);
    sets.live_party = analysis::clone_store_id_list(store);
    sets.known_outsiders = analysis::known_outsider_ids(store);
    const int32_t boss = static_cast<int32_t>(c.target);
    if (logging::enabled(logging::Level::Trace, kSnapshotIdentitiesLog)) {
        LOG_TRACE(kSnapshotIdentitiesLog, "[SNAP_FILTER] boss={} party_names=[{}] live_party=[{}]", boss,
                  sorted_names(sets.party_names), sorted_ids(sets.live_party));
    }

    auto& rows = c.details.skills;
    const auto code = store::mob_code_of(store, c.target);
    if (code && analysis::is_world_boss_code(calc, *code)) {
        c.total_damage = row_damage_sum(rows);
    } else if (sets.party_names.empty()) {
        c.total_damage = c.entry.damage;
    } else {
        // Remembers the verdict for each actor, so the owner chain and the sets are consulted once
        // per actor and not once per row.
        store::HashMap<int32_t, bool> keeps;
        std::erase_if(rows, [&](const SkillRow& row) {
            auto [it, fresh] = keeps.try_emplace(row.actor_id, false);
            if (fresh) it->second = party_filter_keeps(static_cast<EntityId>(row.actor_id), c.owners, sets, c.nicknames);
            return !it->second;
        });
        // At least 1, even when the filter removed every row.
        c.total_damage = std::max<int64_t>(row_damage_sum(rows), 1);
    }
    if (logging::enabled(logging::Level::Trace, kSnapshotIdentitiesLog)) {
        LOG_TRACE(kSnapshotIdentitiesLog, "[SNAP_FILTER] boss={} stage=after_party actors=[{}]", boss,
                  stage_actor_list(store, rows));
    }

    // Has to be filled before build_identities, which falls back on it for actors whose skill
    // codes give no class.
    c.roster_classes.clear();
    for (auto& [name, cls] : store::roster_class_by_name(store)) c.roster_classes.emplace(name, cls);
    build_identities(calc, c);
}

// Derives the per-actor maps from the current rows alone, clearing them first so that a repeated
// call does not count damage twice. The roster classes are an input and are left as they are.
void build_identities(analysis::DpsCalculator&, BossCandidate& c) {
    c.actor_names.clear();
    c.actor_damage.clear();
    c.actor_skill_codes.clear();
    c.first_skill_codes.clear();
    c.actor_classes.clear();
    for (const auto& row : c.details.skills) {
        const auto actor = static_cast<EntityId>(row.actor_id);
        if (!c.actor_names.contains(actor))
            c.actor_names.emplace(actor, analysis::actor_display_name(actor, c.nicknames, c.owners));
        c.actor_damage[actor] += row.dmg;
        // Damage over time counts towards the actor's damage above but adds no skill code, so an
        // actor with only such rows has no entry in either code map.
        if (!row.is_dot) {
            c.actor_skill_codes[actor].insert(static_cast<uint32_t>(row.code));
            // Keeps the code of the earliest row, which makes the class below depend on row order.
            c.first_skill_codes.try_emplace(actor, static_cast<uint32_t>(row.code));
        }
    }
    for (const auto& [actor, name] : c.actor_names) {
        if (const auto first = c.first_skill_codes.find(actor); first != c.first_skill_codes.end()) {
            if (const auto cls = class_from_skill_code(first->second)) {
                c.actor_classes[actor] = *cls;
                continue;
            }
        }
        // The roster is looked up by name, so an empty name or a bare id cannot be used as a key.
        if (name.empty() || digits_only(name)) continue;
        if (const auto roster = c.roster_classes.find(name); roster != c.roster_classes.end())
            c.actor_classes[actor] = roster->second;
    }
}

}  // namespace history
