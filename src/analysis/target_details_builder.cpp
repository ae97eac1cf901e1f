/*
 * Builds the details of one target from the damage stored against it: skill rows per actor and, on
 * request, timelines and a kill time. A scope of fights is picked first, either recomputed from a
 * start time or taken as recorded, and the name, class and mob code tables are copied. Summon
 * links and identity merges then decide under which actor a record is shown, and the walk over the
 * actors folds the records into rows. The store is read in short separate locks, so these
 * functions are to be entered without its lock held. Only the wipe note writes to the store.
 */
#include "analysis/target_details_builder.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "analysis/actor_rows.h"
#include "analysis/arith_util.h"
#include "analysis/rdps.h"
#include "analysis/skill_codes.h"
#include "capture/ping_tracker.h"
#include "common/clock.h"
#include "common/saturating.h"
#include "i18n/lookup.h"
#include "logging/logger.h"
#include "store/bosses.h"
#include "store/buffs.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/registry.h"
#include "store/target_windows.h"

namespace analysis {
namespace {

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;
using WriteLock = std::unique_lock<store::StoreMutex>;

constexpr std::string_view kTargetDetailsBuilderLog = "movrix_dps_lib::combat::dps_calculator";
// Start value of a minimum, so that the first std::min takes the first real amount. It must be
// replaced before a row leaves the builder, or an untouched minimum would read 2147483647.
constexpr int32_t kMinSentinel = std::numeric_limits<int32_t>::max();

// Six-digit codes from 100000 to 199999. The phantom tests treat them as neutral, since alone they
// do not show that a player acted.
bool is_short_code(uint32_t code) { return code >= 100000 && code <= 199999; }
// Codes that stop the installed-effect test below from claiming an actor.
bool is_shared_code(uint32_t code) { return code == 11340000 || (code >= 17400000 && code <= 17400099); }
// Integer division drops the last four digits: 11341230 / 10000 is 1134, which gives 11340000. A
// code below 10000 gives 0.
int32_t base_of(int32_t code) { return code / 10000 * 10000; }

// A player skill record: not a DoT, a player skill code, not an NPC code.
bool is_player_skill_record(const store::SkillTable::value_type& skill) {
    // The skill table is keyed by a pair, the code first and the DoT flag second.
    const uint32_t code = skill.first.first;
    return !skill.first.second && is_player_skill_code(code) && !is_summon_skill_code(code);
}

// The key holds the code and the DoT flag, so this is the number of different codes used directly;
// damage over time adds nothing to it.
size_t non_dot_records(const store::ActorRow& actor) {
    return static_cast<size_t>(std::count_if(actor.skills.begin(), actor.skills.end(),
                                             [](const auto& s) { return !s.first.second; }));
}

// An absent code comes back as nullopt, so callers can tell it from any stored value.
std::optional<store::MobCode> mob_code_in(const store::HashMap<EntityId, store::MobCode>& codes, EntityId id) {
    const auto it = codes.find(id);
    return it == codes.end() ? std::nullopt : std::optional(it->second);
}

// The pointer is borrowed from the calculator's language tables and holds only while those stay in
// place. Null means no names, which table_name accepts.
const i18n::SkillNameTable* skill_names_of(const DpsCalculator& calc) {
    return calc.language_tables ? calc.language_tables->skill_names.get() : nullptr;
}

// No table and no entry give the same answer, so the callers need a single fallback path.
std::optional<std::string> table_name(const i18n::SkillNameTable* names, int32_t code) {
    if (!names) return std::nullopt;
    return i18n::skill_name(*names, code);
}

}  // namespace

// The copies are made one after another and not under one common lock, so a write may land between
// two of them. The lock for the names ends with its block, before the calls that are handed the
// lockable store.
DetailsTables copy_details_tables(store::StoreLock& store) {
    DetailsTables tables;
    {
        ReadLock lock(store.mutex);
        tables.names = store::entity_nickname_copy(store.data);
    }
    tables.summon_owners = store::summon_owner_copy(store);
    tables.class_by_entity = store::copy_entity_classes(store);
    tables.class_by_name = store::roster_class_by_name(store);
    tables.mob_codes = store::mob_code_table_copy(store);
    return tables;
}

// The mob code comes from the copied tables, but the boss list is live and needs its own lock.
// Without names or without a code the target counts as an ordinary one.
bool is_boss_code_target(const DpsCalculator& calc, const DetailsTables& tables, EntityId target) {
    if (!calc.npc_names) return false;
    const auto code = mob_code_in(tables.mob_codes, target);
    if (!code) return false;
    std::shared_lock lock(calc.npc_names->mutex);
    return calc.npc_names->field_boss_codes.contains(*code);
}

// An engagement start counts only for a target whose mob code is on the field boss list; otherwise
// the encounter start is used. With an engagement start of 5000 and an encounter start of 3000, a
// field boss gives 5000 and another target 3000.
std::optional<int64_t> target_details_scope(const DpsCalculator& calc, EntityId target) {
    if (const auto boss = calc.engagement_starts.find(target); boss != calc.engagement_starts.end()) {
        // Read from the store itself because skill_details asks for the scope before any table has
        // been copied.
        const auto code = calc.store ? store::mob_code_of(*calc.store, target) : std::nullopt;
        bool boss_code = false;
        if (code && calc.npc_names) {
            std::shared_lock lock(calc.npc_names->mutex);
            boss_code = calc.npc_names->field_boss_codes.contains(*code);
        }
        if (boss_code) return boss->second;
    }
    if (const auto start = calc.encounter_starts.find(target); start != calc.encounter_starts.end()) return start->second;
    return std::nullopt;
}

// Copies whole fights, so the result can be walked after the lock is gone. A target with no fight
// gets no entry, which the builder answers with an empty response, and a target listed twice is
// kept once.
ScopeTable scope_entity_filter(store::StoreLock& store, const std::vector<EntityId>& targets) {
    ScopeTable scope;
    ReadLock lock(store.mutex);
    for (EntityId target : targets) {
        if (const auto it = store.data.target_fights.find(target); it != store.data.target_fights.end())
            scope.emplace(target, it->second);
    }
    return scope;
}

std::string skill_display_name(const i18n::SkillNameTable* names, int32_t code) {
    if (auto name = table_name(names, code)) return *name;
    // Codes in this range may be listed under a longer code, with a 1 appended: 3012345 is looked
    // up again as 30123451. The result is empty when neither is known.
    if (code >= 3000000 && code <= 3099999) {
        if (auto name = table_name(names, code * 10 + 1)) return *name;
    }
    return {};
}

uint8_t actor_class_of(const store::ActorRow& actor) {
    // A recorded class from 0 to 8 wins. Otherwise the first skill whose prefix names a class
    // decides, in the order of the skill table.
    if (actor.class_index <= 8) return actor.class_index;
    for (const auto& [key, stats] : actor.skills) {
        const uint8_t found = class_by_prefix(key.first);
        if (found != kNoClass) return found;
    }
    return kNoClass;
}

// True for an actor that looks like a summon or an effect on the ground and not like a player.
// Three separate grounds suffice: a spirit's mob code, summon skills mixed with nothing but short
// codes, or installed effects of a single class. An actor without skills and without a spirit's
// code gives false.
bool fails_phantom_tests(const store::ActorRow& actor, std::optional<store::MobCode> root_mob_code) {
    if (root_mob_code && is_spirit_mob_code(*root_mob_code)) return true;
    bool any_npc = false;
    // Starts true, so it also holds for an actor with no records; any_npc is what keeps that case
    // from matching.
    bool all_npc_or_short = true;
    for (const auto& [key, stats] : actor.skills) {
        const bool npc = is_summon_skill_code(key.first);
        any_npc = any_npc || npc;
        if (!npc && !is_short_code(key.first)) all_npc_or_short = false;
    }
    if (any_npc && all_npc_or_short) return true;

    std::vector<uint32_t> summon_list;
    for (const auto& [key, stats] : actor.skills) {
        // A short code may expand to a full one. Those that are still short afterwards say nothing
        // about the class and are left out of the list.
        const uint32_t code = expand_short_skill_code(key.first);
        if (!is_short_code(code)) summon_list.push_back(code);
    }
    // Needed before the lines below: all_of is true for an empty list, and front() on one is
    // undefined.
    if (summon_list.empty()) return false;
    if (!std::all_of(summon_list.begin(), summon_list.end(), is_installed_effect_skill)) return false;
    if (is_shared_code(summon_list.front())) return false;
    // The first code sets the class the others must share, so effects of two classes do not match.
    const uint8_t first = class_of_skill_code(summon_list.front());
    return std::all_of(summon_list.begin(), summon_list.end(),
                       [&](uint32_t code) { return class_of_skill_code(code) == first; });
}

// Follows up to three steps: the summon to its owner, the owner through a merge, and the result
// through the grouping by name. If summon 7 belongs to 5, 5 is merged into 3, and 3 shares a name
// entry with 2, the answer is 2. When the root is not positive the id comes back unchanged.
EntityId DetailsIdentity::canonical(EntityId entity, const OwnerMap& links, const NameTable& names) const {
    const EntityId root = store::resolve_owner_chain(entity, links);
    if (!positive(root)) return entity;
    const auto merged = merges.find(root);
    const EntityId c = merged == merges.end() ? root : merged->second;
    // The grouping is left empty for boss codes, so there the merge has the last word.
    if (same_name.empty()) return c;
    const auto named = same_name.find(actor_identity_entry(c, names, links));
    return named == same_name.end() ? c : named->second;
}

// The order of the passes matters. The grouping by name comes first because the class map is keyed
// by its result; the class map feeds the roster of named players, the roster feeds the merges, and
// the allowed set is taken from the finished merges.
DetailsIdentity build_details_identity(const IdentityInputs& in,
                                       const std::optional<std::vector<EntityId>>& requested_actors) {
    DetailsIdentity id;
    const OwnerMap& links = *in.links;
    const NameTable& names = *in.names;
    const auto& actors = in.fight->actors;
    const auto named = [&](EntityId e) { return names.contains(e); };
    const auto summon_key = [&](EntityId e) { return links.contains(e); };
    const auto has_mob = [&](EntityId e) { return in.mob_codes->contains(e); };
    // Repeats the last step of canonical() for use while the merges are still being built.
    const auto same_name_of = [&](EntityId c) {
        if (id.same_name.empty()) return c;
        const auto it = id.same_name.find(actor_identity_entry(c, names, links));
        return it == id.same_name.end() ? c : it->second;
    };

    // On a boss code, actors with equal names stay separate.
    if (!in.boss_code) {
        store::HashMap<EntityId, int64_t> damage;
        for (const auto& [actor, row] : actors) damage[actor] = row.damage;
        id.same_name = group_actors_by_name(damage, names, links);
    }

    // Pass A: class per canonical root; pass B: named players per class.
    for (const auto& [actor, row] : actors) {
        // A summon's row counts for its owner here, so an owner can get a class from skills its
        // summon used.
        const EntityId root = store::resolve_owner_chain(actor, links);
        if (!positive(root)) continue;
        const EntityId c = same_name_of(root);
        // The first row that yields a class settles it. A row without one leaves no entry, so a
        // later row of the same root can still supply it.
        if (id.class_map.contains(c)) continue;
        const uint8_t cls = actor_class_of(row);
        if (cls != kNoClass) id.class_map.emplace(c, cls);
    }
    store::HashMap<uint8_t, std::vector<EntityId>> roster;
    for (const auto& [c, cls] : id.class_map) {
        if (named(c)) roster[cls].push_back(c);
    }

    // Pass C: same-class merge of phantoms.
    store::HashSet<EntityId> visited;
    // Only roots that are unnamed and not themselves summons are candidates. The result goes into
    // merges under the root, not under the actor's own id.
    for (const auto& [actor, row] : actors) {
        const EntityId x = store::resolve_owner_chain(actor, links);
        if (!positive(x) || summon_key(x) || named(x)) continue;
        if (fails_phantom_tests(row, mob_code_in(*in.mob_codes, x))) continue;
        // Marked only after the phantom tests, so a row that fails them does not stop another row
        // of the same root from being considered.
        if (!visited.insert(x).second) continue;
        // Without a mob code, two or more direct skills of which at least one is neither a summon
        // skill nor a short code mean an actor in its own right, which is not merged. With one
        // direct skill, or with summon and short codes only, it remains a candidate.
        if (!has_mob(x)) {
            size_t own = 0;
            bool all_npc = true;
            for (const auto& [key, stats] : row.skills) {
                if (key.second) continue;
                ++own;
                if (!is_summon_skill_code(key.first) && !is_short_code(key.first)) all_npc = false;
            }
            if (own >= 2 && !all_npc) continue;
        }
        const uint8_t cls = actor_class_of(row);
        if (cls == kNoClass) continue;
        const auto listed = roster.find(cls);
        const size_t players = listed == roster.end() ? 0 : listed->second.size();
        // For a mob-coded actor, looks for a single unnamed player-like actor of the same class:
        // no mob code and at least two skill records. With two such candidates there is no telling
        // which one it belongs to, so it gets none.
        const auto unnamed_partner = [&]() -> std::optional<EntityId> {
            if (!has_mob(x)) return std::nullopt;
            std::optional<EntityId> found;
            size_t count = 0;
            for (const auto& [c, c_cls] : id.class_map) {
                if (c_cls != cls || summon_key(c) || named(c) || has_mob(c) || c == x) continue;
                // The class map may hold an owner that never hit the target itself and was only
                // reached through its summon; it has no row to judge and is passed over.
                const auto record = actors.find(c);
                if (record == actors.end() || record->second.skills.size() < 2) continue;
                found = c;
                ++count;
            }
            return count == 1 ? found : std::nullopt;
        };
        // A single named player of the class leaves no doubt about the owner.
        if (players == 1) {
            id.merges[x] = listed->second.front();
        } else if (players == 0 || in.boss_code) {
            // Also taken on a boss code with several named players of the class: there the damage
            // is not used to choose between them.
            if (const auto partner = unnamed_partner()) id.merges[x] = *partner;
        } else if (!has_mob(x) && !(in.store && store::is_player_skill_user(*in.store, x))) {
            // Several named players of the class on an ordinary target: the actor goes to the one
            // with the most damage. An equal amount replaces the earlier choice, so of 500, 900
            // and 900 the third is taken. A player without a row counts as 0.
            const std::vector<EntityId>& members = listed->second;
            EntityId best = members.front();
            // Lowest possible value, so the first member is always accepted, even with no damage.
            int64_t best_damage = std::numeric_limits<int64_t>::min();
            for (EntityId member : members) {
                const auto record = actors.find(member);
                const int64_t dmg = record == actors.end() ? 0 : record->second.damage;
                if (dmg >= best_damage) {
                    best = member;
                    best_damage = dmg;
                }
            }
            id.merges[x] = best;
        }
    }

    // Pass E: a fight with one named player takes the mob-coded and one-skill actors.
    store::HashSet<EntityId> named_roots;
    // Counts different players and not rows: a player and two of its summons give one root.
    for (const auto& [actor, row] : actors) {
        const EntityId root = store::resolve_owner_chain(actor, links);
        if (positive(root) && named(root)) named_roots.insert(root);
    }
    if (named_roots.size() == 1) {
        const EntityId player = *named_roots.begin();
        for (const auto& [actor, row] : actors) {
            const EntityId x = store::resolve_owner_chain(actor, links);
            if (!positive(x) || named(x) || summon_key(x) || id.merges.contains(x)) continue;
            // Phantom tests are not applied here, so a spirit passed over in pass C can still go
            // to the lone player. An unnamed actor with two or more direct skills and no mob code
            // is left to itself.
            if (has_mob(x) || non_dot_records(row) <= 1) id.merges[x] = player;
        }
    }

    // Requested actors and those merged into them.
    if (requested_actors) {
        store::HashSet<EntityId> requested;
        // The requested ids go through the same grouping as the actors, so asking for one id of a
        // group finds the rows of the others.
        for (EntityId r : *requested_actors) requested.insert(same_name_of(r));
        id.allowed.emplace(requested_actors->begin(), requested_actors->end());
        for (const auto& [actor, row] : actors) {
            const EntityId root = store::resolve_owner_chain(actor, links);
            if (!positive(root)) continue;
            const auto merged = id.merges.find(root);
            const EntityId c = merged == id.merges.end() ? root : merged->second;
            // The set holds roots before merging, because that is what the builder checks its rows
            // against. Storing the canonical ids alone would lose the rows of merged actors.
            if (requested.contains(same_name_of(c))) id.allowed->insert(root);
        }
        for (const auto& [x, p] : id.merges) {
            if (requested.contains(same_name_of(p))) id.allowed->insert(x);
        }
    }
    return id;
}

// Moves a buff to fight time and cuts it to the fight. For a fight starting at 10000 and lasting
// 60000, a buff from 8000 to 15000 becomes 0 to 5000, and one running since 20000 becomes 10000 to
// 60000.
std::optional<store::BuffRecord> place_buff_in_fight(store::BuffRecord record, int64_t start, int64_t battle_time) {
    const bool running = record.end_ms == 0;
    // An end of 0 means still running. One begun before the fight is dropped, as nothing shows
    // that it was still up.
    if (record.start_ms < start && running) return std::nullopt;
    int64_t rel_end = running ? battle_time : record.end_ms - start;
    // Ended before the first hit. One that ended exactly at the start stays, with no length.
    if (rel_end < 0) return std::nullopt;
    int64_t rel_start = record.start_ms - start;
    if (rel_start > battle_time) return std::nullopt;
    record.start_ms = std::max<int64_t>(rel_start, 0);
    record.end_ms = std::min(rel_end, battle_time);
    return record;
}

// Without a store the answer is an otherwise empty response that still carries the target id. A
// given start has the damage recomputed from that time on; without one the recorded fight is used.
void build_target_details(TargetDetailsResponse& out, DpsCalculator& calc, EntityId target,
                          const std::optional<std::vector<EntityId>>& requested_actors,
                          std::optional<int64_t> scope_start) {
    if (!calc.store) {
        out = TargetDetailsResponse{};
        out.target_id = static_cast<int32_t>(target);
        return;
    }
    store::StoreLock& store = *calc.store;
    ScopeTable scope = scope_start ? store::target_damage_since(store, *scope_start, false, target)
                                   : scope_entity_filter(store, {target});
    DetailsTables tables = copy_details_tables(store);
    // Narrowing the scope to the target mode in force belongs to the scope
    // resolution of the pass; the details read the scope as recorded.
    build_target_details_response(out, calc, target, requested_actors, scope, tables, true);
}

namespace {

// Summon links of a target: the store's, plus those the class-based
// attribution finds among its actors.
OwnerMap summon_links(store::StoreLock& store, const store::TargetFight& fight, const DetailsTables& tables) {
    // Works on a copy, so links found by class hold for this target and do not reach the shared
    // tables.
    OwnerMap links = tables.summon_owners;
    for (const auto& [summon, owner] : infer_summon_owners_by_class(store, fight.actors, tables.names, links,
                                                                    tables.class_by_entity, tables.class_by_name,
                                                                    tables.mob_codes)) {
        // emplace leaves an existing entry alone, so a link the store knows wins over an inferred
        // one.
        links.emplace(summon, owner);
    }
    return links;
}

// What keeps an unnamed actor on a boss code's details: a catalogued rDPS
// buff it held or cast, or being the local player or one of its summons.
struct BossKeepers {
    // Holds ids as the buff records carry them, not canonical ones; the builder looks up roots in
    // it.
    store::HashSet<EntityId> buff_linked;
    // Unset while the local player is unknown, in which case nobody is kept on that ground.
    std::optional<store::HashSet<EntityId>> local_set;
};

BossKeepers boss_keepers(store::StoreLock& store, const OwnerMap& links) {
    BossKeepers keep;
    const bool global = store::local_region_known(store);
    for (const store::BuffRecord& record : store::all_buff_records(store)) {
        if (!is_catalogued_rdps_buff(record, global)) continue;
        keep.buff_linked.insert(record.entity_id);
        keep.buff_linked.insert(record.caster_id);
    }
    if (const auto local = store::local_player_id_copy(store)) {
        const auto local_id = static_cast<EntityId>(*local);
        keep.local_set.emplace();
        // The player is not a key of the links unless it is itself a summon, so it has to be added
        // by hand.
        keep.local_set->insert(local_id);
        for (const auto& [summon, owner] : links) {
            // The whole chain is followed, so a summon of a summon also counts as the local
            // player's.
            if (store::resolve_owner_chain(summon, links) == local_id) keep.local_set->insert(summon);
        }
    }
    return keep;
}

// The DoT flag is part of the key, so the direct hits and the damage over time of one skill get
// separate rows.
struct RowKey {
    EntityId actor;
    int32_t code;
    bool dot;
    bool operator==(const RowKey&) const = default;
};
struct RowKeyHash {
    size_t operator()(const RowKey& k) const noexcept {
        // The actor fills the upper half, the code the lower, and the DoT flag flips the top bit.
        // Different keys may still share a hash; the comparison above tells them apart.
        return std::hash<uint64_t>()((uint64_t{k.actor} << 32) ^ static_cast<uint32_t>(k.code) ^ (k.dot ? 1ull << 63 : 0));
    }
};

// The skill rows in the order first met.
struct SkillRows {
    std::unordered_map<RowKey, DetailSkillEntry, RowKeyHash> rows;
    // The map has no useful order of its own, so each new key is also listed here and the output
    // follows this list.
    std::vector<RowKey> order;
};

// The row's code: a DoT's code in its own range, and a variant under its
// base code when the variant has no name of its own.
int32_t row_code(const i18n::SkillNameTable* names, uint32_t stored_code, bool dot) {
    int32_t code = static_cast<int32_t>(stored_code);
    // A DoT code below 1000000 is scaled up, so 113400 becomes 11340000. The largest result,
    // 99999900, fits the signed type.
    if (dot && code < 1000000) code *= 100;
    const int32_t base = base_of(code);
    if (base != code) {
        const auto base_name = table_name(names, base);
        // Folding needs a named base. If 11340000 has a name, 11341230 joins it when it has no
        // name or the same one, and stays separate when its name differs. Without a base name the
        // code is kept, even when it has no name itself.
        if (base_name && !base_name->empty()) {
            const auto own_name = table_name(names, code);
            if (!own_name || own_name->empty() || *own_name == *base_name) code = base;
        }
    }
    return code;
}

// Prepares a fresh row for add_to_row, which relies on the five-element spec lists and on the
// minimums starting at the sentinel. The job comes from the skill's code and not from the actor,
// so rows of one actor may differ in it.
void start_row(DetailSkillEntry& e, const i18n::SkillNameTable* names, EntityId actor, int32_t code, bool dot) {
    e.actor_id = static_cast<int32_t>(actor);
    e.code = code;
    e.name = skill_display_name(names, code);
    // An unknown skill keeps its empty name, so readers can still recognise it as unnamed.
    if (dot && !e.name.empty()) e.name += " - DOT";
    const uint8_t cls = class_of_skill_code(static_cast<uint32_t>(code));
    if (cls != kNoClass) e.job = std::string(class_job_name(cls));
    e.min_dmg = kMinSentinel;
    e.is_dot = dot;
    e.specs.assign(5, false);
    e.spec_hits.assign(5, 0);
    e.spec_damage.assign(5, 0);
    e.spec_min.assign(5, kMinSentinel);
    e.spec_max.assign(5, 0);
}

// Folds one stored skill record into its row; hit times relative to `start`.
void add_to_row(DetailSkillEntry& e, const store::SkillStats& stats, bool with_timelines, int64_t start) {
    // Several records may land in one row, such as variants under a base code or the hits of
    // merged actors, so everything is added and nothing assigned. Saturating sums stop at the
    // limit: 2147483000 plus 1000 gives 2147483647 and not a negative number.
    e.time = common::saturating_add<int32_t>(e.time, stats.hits);
    e.dmg = common::saturating_add<int32_t>(e.dmg, stats.damage);
    const store::SkillExtras& extras = stats.extras();
    e.multi_hit_count = common::saturating_add<int32_t>(e.multi_hit_count, extras.multi_hit_count);
    e.multi_hit_damage = common::saturating_add<int32_t>(e.multi_hit_damage, extras.multi_hit_damage);
    e.multi_hit_hits = common::saturating_add<int32_t>(e.multi_hit_hits, extras.multi_hit_hits);
    e.crit = common::saturating_add<int32_t>(e.crit, stats.crit);
    e.parry = common::saturating_add<int32_t>(e.parry, extras.parry);
    e.back = common::saturating_add<int32_t>(e.back, stats.back);
    e.front = common::saturating_add<int32_t>(e.front, stats.front);
    e.block = common::saturating_add<int32_t>(e.block, extras.block);
    e.perfect = common::saturating_add<int32_t>(e.perfect, extras.perfect);
    e.def_perfect = common::saturating_add<int32_t>(e.def_perfect, extras.def_perfect);
    e.double_hit = common::saturating_add<int32_t>(e.double_hit, extras.double_hit);
    e.endure = common::saturating_add<int32_t>(e.endure, extras.endure);
    e.restore = common::saturating_add<int32_t>(e.restore, extras.restore);
    e.smite = common::saturating_add<int32_t>(e.smite, extras.smite);
    e.powershard = common::saturating_add<int32_t>(e.powershard, extras.powershard);
    e.regen = common::saturating_add<int32_t>(e.regen, extras.regen);
    e.min_dmg = std::min(e.min_dmg, stats.min_amount);
    e.max_dmg = std::max(e.max_dmg, stats.max_amount);
    const store::SpecFigures spec = stats.spec();
    for (size_t i = 0; i < 5; ++i) {
        if (spec.spec_seen[i]) e.specs[i] = true;
        e.spec_hits[i] = common::saturating_add<int32_t>(e.spec_hits[i], spec.spec_hits[i]);
        // Stored signed: the sum saturates at the largest signed value.
        const uint64_t sum = std::min<uint64_t>(spec.spec_damage[i], INT64_MAX);
        // The room left is compared before adding, because signed overflow is undefined. With 10
        // left and 25 to add, the sum becomes INT64_MAX.
        e.spec_damage[i] = static_cast<int64_t>(sum) > INT64_MAX - e.spec_damage[i]
                               ? INT64_MAX
                               : e.spec_damage[i] + static_cast<int64_t>(sum);
        e.spec_min[i] = std::min(e.spec_min[i], spec.spec_min[i]);
        e.spec_max[i] = std::max(e.spec_max[i], spec.spec_max[i]);
    }
    if (with_timelines) {
        // A hit time before the first hit (a record trimmed to the scope) counts as 0.
        for (const store::HitSample& hit : stats.hit_samples.items()) {
            e.hit_timestamps.push_back(std::max<int64_t>(hit.at_ms() - start, 0));
        }
    }
}

// A minimum never lowered reads 0.
void clear_min_sentinels(SkillRows& rows) {
    // Runs once all records are folded in. Done earlier, the 0 would win every later std::min and
    // the true minimum would be lost.
    for (auto& [key, e] : rows.rows) {
        if (e.min_dmg == kMinSentinel) e.min_dmg = 0;
        for (int32_t& m : e.spec_min) {
            if (m == kMinSentinel) m = 0;
        }
    }
}

// Ping samples inside the fight, relative to its start.
void add_ping_history(TargetDetailsResponse& out, const DpsCalculator& calc, const store::TargetFight& fight,
                      int64_t start) {
    if (!calc.ping) return;
    // Both ends of the fight count as inside. The comparison uses absolute times, and only the
    // stored sample is relative.
    for (const capture::PingPoint& p : calc.ping->history()) {
        // Stored signed 32-bit: a larger sample is written at the largest value.
        if (p.tsMs >= fight.first_hit_ms && p.tsMs <= fight.last_hit_ms)
            out.ping_history.push_back({p.tsMs - start, static_cast<int32_t>(std::min<uint32_t>(p.pingMs, INT32_MAX))});
    }
}

// The buffs and heals of the fight's participants, under their canonical ids.
void add_buff_and_heal_timelines(TargetDetailsResponse& out, store::StoreLock& store, EntityId target,
                                 const store::TargetFight& fight, const DetailsIdentity& identity,
                                 const OwnerMap& links, const DetailsTables& tables, int64_t start) {
    // Both the raw and the canonical ids are collected: an owner may take part only through its
    // summon and so have no row under its own id.
    store::HashSet<EntityId> participants{target};
    for (const auto& [actor, row] : fight.actors) {
        participants.insert(actor);
        participants.insert(identity.canonical(actor, links, tables.names));
    }
    for (const store::BuffRecord& stored : store::all_buff_records(store)) {
        auto record = place_buff_in_fight(stored, start, out.battle_time);
        if (!record) continue;
        // Mapped before the participant test, so a buff on a summon is listed under its owner. The
        // test looks at the holder only; a participant's buff on an outsider is not listed.
        record->entity_id = identity.canonical(record->entity_id, links, tables.names);
        record->caster_id = identity.canonical(record->caster_id, links, tables.names);
        if (participants.contains(record->entity_id)) out.buff_timeline.push_back(*record);
    }
    std::vector<store::HealEvent> heals;
    {
        ReadLock lock(store.mutex);
        // The log is copied so that the lock is not held while the identities are worked out.
        heals.assign(store.data.heal_log.begin(), store.data.heal_log.end());
    }
    for (const store::HealEvent& heal : heals) {
        if (heal.ts_ms < start || heal.ts_ms > start + out.battle_time) continue;
        const EntityId healer = identity.canonical(heal.healer, links, tables.names);
        const EntityId healed = identity.canonical(heal.target, links, tables.names);
        // One participant on either side is enough, so a heal from an outsider on a fighter is
        // listed too.
        if (!participants.contains(healer) && !participants.contains(healed)) continue;
        out.heal_timeline.push_back({static_cast<int32_t>(healer), static_cast<int32_t>(healed),
                                     static_cast<int32_t>(heal.skill_code),
                                     static_cast<int64_t>(std::min<uint64_t>(heal.amount, INT64_MAX)),
                                     static_cast<int64_t>(std::min<uint64_t>(heal.eff, INT64_MAX)), heal.ts_ms - start});
    }
}

// A dead target was killed (its death time becomes the kill time) or its
// group wiped or it despawned (a boss is remembered as wiped).
void note_kill_or_wipe(TargetDetailsResponse& out, const DpsCalculator& calc, store::StoreLock& store, EntityId target,
                       const store::TargetFight& fight, int64_t start) {
    // A living target has neither kill nor wipe to note.
    if (!store::is_dead(store, target)) return;
    const bool killed = store::is_confirmed_kill(store, target);
    const int64_t max_hp = store::max_hp_of(store, target).value_or(0);
    const int64_t damage = fight.damage;
    const auto local = store::local_player_id_copy(store);
    const bool owner_died = local && store::death_count_of(store, static_cast<EntityId>(*local)) != 0;
    // Integer form of damage below 75 percent: with 1000 max HP, 740 gives 74000 against 75000 and
    // is low, and 950 reaches the 95 percent of the next line. With max HP unknown the damage
    // counts as low and cannot be high.
    const bool low = max_hp > 0 ? damage * 100 < max_hp * 75 : true;
    const bool high = max_hp > 0 && damage * 100 >= max_hp * 95;
    // A confirmed kill or damage of 95 percent rules a wipe out. At 80 percent the local player's
    // deaths decide: none means a kill, one or more a wipe.
    if ((low || owner_died) && !killed && !high) {
        LOG_INFO(kTargetDetailsBuilderLog,
                 "[NO_KILL] boss={} damage={} max_hp={} ({}%) owner_died={} \xE2\x80\x94 despawn/wipe, not a kill", target,
                 damage, max_hp, max_hp > 0 ? damage * 100 / max_hp : 0, owner_died);
        // The code registered for the boss goes first; the plain mob code stands in when there is
        // none.
        auto code = store::registered_boss_code_of(store, target);
        if (!code) code = store::mob_code_of(store, target);
        if (code && static_cast<int32_t>(*code) > 0 && calc.npc_names && store::npc_is_boss(*calc.npc_names, *code)) {
            const int64_t wall = std::max<int64_t>(common::unix_time_ms(), 0);
            // Taken only for this one write, after the lookups above have returned.
            WriteLock lock(store.mutex);
            store::remember_wiped_boss(store.data, *code, wall);
        }
        return;
    }
    std::optional<int64_t> died;
    {
        ReadLock lock(store.mutex);
        if (const auto it = store.data.death_time_ms.find(target); it != store.data.death_time_ms.end())
            died = it->second;
    }
    if (died) {
        // A death noted before the first hit counts as 0.
        const int64_t offset = std::max<int64_t>(*died - start, 0);
        // Up to five seconds past the last hit are accepted. In a fight of 60000 ms a death at
        // 64000 is the kill time, while one at 66000 leaves it unset.
        if (offset <= out.battle_time + 5000) out.boss_killed_ms = offset;
    }
}

}  // namespace

// Overwrites the response. A target missing from the scope gives one with only its id. With
// timelines off, the kill and wipe check is skipped as well, so such a call writes nothing to the
// store.
void build_target_details_response(TargetDetailsResponse& out, DpsCalculator& calc, EntityId target,
                                   const std::optional<std::vector<EntityId>>& requested_actors,
                                   const ScopeTable& scope, DetailsTables& tables, bool with_timelines) {
    out = TargetDetailsResponse{};
    out.target_id = static_cast<int32_t>(target);
    const auto found = scope.find(target);
    if (found == scope.end() || !calc.store) return;
    store::StoreLock& store = *calc.store;
    const store::TargetFight& fight = found->second;

    const OwnerMap links = summon_links(store, fight, tables);
    out.max_hp = store::max_hp_of(store, target).value_or(0);
    const bool boss_code = is_boss_code_target(calc, tables, target);
    // For a boss code the total is summed in the walk from the actors that are kept. Otherwise it
    // is the damage of the whole fight, including that of actors given no row.
    out.total_target_damage = boss_code ? 0 : fight.damage;

    IdentityInputs inputs{&store, &fight, &links, &tables.names, &tables.mob_codes, boss_code};
    const DetailsIdentity identity = build_details_identity(inputs, requested_actors);
    const BossKeepers keep = boss_code ? boss_keepers(store, links) : BossKeepers{};

    const i18n::SkillNameTable* names = skill_names_of(calc);
    SkillRows rows;
    const int64_t start = fight.first_hit_ms;

    // The actors go by id: the rows come in the order first met, and a row
    // several actors fold into lists their hit times in walk order; the
    // table's own order follows its seed, which moves with every table made
    // before it.
    std::vector<const std::remove_reference_t<decltype(*fight.actors.begin())>*> walk;
    // The entries are pointed to and not copied; the fight must stay unchanged until the walk is
    // over.
    walk.reserve(fight.actors.size());
    for (const auto& entry : fight.actors) walk.push_back(&entry);
    std::sort(walk.begin(), walk.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : walk) {
        const auto& [actor, row] = *entry;
        const EntityId root = store::resolve_owner_chain(actor, links);
        if (!positive(root)) continue;
        const bool named_root = tables.names.contains(root);
        const bool merged = identity.merges.contains(root);
        // Drops phantoms that nothing ties to a player: no summon link, no name on the root and no
        // listing in the store.
        if (!links.contains(actor) && !named_root && !store::is_listed_entity(store, root) &&
            fails_phantom_tests(row, mob_code_in(tables.mob_codes, root)))
            continue;
        // A mob-coded root gets rows only when a merge has given it to somebody.
        if (tables.mob_codes.contains(root) && !merged) continue;
        if (boss_code) {
            if (!calc.show_phantom_entities) {
                const size_t player_records =
                    static_cast<size_t>(std::count_if(row.skills.begin(), row.skills.end(), is_player_skill_record));
                // On a boss code an actor needs one of these grounds to stay, and two direct
                // player skills are enough without a name. An actor refused here adds nothing to
                // the total either.
                const bool kept = named_root || merged || (keep.local_set && keep.local_set->contains(root)) ||
                                  (!keep.buff_linked.empty() && keep.buff_linked.contains(root)) ||
                                  player_records >= 2;
                if (!kept) continue;
            }
            out.total_target_damage += row.damage;
        }
        // Comes after the total on purpose: asking for one actor narrows the rows but leaves the
        // target's damage whole.
        if (identity.allowed && !identity.allowed->contains(root)) continue;
        // The filters above use the root, but the rows go under the final id, so merged actors add
        // to the same rows.
        const EntityId row_actor = identity.canonical(actor, links, tables.names);

        for (const auto& [key, stats] : row.skills) {
            const bool dot = key.second;
            const int32_t code = row_code(names, key.first, dot);
            const RowKey row_key{row_actor, code, dot};
            // A new row is default-made here and has to be set up before anything is folded into
            // it.
            auto [it, fresh] = rows.rows.try_emplace(row_key);
            if (fresh) {
                rows.order.push_back(row_key);
                start_row(it->second, names, row_actor, code, dot);
            }
            add_to_row(it->second, stats, with_timelines, start);
        }
    }

    clear_min_sentinels(rows);
    out.start_time = start;
    // Must be set before the timelines, which cut buffs, heals and the kill time to it.
    out.battle_time = std::max<int64_t>(fight.last_hit_ms - fight.first_hit_ms, 0);

    if (with_timelines) {
        add_ping_history(out, calc, fight, start);
        add_buff_and_heal_timelines(out, store, target, fight, identity, links, tables, start);
        note_kill_or_wipe(out, calc, store, target, fight, start);
    }

    out.skills.reserve(rows.order.size());
    // A key was listed only when its row was new, so each row is moved out once.
    for (const RowKey& key : rows.order) out.skills.push_back(std::move(rows.rows.at(key)));
}

// The calculator's common start applies only while override_mode is 0. In other modes the answer
// may be nullopt, which makes the callers use the fight as recorded.
std::optional<int64_t> skill_details_scope_start(const DpsCalculator& calc, EntityId target) {
    if (auto start = target_details_scope(calc, target)) return start;
    if (calc.override_mode != 0) return std::nullopt;
    return calc.encounter_start;
}

// No actor list means all actors. An empty list is something else: it allows nobody, so the
// response has no rows.
TargetDetailsResponse skill_details(DpsCalculator& calc, int32_t target_id,
                                    const std::optional<std::vector<int32_t>>& actor_ids) {
    const auto target = static_cast<EntityId>(target_id);
    std::optional<std::vector<EntityId>> requested;
    if (actor_ids) requested.emplace(actor_ids->begin(), actor_ids->end());
    TargetDetailsResponse out;
    build_target_details(out, calc, target, requested, skill_details_scope_start(calc, target));
    return out;
}

// Joins the local player's rows over several targets. The request has to fit the last snapshot, or
// it fails with kPersonalScopeChanged.
Result<TargetDetailsResponse> personal_skill_details(DpsCalculator& calc, const std::vector<int32_t>& target_ids,
                                                     int32_t actor_id) {
    if (!calc.last_snapshot || !calc.store) return fail(kPersonalScopeChanged);
    const DpsSnapshot& view = *calc.last_snapshot;
    // Sets drop repeated ids, so no target is counted twice, and they keep the order std::includes
    // requires.
    std::set<int32_t> requested(target_ids.begin(), target_ids.end());
    std::set<int32_t> in_view(view.all_target_ids.begin(), view.all_target_ids.end());
    if (view.target_id > 0) in_view.insert(view.target_id);
    const bool fits = view.local_player_id && *view.local_player_id == actor_id && !requested.empty() &&
                      requested.size() <= in_view.size() &&
                      std::includes(in_view.begin(), in_view.end(), requested.begin(), requested.end()) &&
                      view.target_mode != target_mode_name(static_cast<uint8_t>(TargetMode::PvpTargets));
    if (!fits) return fail(kPersonalScopeChanged);

    store::StoreLock& store = *calc.store;
    DetailsTables tables = copy_details_tables(store);
    // Targets are grouped by scope start, so the damage since one start is computed once for the
    // group. Those without a start share the nullopt group.
    std::map<std::optional<int64_t>, std::vector<EntityId>> groups;
    for (int32_t id : requested) {
        const auto target = static_cast<EntityId>(id);
        groups[skill_details_scope_start(calc, target)].push_back(target);
    }
    TargetDetailsResponse answer;
    // The length is that of the snapshot; the target id and the start time stay 0, since the
    // answer covers several targets.
    answer.battle_time = view.battle_time;
    const std::optional<std::vector<EntityId>> only_actor = std::vector<EntityId>{static_cast<EntityId>(actor_id)};
    for (const auto& [start, targets] : groups) {
        ScopeTable scope;
        if (start) scope = store::target_damage_since(store, *start, false, 0);
        // No start, or a start that yields no fights, falls back to the recorded ones. If only
        // some targets are missing from a scope, they add no rows and no damage.
        if (!start || scope.empty()) scope = scope_entity_filter(store, targets);
        for (EntityId target : targets) {
            TargetDetailsResponse one;
            build_target_details_response(one, calc, target, only_actor, scope, tables, false);
            // Adds the target's total and not just this actor's part. The same skill used on two
            // targets stays as two rows in the answer.
            answer.total_target_damage += one.total_target_damage;
            std::move(one.skills.begin(), one.skills.end(), std::back_inserter(answer.skills));
        }
    }
    return answer;
}

}  // namespace analysis
