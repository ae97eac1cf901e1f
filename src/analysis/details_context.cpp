/*
 * Gathers the fights in scope from the store, credits their damage to actors target by target, and
 * turns the outcome into one JSON document. build_details_context drives it: it copies the lookup
 * tables once, lets credit_target_actors fill each row, rebuilds boss-code rows from the full
 * target details, and then summarizes the actors. One actor map collects entries across all
 * targets, so it is summarized after the last row is settled. The current target is chosen after
 * that, because folding in its adds needs both the chosen id and the finished rows. The store lock
 * is held here for short copies and released before the next step, so values read in different
 * steps can come from different moments of a running fight.
 */
#include "analysis/details_context.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "analysis/actor_rows.h"
#include "analysis/arith_util.h"
#include "analysis/boss_names.h"
#include "analysis/combat_power.h"
#include "analysis/owner_tracking.h"
#include "analysis/roster_snapshots.h"
#include "analysis/skill_codes.h"
#include "analysis/summon_attribution.h"
#include "analysis/target_details.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/json_writer.h"
#include "common/saturating.h"
#include "logging/logger.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/registry.h"
#include "store/target_windows.h"

namespace analysis {
namespace {

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;

constexpr std::string_view kDetailsContextLog = "movrix_dps_lib::combat::dps_calculator";

// The sum stops at the int64 limit instead of wrapping, so a huge total can never turn negative.
int64_t sum_of(const ActorDamageMap& damage) {
    int64_t total = 0;
    for (const auto& [id, amount] : damage) total = common::saturating_add<int64_t>(total, amount);
    return total;
}

std::optional<store::MobCode> code_in(const store::HashMap<EntityId, store::MobCode>& codes, EntityId id) {
    const auto it = codes.find(id);
    return it == codes.end() ? std::nullopt : std::optional(it->second);
}

// A missing set means no filter and lets every actor through, while a present but empty set lets
// nobody through. The end of the owner chain is tested as well, so a summon known through `links`
// alone passes when its owner is in the set.
bool passes_train(const std::optional<store::HashSet<EntityId>>& train, EntityId actor, const OwnerMap& links) {
    if (!train) return true;
    return train->contains(actor) || train->contains(store::resolve_owner_chain(actor, links));
}

// The empty result covers a missing code and a missing name table alike; add_target_rows tests for
// it to decide on the fallback boss name.
std::string npc_name(const DpsCalculator& calc, std::optional<store::MobCode> code) {
    if (!code || !calc.npc_names) return {};
    return store::npc_name_of(*calc.npc_names, *code);
}

// The serializer puts no quotes around this text, so append_string has to deliver the complete
// JSON literal.
std::string json_string(std::string_view text) {
    std::string out;
    common::json_text::append_string(out, text);
    return out;
}

}  // namespace

bool is_train_target_code(store::MobCode code) {
    return std::find(std::begin(kTrainTargetCodes), std::end(kTrainTargetCodes), code) != std::end(kTrainTargetCodes);
}

// Returns nothing while the store or the local player id is missing; otherwise the set holds at
// least the local id. Callers treat the two cases differently, so a missing result must not be
// replaced by an empty set in here.
std::optional<store::HashSet<EntityId>> local_side_ids(DpsCalculator& calc, const OwnerMap& links) {
    if (!calc.store) return std::nullopt;
    std::optional<store::HashSet<EntityId>> out;
    {
        ReadLock lock(calc.store->mutex);
        const store::DataStorage& s = calc.store->data;
        if (!s.local_player_id) return std::nullopt;
        const auto local = static_cast<EntityId>(*s.local_player_id);
        out.emplace();
        out->insert(local);
        // Aliases that stand for another canonical id are left out, so they do not join the local
        // side.
        for (const auto& [alias, canonical] : s.self_aliases) {
            if (canonical == local) out->insert(alias);
        }
    }
    // The loop below inserts into `out`, so the test runs against a fixed copy. Membership then
    // depends on the aliases and the chain alone, not on the order in which the links are visited.
    const store::HashSet<EntityId> roots = *out;
    for (const auto& [summon, owner] : links) {
        if (roots.contains(store::resolve_owner_chain(summon, links))) out->insert(summon);
    }
    return out;
}

// Without any party member names there is no set at all, which callers read as no party filter.
// The set works on entity ids, so nicknames are first mapped through `names`.
std::optional<store::HashSet<EntityId>> details_party_set(store::StoreLock& store, const NameTable& names) {
    const store::HashSet<std::string> nicknames = party_member_names(store);
    if (nicknames.empty()) return std::nullopt;
    store::HashSet<EntityId> party;
    for (const auto& [id, name] : names) {
        if (nicknames.contains(name)) party.insert(id);
    }
    // The local player is added by id, so it stays in the set even when the name table has no
    // entry for it yet.
    if (const auto local = store::local_player_id_copy(store)) party.insert(static_cast<EntityId>(*local));
    const store::HashSet<EntityId> marked = collect_flagged_player_ids(store);
    // Listed ids that are not flagged join the set too, so it can hold more than the named
    // members. Anything filtered by this set lets those ids through.
    for (EntityId id : clone_store_id_list(store)) {
        if (!marked.contains(id)) party.insert(id);
    }
    return party;
}

// The steps build on each other: links decide the roots, roots decide who is credited, and the
// merge, NPC, evidence and party steps then trim that result. `damage` belongs to this target
// alone, while `actors` is the map shared by all targets.
ActorDamageMap credit_target_actors(const AttributionInputs& in, DetailsActorMap& actors, OwnerMap* links_out) {
    store::StoreLock& store = *in.store;
    const DetailsTables& tables = *in.tables;
    const auto& fight_actors = in.fight->actors;
    const auto& train = *in.train_set;

    // Summon links of this target.
    OwnerMap links = tables.summon_owners;
    // Inferred links overwrite stored ones for the same summon, but just in this local copy. They
    // hold for this target and reach the caller through `links_out`, leaving the shared tables
    // unchanged for the next target.
    for (const auto& [summon, owner] : infer_summon_owners_by_class(store, fight_actors, tables.names, links,
                                                                    tables.class_by_entity, tables.class_by_name,
                                                                    tables.mob_codes)) {
        links[summon] = owner;
    }

    // Same-name map.
    store::HashMap<std::string, EntityId> same_name;
    // For a boss code the map stays empty, so each root keeps its own id during crediting.
    if (!in.boss_code) {
        store::HashMap<EntityId, int64_t> sums;
        for (const auto& [actor, row] : fight_actors) {
            if (passes_train(train, actor, links)) sums[actor] += row.damage;
        }
        same_name = group_actors_by_name(sums, tables.names, links);
    }

    // Crediting.
    ActorDamageMap damage;
    for (const auto& [actor, row] : fight_actors) {
        // The filter uses the same links as the grouping above, so an actor left out of the sums
        // is left out of the credit as well.
        if (!passes_train(train, actor, links)) continue;
        const EntityId root = store::resolve_owner_chain(actor, links);
        // Damage under a root that positive() refuses reaches no actor. The total of an ordinary
        // row is taken from the fight itself and still counts it.
        if (!positive(root)) continue;
        const std::string text = actor_identity_entry(root, tables.names, links);
        // Actors sharing a name are joined under one id. If the map sends a name to id 10, a root
        // 20 of that name with 300 damage adds its 300 to damage[10] and gets no entry of its own.
        EntityId credited = root;
        if (!same_name.empty()) {
            if (const auto it = same_name.find(text); it != same_name.end()) credited = it->second;
        }
        damage[credited] = common::saturating_add<int64_t>(damage[credited], row.damage);
        // An entry made by an earlier target is reused with its nickname, so one actor has one
        // entry however many targets it hit.
        auto [entry, fresh] = actors.try_emplace(credited);
        if (fresh) entry->second.nickname = actor_identity_entry(credited, tables.names, links);
        // The first usable class wins and later rows do not replace it. The row can belong to a
        // summon or a same-name actor credited here, and an index above 8 leaves the job empty.
        if (entry->second.job.empty() && row.class_index <= 8) entry->second.job = std::string(class_job_name(row.class_index));
    }

    // Class roster of the named, classed actors of this row.
    store::HashMap<std::string, std::vector<EntityId>> roster;
    // `actors` also holds entries from other targets; the damage check limits the roster to those
    // credited on this one.
    for (const auto& [id, entry] : actors) {
        if (tables.names.contains(id) && !entry.job.empty() && damage.contains(id)) roster[entry.job].push_back(id);
    }

    // Phantom merge.
    std::vector<EntityId> dropped;
    // Merges and drops are collected first and applied after the loop, because inserting into or
    // erasing from `damage` while walking it would invalidate the iteration.
    std::vector<std::pair<EntityId, EntityId>> merges;
    for (const auto& [x, amount] : damage) {
        // A phantom is an id with neither an owner link nor a name, but with a job. It is compared
        // with the named actors of the same job on this target; without such an actor it stays as
        // it is.
        if (links.contains(x) || tables.names.contains(x)) continue;
        const auto entry = actors.find(x);
        if (entry == actors.end() || entry->second.job.empty()) continue;
        const auto listed = roster.find(entry->second.job);
        if (listed == roster.end() || listed->second.empty()) continue;
        const std::vector<EntityId>& members = listed->second;
        if (members.size() == 1) {
            // With a single named actor of that job there is no choice to make, so the damage goes
            // there, for a boss code too.
            merges.emplace_back(x, members.front());
        } else if (in.boss_code || store::has_mob_code(store, x) || store::is_player_skill_user(store, x)) {
            // Several actors could own this damage. For a boss code, or an id that has a mob code
            // or counts as a player skill user, it is removed from the row rather than given to
            // one of them.
            dropped.push_back(x);
        } else {
            EntityId best = members.back();
            if (!damage.empty()) {
                // Starting from the smallest value lets any member qualify, even one with zero
                // damage.
                int64_t best_damage = std::numeric_limits<int64_t>::min();
                for (EntityId member : members) {
                    const auto it = damage.find(member);
                    const int64_t dmg = it == damage.end() ? 0 : it->second;
                    // The comparison includes equality, so a tie goes to the member listed later:
                    // with 500, 800 and 800 the third one is chosen.
                    if (dmg >= best_damage) {
                        best = member;
                        best_damage = dmg;
                    }
                }
            }
            merges.emplace_back(x, best);
        }
    }
    for (EntityId x : dropped) {
        damage.erase(x);
        actors.erase(x);
    }
    // Roster members have names and phantoms do not, so the receiver of a merge is never itself
    // merged away or dropped. A change to either condition has to keep the two groups apart.
    for (const auto& [x, p] : merges) {
        const auto it = damage.find(x);
        const int64_t moved = it == damage.end() ? 0 : it->second;
        if (it != damage.end()) damage.erase(it);
        damage[p] = common::saturating_add<int64_t>(damage[p], moved);
        actors.erase(x);
    }

    // NPC actors.
    erase_if(damage, [&](const auto& item) {
        // A name outweighs a mob code: an entity that has both stays in the row as an actor.
        const bool npc = tables.mob_codes.contains(item.first) && !tables.names.contains(item.first);
        if (npc) actors.erase(item.first);
        return npc;
    });

    // Evidence test.
    erase_if(damage, [&](const auto& item) {
        const EntityId x = item.first;
        // Counts distinct skill keys whose second part is false, not hits. The record is looked up
        // under the id itself, so skills used by its summons or by ids merged into it add nothing,
        // and an id without a record counts zero.
        size_t n = 0;
        if (const auto record = fight_actors.find(x); record != fight_actors.end()) {
            n = static_cast<size_t>(std::count_if(record->second.skills.begin(), record->second.skills.end(),
                                                  [](const auto& s) { return !s.first.second; }));
        }
        bool keep;
        if (in.local_player_id && static_cast<EntityId>(*in.local_player_id) == x) {
            // The local player stays however little evidence there is.
            keep = true;
        } else if (links.contains(x)) {
            keep = true;
        } else {
            const auto entry = actors.find(x);
            const bool classed = entry != actors.end() && !entry->second.job.empty();
            // A name or a job lowers the bar to one such skill key. An id with neither needs two,
            // so with a single key it is removed together with its entry.
            keep = (tables.names.contains(x) || classed) ? n >= 1 : n >= 2;
        }
        if (!keep) actors.erase(x);
        return !keep;
    });

    // Party filter.
    const auto& party = *in.party_set;
    // This trims the row's damage and leaves `actors` alone; build_details_context later removes
    // the entries that no row credits.
    if (party && !in.boss_code) erase_if(damage, [&](const auto& item) { return !party->contains(item.first); });

    // Moved last, since the evidence test above still reads the links.
    if (links_out) *links_out = std::move(links);
    return damage;
}

// Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
int64_t round_credit(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    // Casting a double outside the int64 range is undefined, so both ends are clamped first. The
    // constant is 2^63, because INT64_MAX itself has no exact double; the comparison therefore has
    // to include equality.
    if (rounded >= 9.2233720368547758e18) return INT64_MAX;
    if (rounded <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(rounded);
}

// The id is tried first and the nickname second, which finds an actor whose snapshot row sits
// under another id. Both values are 0 when there is no snapshot or no matching row.
std::pair<int64_t, int64_t> snapshot_rdps_credit(const DpsSnapshot* view, EntityId id, const std::string& nickname) {
    if (!view || view->map.empty()) return {0, 0};
    const DpsRow* row = nullptr;
    if (const auto it = view->map.find(id); it != view->map.end()) row = &it->second;
    if (!row && !nickname.empty()) {
        for (const auto& [row_id, candidate] : view->map) {
            if (candidate.nickname == nickname) {
                row = &candidate;
                break;
            }
        }
    }
    if (!row) return {0, 0};
    return {round_credit(row->rdps_added), round_credit(row->rdps_reduced)};
}

DetailsActorSummary summarize_details_actor(EntityId id, const DetailsActorEntry& entry, const SummaryInputs& in) {
    DetailsActorSummary out;
    out.actor_id = static_cast<int32_t>(id);
    out.nickname = entry.nickname;

    // 1 and 5: skill class and sums over the targets.
    std::optional<int32_t> smallest;
    int64_t hits_received = 0;
    for (const auto& [target, fight] : *in.scope) {
        // An actor absent from a target adds nothing for it, so the sums cover just the fights it
        // took part in.
        const auto record = fight.actors.find(id);
        if (record == fight.actors.end()) continue;
        const store::ActorRow& row = record->second;
        for (const auto& [key, stats] : row.skills) {
            const auto code = static_cast<int32_t>(key.first);
            // Taking the smallest code that maps to a class makes the result independent of the
            // order of targets and skills. Codes without a class are ignored, even when they are
            // smaller.
            if (class_of_skill_code(key.first) != kNoClass && (!smallest || code < *smallest)) smallest = code;
        }
        // The store counts healing as unsigned; values above INT64_MAX are cut before the cast,
        // which would otherwise make them negative.
        out.party_heal = common::saturating_add<int64_t>(out.party_heal, static_cast<int64_t>(std::min<uint64_t>(row.heal_amount, INT64_MAX)));
        out.regen = common::saturating_add<int64_t>(out.regen, row.regen);
        out.self_heal_eff = common::saturating_add<int64_t>(out.self_heal_eff, static_cast<int64_t>(std::min<uint64_t>(row.self_healing, INT64_MAX)));
        out.other_heal_eff = common::saturating_add<int64_t>(out.other_heal_eff, static_cast<int64_t>(std::min<uint64_t>(row.other_healing, INT64_MAX)));
        out.damage_received =
            common::saturating_add<int64_t>(out.damage_received, static_cast<int64_t>(std::min<uint64_t>(row.damage_received, INT64_MAX)));
        hits_received += row.hits_received;
    }
    // The sum is kept in 64 bits and cut to the 32-bit field here, so a long scope ends at
    // INT32_MAX instead of wrapping.
    out.hits_received = static_cast<int32_t>(std::min<int64_t>(hits_received, INT32_MAX));
    const uint8_t skill_class = smallest ? class_of_skill_code(static_cast<uint32_t>(*smallest)) : kNoClass;

    uint8_t roster_class = kNoClass;
    // The roster is keyed by nickname and the entity classes by id. For the class name the entry's
    // own job comes first, then the roster, then the skills, and the entity class last.
    if (const auto it = in.roster->find(entry.nickname); it != in.roster->end()) roster_class = it->second;
    std::optional<uint8_t> entity_class;
    if (const auto it = in.entity_classes->find(id); it != in.entity_classes->end()) entity_class = it->second;

    // 3: the class name.
    if (!entry.job.empty()) {
        out.job = entry.job;
    } else if (roster_class != kNoClass) {
        out.job = std::string(class_job_name(roster_class));
    } else if (skill_class != kNoClass) {
        out.job = std::string(class_job_name(skill_class));
    } else if (entity_class) {
        out.job = std::string(class_job_name(*entity_class));
    }
    // 4: the class of the job id.
    uint8_t job_class = match_korean_class_name(out.job);
    // Used when the job text matches no known class. The order differs from the one for the name:
    // here the entity class comes before the skill class.
    if (job_class == kNoClass) job_class = roster_class != kNoClass ? roster_class : entity_class.value_or(skill_class);
    out.job_id = static_cast<int32_t>(class_job_id(job_class));

    std::tie(out.rdps_added, out.rdps_reduced) = snapshot_rdps_credit(in.last_snapshot, id, entry.nickname);
    store::StoreLock& store = *in.store;
    // Each lookup takes its own read lock, so none may be held here. An unknown score or power is
    // shown as 0.
    out.gs = lookup_gear_score(store, id).value_or(0);
    out.cp = lookup_combat_power(store, id).value_or(0);
    out.deaths = store::death_count_of(store, id);
    // Levels are found by nickname, so the owner names must be restored before this runs. A level
    // of zero or less leaves the field at its default.
    if (const auto it = in.levels->find(entry.nickname); it != in.levels->end() && it->second > 0)
        out.level = static_cast<uint32_t>(it->second);
    out.server_tag = store::server_tag_of(store, id).value_or("");

    // The block below repeats the lookups purely for the log line; the check spares the extra lock
    // and the formatting when debug logging is off.
    if (logging::debug_logging_active() && logging::enabled(logging::Level::Debug, kDetailsContextLog)) {
        std::optional<uint64_t> entity_gs;
        std::optional<uint64_t> local;
        std::optional<int64_t> pending;
        {
            ReadLock lock(store.mutex);
            const store::DataStorage& s = store.data;
            if (const auto it = s.gear_score_by_entity.find(id); it != s.gear_score_by_entity.end()) entity_gs = it->second;
            if (s.local_player_id && static_cast<EntityId>(*s.local_player_id) == id) {
                if (const auto it = s.gear_score_by_entity.find(id); it != s.gear_score_by_entity.end()) local = it->second;
            }
            if (const auto name = s.nicknames.find(id); name != s.nicknames.end()) {
                if (const auto it = s.gear_score_by_name.find(name->second); it != s.gear_score_by_name.end())
                    pending = it->second;
            }
        }
        const auto some = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
        LOG_DEBUG(kDetailsContextLog, "[GS_RESOLVE] actor={} nick='{}' resolved_gs={} | entity_gs={} local={} pending_by_name={}",
                  static_cast<int32_t>(id), entry.nickname, out.gs, some(entity_gs), some(local), some(pending));
    }
    return out;
}

namespace {

// The targets in scope: every fight while a target is chosen by hand, else
// those since the encounter started.
ScopeTable details_scope(const DpsCalculator& calc, store::StoreLock& store, bool manual) {
    ScopeTable scope;
    if (manual) {
        ReadLock lock(store.mutex);
        // The fights are copied under the lock, so the rest of the work runs on a private table
        // while new hits can still arrive in the store.
        scope.insert(store.data.target_fights.begin(), store.data.target_fights.end());
    } else if (calc.encounter_start) {
        // Without a manual target or a started encounter nothing is added, and the scope stays
        // empty.
        scope = store::target_damage_since(store, *calc.encounter_start, false, 0);
    }
    return scope;
}

// Boss-code targets counted from their own start.
void recount_boss_code_targets(const DpsCalculator& calc, store::StoreLock& store, const DetailsTables& tables,
                               ScopeTable& scope) {
    for (const auto& [target, start] : calc.engagement_starts) {
        const auto record = scope.find(target);
        // A recount replaces a fight that is already in scope; it never brings a new target in.
        if (record == scope.end() || !is_boss_code_target(calc, tables, target)) continue;
        auto recount = store::target_damage_since(store, start, true, target);
        // When the recount has nothing for the target, the record from the wider scope is kept.
        if (auto it = recount.find(target); it != recount.end()) record->second = std::move(it->second);
    }
}

// Whether the local player or its summons dealt damage to anything in scope.
bool local_side_dealt_damage(DpsCalculator& calc, const DetailsTables& tables, const ScopeTable& scope) {
    const auto local_side = local_side_ids(calc, tables.summon_owners);
    bool local_damage = false;
    // With an unknown local player the answer is false, so the automatic all-targets mode then
    // returns an empty context.
    if (local_side) {
        for (const auto& [target, fight] : scope) {
            for (const auto& [actor, row] : fight.actors) {
                // The row must hold damage, so healing alone does not count. Just the stored links
                // are used here, because inferred ones do not exist until a target is credited.
                if (row.damage > 0 && (local_side->contains(actor) ||
                                       local_side->contains(store::resolve_owner_chain(actor, tables.summon_owners))))
                    local_damage = true;
            }
        }
    }
    return local_damage;
}

// A train's length: from the first to the last hit of its train actors.
int64_t train_battle_time(const store::TargetFight& fight, const std::optional<store::HashSet<EntityId>>& train,
                          const OwnerMap& links) {
    // Both ends come from the stored hit samples of the filtered actors, not from the fight's own
    // first and last hit, which other players may have set.
    std::optional<int64_t> earliest, latest;
    for (const auto& [actor, record] : fight.actors) {
        if (!passes_train(train, actor, links)) continue;
        for (const auto& [key, stats] : record.skills) {
            for (const store::HitSample& hit : stats.hit_samples.items()) {
                const int64_t t = hit.at_ms();
                earliest = std::min(earliest.value_or(t), t);
                latest = std::max(latest.value_or(t), t);
            }
        }
    }
    // Samples at 1000, 4500 and 9000 ms give 8000. One sample, or none, gives 0.
    const int64_t span = earliest ? *latest - *earliest : 0;
    return span < 1 ? 0 : span;
}

// What the target pass reads besides the scope.
struct TargetPassInputs {
    // The pointers are borrowed and read without null checks, so each must be set and outlive the
    // pass.
    const DpsCalculator* calc;
    store::StoreLock* store;
    const DetailsTables* tables;
    bool auto_all;
    // The pointer is always set; whether a filter applies is decided by the optional behind it.
    const std::optional<store::HashSet<EntityId>>* train;
    const std::optional<store::HashSet<EntityId>>* party;
    std::optional<int64_t> local_id;
    const store::HashSet<EntityId>* bosses;
    const store::HashMap<EntityId, int64_t>* max_hp;
};

// One row per target that the mode lets through, its actors credited into
// `actor_map`; the rows by target id.
void add_target_rows(const TargetPassInputs& in, const ScopeTable& scope, DetailsActorMap& actor_map,
                     DetailsContext& context) {
    const DpsCalculator& calc = *in.calc;
    store::StoreLock& store = *in.store;
    const DetailsTables& tables = *in.tables;
    const auto& train = *in.train;
    for (const auto& [target, fight] : scope) {
        const auto code = code_in(tables.mob_codes, target);
        const bool boss_entity = in.bosses->contains(target);
        const bool boss_code = is_boss_code_target(calc, tables, target);
        const bool train_code = code && is_train_target_code(*code);
        // The automatic all-targets mode leaves out fights without damage, bosses, boss codes and
        // train targets.
        if (in.auto_all && (fight.damage <= 0 || boss_entity || boss_code || train_code)) continue;
        // While a train set exists just train targets pass, and a target without a known mob code
        // cannot be one.
        if (train && !train_code) continue;
        // A target with a player's name or marked as a player gets no row, unless it is listed
        // among the bosses.
        if (!boss_entity && (tables.names.contains(target) || store::is_player(store, target))) continue;

        // The fields are filled by position, so this list must follow the order in which
        // AttributionInputs declares them.
        AttributionInputs attribution{&store, &fight, boss_code, &train, in.party, &tables, in.local_id};
        OwnerMap links;
        DetailsTargetRow row;
        row.actor_damage = credit_target_actors(attribution, actor_map, &links);
        row.target_name = npc_name(calc, code);
        // A boss the name table lacks still has the name the meter shows for it.
        if (row.target_name.empty() && calc.npc_names)
            row.target_name = fallback_boss_name(store, *calc.npc_names, target);
        if (train) {
            // The links that crediting returned are used, so summons inferred for this target
            // count towards the train's length as well.
            row.battle_time = train_battle_time(fight, train, links);
        } else {
            const int64_t span = fight.last_hit_ms - fight.first_hit_ms;
            row.battle_time = span < 1 ? 0 : span;
        }
        // A train or boss-code row totals its credited actors. Any other row keeps the fight's own
        // total: if 100 of 1000 damage was removed during crediting, the row says 1000 while its
        // actors add up to 900.
        row.total_damage = train || boss_code ? sum_of(row.actor_damage) : fight.damage;
        if (const auto it = in.max_hp->find(target); it != in.max_hp->end()) row.max_hp = it->second;
        row.last_damage_time = fight.last_hit_ms;
        row.target_id = target;
        context.targets.push_back(std::move(row));
    }

    // The scope table's order follows its seed: the targets go by id.
    std::sort(context.targets.begin(), context.targets.end(),
              [](const DetailsTargetRow& a, const DetailsTargetRow& b) { return a.target_id < b.target_id; });
}

// A boss code's row takes its actors' damage from the target's full details.
void rows_from_full_details(DpsCalculator& calc, const DetailsTables& tables, bool manual, DetailsActorMap& actor_map,
                            DetailsContext& context) {
    for (DetailsTargetRow& row : context.targets) {
        if (!is_boss_code_target(calc, tables, row.target_id)) continue;
        std::optional<int64_t> start = target_details_scope(calc, row.target_id);
        // The encounter start is the fallback for automatic modes. With a manual target the start
        // stays empty, matching a scope that covers whole fights.
        if (!start && !manual) start = calc.encounter_start;
        TargetDetailsResponse details;
        build_target_details(details, calc, row.target_id, std::nullopt, start);
        // The credits from the first pass are replaced, not added to; keeping them would count the
        // same hits twice.
        row.actor_damage.clear();
        for (const DetailSkillEntry& skill : details.skills) {
            const auto actor = static_cast<EntityId>(skill.actor_id);
            // The details list skills, so an actor can appear several times and its skills are
            // summed here.
            row.actor_damage[actor] = common::saturating_add<int64_t>(row.actor_damage[actor], skill.dmg);
            // An actor the first pass did not keep needs an entry, or it would have damage in the
            // row but no summary. Existing entries keep their nickname and job.
            if (!actor_map.contains(actor))
                actor_map.emplace(actor, DetailsActorEntry{actor_identity_entry(actor, tables.names, tables.summon_owners),
                                                           skill.job});
        }
        row.total_damage = sum_of(row.actor_damage);
    }
}

// The actors' summaries, by id, with the owners' names restored.
void summarize_actors(const DpsCalculator& calc, store::StoreLock& store, const ScopeTable& scope,
                      const DetailsTables& tables, std::optional<int64_t> local_id, DetailsActorMap& actor_map,
                      DetailsContext& context) {
    std::optional<std::string> own_name;
    if (auto own = store::own_character_name_copy(store)) own_name = std::move(own->second);
    // This has to run before the summaries, which use the nickname to find the roster class, the
    // level and, failing the id, the snapshot row.
    restore_owner_names(actor_map, local_id, std::move(own_name), tables.class_by_name);
    const store::HashMap<std::string, int32_t> levels = store::level_by_name_table(store);
    const SummaryInputs summary{&store, &scope, &tables.class_by_name, &tables.class_by_entity, &levels,
                                calc.last_snapshot ? &*calc.last_snapshot : nullptr};
    context.actors.reserve(actor_map.size());
    for (const auto& [id, entry] : actor_map) context.actors.push_back(summarize_details_actor(id, entry, summary));
    std::sort(context.actors.begin(), context.actors.end(),
              [](const DetailsActorSummary& a, const DetailsActorSummary& b) {
                  // Compared as EntityId, so the order is that of the ids themselves and not of
                  // their signed 32-bit form.
                  return static_cast<EntityId>(a.actor_id) < static_cast<EntityId>(b.actor_id);
              });
}

// The current target: the processor's, else the boss hit last.
EntityId current_target(const DpsCalculator& calc, const ScopeTable& scope, const store::HashSet<EntityId>& bosses) {
    // A zero id stands for no target; it is also the result when no boss is in scope.
    EntityId current = calc.current_target_id;
    if (current != 0) return current;
    int64_t latest = std::numeric_limits<int64_t>::min();
    for (const auto& [target, fight] : scope) {
        // A tie goes to the higher id, not to the table's order.
        if (bosses.contains(target) &&
            (fight.last_hit_ms > latest || (fight.last_hit_ms == latest && target > current))) {
            // With bosses 7 and 9 both last hit at 5000 ms, 9 is chosen whichever comes first in
            // the table.
            latest = fight.last_hit_ms;
            current = target;
        }
    }
    return current;
}

// Boss adds: the damage on targets fought inside the current target's window
// by any of its actors joins the current target's row.
void fold_boss_adds(const DpsCalculator& calc, const DetailsTables& tables, const ScopeTable& scope,
                    const store::HashSet<EntityId>& bosses, DetailsContext& context) {
    // Relies on the current target being set and the rows being complete, so it has to run after
    // both.
    const EntityId current = context.current_target_id;
    const auto current_record = scope.find(current);
    if (current == 0 || !calc.boss_adds_enabled || is_boss_code_target(calc, tables, current) ||
        current_record == scope.end()) {
        return;
    }
    const store::TargetFight& window = current_record->second;
    ActorDamageMap adds;
    std::vector<EntityId> add_ids;
    for (const DetailsTargetRow& row : context.targets) {
        // Another boss is not an add, even when it was fought at the same time.
        if (row.target_id == current || bosses.contains(row.target_id)) continue;
        const auto record = scope.find(row.target_id);
        if (record == scope.end()) continue;
        const store::TargetFight& fight = record->second;
        // The two time spans must overlap, ends included. For a window from 1000 to 9000 ms, a
        // target first hit at 9000 counts and one first hit at 9001 does not.
        if (fight.last_hit_ms < window.first_hit_ms || fight.first_hit_ms > window.last_hit_ms) continue;
        // This compares the actor ids as recorded in the fights, before owners and same names are
        // resolved; the amounts added below are the credited ones.
        const bool shares = std::any_of(fight.actors.begin(), fight.actors.end(),
                                        [&](const auto& a) { return window.actors.contains(a.first); });
        if (!shares) continue;
        for (const auto& [actor, amount] : row.actor_damage) adds[actor] = common::saturating_add<int64_t>(adds[actor], amount);
        add_ids.push_back(row.target_id);
    }
    std::sort(add_ids.begin(), add_ids.end());
    for (DetailsTargetRow& row : context.targets) {
        if (row.target_id != current) continue;
        // The add's own row stays in the list, so its damage appears both there and in the current
        // target's row.
        for (const auto& [actor, amount] : adds) row.actor_damage[actor] = common::saturating_add<int64_t>(row.actor_damage[actor], amount);
        // The total becomes the sum of the credited actors, replacing the fight's own total even
        // when no add qualified.
        row.total_damage = sum_of(row.actor_damage);
        row.add_ids = add_ids;
    }
}

}  // namespace

DetailsContext build_details_context(DpsCalculator& calc) {
    DetailsContext context;
    if (!calc.store) return context;
    store::StoreLock& store = *calc.store;
    // A manual choice switches the automatic all-targets rules off, whatever mode is in effect.
    const bool manual = calc.override_mode != 0;
    const uint8_t mode = effective_mode(calc);
    const bool auto_all = !manual && mode == static_cast<uint8_t>(TargetMode::AllTargets);

    ScopeTable scope = details_scope(calc, store, manual);
    // Copies taken once for every target.
    DetailsTables tables = copy_details_tables(store);
    recount_boss_code_targets(calc, store, tables, scope);
    // Narrowing to the target mode belongs to the pass's scope resolution.

    // Automatic allTargets answers nothing unless the local side dealt damage.
    if (auto_all && !local_side_dealt_damage(calc, tables, scope)) return context;

    std::optional<store::HashSet<EntityId>> train;
    if (mode == static_cast<uint8_t>(TargetMode::TrainTargets)) {
        // With an unknown local player this yields an empty set rather than none, so no actor
        // passes. A missing set would lift the filter and let everybody in.
        train = local_side_ids(calc, tables.summon_owners).value_or(store::HashSet<EntityId>{});
    }
    const std::optional<store::HashSet<EntityId>> party = details_party_set(store, tables.names);
    const std::optional<int64_t> local_id = store::local_player_id_copy(store);
    store::HashSet<EntityId> bosses;
    {
        ReadLock lock(store.mutex);
        bosses = store.data.bosses;
    }
    store::HashMap<EntityId, int64_t> max_hp;
    {
        ReadLock lock(store.mutex);
        max_hp.insert(store.data.max_hp.begin(), store.data.max_hp.end());
    }

    DetailsActorMap actor_map;
    const TargetPassInputs pass{&calc, &store, &tables, auto_all, &train, &party, local_id, &bosses, &max_hp};
    add_target_rows(pass, scope, actor_map, context);
    // Runs before the pruning below, since rebuilding a row can both remove actors from it and
    // bring new ones in.
    rows_from_full_details(calc, tables, manual, actor_map, context);

    // A train or a party keeps only the actors some row still credits.
    if (train || party) {
        // The filters trim the rows but not the shared map, so actors without a remaining credit
        // are removed here and get no summary.
        erase_if(actor_map, [&](const auto& item) {
            return std::none_of(context.targets.begin(), context.targets.end(),
                                [&](const DetailsTargetRow& row) { return row.actor_damage.contains(item.first); });
        });
    }

    summarize_actors(calc, store, scope, tables, local_id, actor_map, context);
    // Must be stored before the adds are folded in, because fold_boss_adds reads it from the
    // context.
    context.current_target_id = current_target(calc, scope, bosses);
    fold_boss_adds(calc, tables, scope, bosses, context);
    return context;
}

std::string serialize_details_context(const DetailsContext& context) {
    std::string out;
    // The reserve is a size estimate to save reallocations; longer output still fits, as the
    // string grows.
    out.reserve(256 + context.targets.size() * 256 + context.actors.size() * 320);
    out += "{\"currentTargetId\":";
    // Target, actor and add ids all go through the same signed cast, so a reader can match them
    // with one another.
    out += std::to_string(static_cast<int32_t>(context.current_target_id));
    out += ",\"targets\":[";
    for (size_t i = 0; i < context.targets.size(); ++i) {
        const DetailsTargetRow& row = context.targets[i];
        if (i) out += ',';
        // The doubled braces print single ones. The last one opens the actorDamage object, which
        // stays open until the entries below are written.
        out += fmt::format("{{\"targetId\":{},\"targetName\":{},\"maxHp\":{},\"battleTime\":{},\"lastDamageTime\":{},"
                           "\"totalDamage\":{},\"actorDamage\":{{",
                           static_cast<int32_t>(row.target_id), json_string(row.target_name), row.max_hp, row.battle_time,
                           row.last_damage_time, row.total_damage);
        // Copied and sorted by id, because the order of the hash map is not stable; equal contexts
        // then give equal text.
        std::vector<std::pair<EntityId, int64_t>> damage(row.actor_damage.begin(), row.actor_damage.end());
        std::sort(damage.begin(), damage.end());
        bool first = true;
        for (const auto& [actor, amount] : damage) {
            // JSON keys must be strings, so the ids are quoted: 500 damage by 12 and 30 by 40 give
            // "12":500,"40":30.
            out += fmt::format("{}\"{}\":{}", first ? "" : ",", static_cast<int32_t>(actor), amount);
            first = false;
        }
        out += "},\"addTargetIds\":[";
        for (size_t a = 0; a < row.add_ids.size(); ++a) {
            if (a) out += ',';
            out += std::to_string(static_cast<int32_t>(row.add_ids[a]));
        }
        out += "]}";
    }
    out += "],\"actors\":";
    // The writer appends to the same string, so the array lands between the key above and the
    // closing brace below.
    common::json::Writer writer(out);
    write_value(writer, context.actors);
    out += "}";
    return out;
}

}  // namespace analysis
