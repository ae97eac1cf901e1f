/*
 * Rebuilds who dealt a fight's damage by filtering the replay's hits into a window and passing
 * over that window several times. The passes build on each other: boss hitters decide which adds
 * count, counted targets decide which actor-target pairs are examined, and the pairs yield the
 * credits for ownerless entities. Only then are hits totalled, either by such a credit or by
 * following owner links. The totals are last compared with the saved skill rows. Ids are signed
 * 32-bit numbers throughout, and the lookup maps point into the caller's record and replay.
 */
#include "replay_view/replay_damage.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/saturating.h"
#include "gamedata/skill_codes.h"
#include "store/classify.h"
#include "store/registry.h"

namespace replay_view {
namespace {

// An empty nickname gives false, as does "123"; "12a" gives true. Bytes of non-ASCII letters lie
// outside '0' to '9' whether char is signed or not, so such names count too.
bool has_non_digit(std::string_view nickname) {
    return std::any_of(nickname.begin(), nickname.end(), [](char c) { return c < '0' || c > '9'; });
}

bool is_short_code(int32_t code) { return code >= 100'000 && code <= 199'999; }

// Class-6 summon skill ranges: the store's NPC-code ranges.
bool is_class6_skill(int32_t code) { return code >= 0 && store::classify_npc_code(static_cast<uint32_t>(code)); }

// The sign is checked before the cast, because -1 would otherwise become 4294967295 and be looked
// up as a real code.
bool is_spirit_mob(int32_t mob_code) {
    return mob_code >= 0 && gamedata::is_spirit_mob_code(static_cast<uint32_t>(mob_code));
}

// A summoned-looking entity: no owner, no name, its own canonical id.
bool is_ownerless_unnamed(const replay::Actor& actor) {
    return !actor.owner && actor.nickname.empty() && actor.canonical_id == actor.id;
}

// Works in two passes. A set with at least one class-6 code and otherwise only short codes is
// class 6 straight away. Failing that, the codes must be installed-effect skills that agree on one
// class; a single stray code or a second class voids the answer. An empty set gives kNoClass.
uint8_t class_of_skill_set(const IdSet& skills) {
    bool any_class6 = false;
    bool all_class6_or_short = true;
    for (int32_t code : skills) {
        const bool class6 = is_class6_skill(code);
        any_class6 = any_class6 || class6;
        if (!class6 && !is_short_code(code)) all_class6_or_short = false;
    }
    if (any_class6 && all_class6_or_short) return 6;

    // Installed-effect families; six-digit short forms count as the family code.
    uint8_t found = gamedata::kNoClass;
    bool any = false;
    for (int32_t code : skills) {
        const auto expanded = static_cast<int32_t>(gamedata::expand_short_skill_code(static_cast<uint32_t>(code)));
        // A code still in the six-digit range after expansion says nothing about the class, so it
        // is passed over instead of voiding the set.
        if (is_short_code(expanded)) continue;
        if (expanded < 0 || !gamedata::is_installed_effect_skill(static_cast<uint32_t>(expanded))) return gamedata::kNoClass;
        const uint8_t k = gamedata::class_by_prefix(static_cast<uint32_t>(expanded));
        if (any && k != found) return gamedata::kNoClass;
        found = k;
        any = true;
    }
    return any ? found : gamedata::kNoClass;
}

// Packs the actor in the high half and the target in the low half: actor 2 and target 5 give
// 0x0000000200000005. Both go through uint32_t first, since a negative target widened directly
// would fill the actor's half with ones.
uint64_t pair_key(int32_t actor, int32_t target) {
    return (uint64_t{static_cast<uint32_t>(actor)} << 32) | static_cast<uint32_t>(target);
}

struct WindowHit {
    int64_t at_ms;
    int32_t actor;
    int32_t target;
    int32_t skill;
    int64_t amount;
};

}  // namespace

// If 30 is owned by 20, and 20 has no owner and is its own canonical id, 30 resolves to 20. If 20
// pointed back to 30, the visited set would catch the repeat and give 0. A link of zero or below
// ends the walk at the current id.
int32_t resolve_replay_owner(int32_t actor, const ActorIndex& index) {
    IdSet visited;
    int32_t a = actor;
    for (;;) {
        if (!visited.insert(a).second) return 0;
        auto found = index.find(a);
        if (found == index.end()) return a;
        const replay::Actor& entry = *found->second;
        const int32_t next = entry.owner ? *entry.owner : entry.canonical_id;
        if (next <= 0 || next == a) return a;
        a = next;
    }
}

// The job text wins over the number whenever it matches a class. Testing for a positive job_id
// keeps an unset or negative one from being cast and compared.
uint8_t record_actor_class(const analysis::DetailsActorSummary& actor) {
    const uint8_t by_name = gamedata::match_korean_class_name(actor.job);
    if (by_name != gamedata::kNoClass) return by_name;
    for (uint8_t k = 0; k < gamedata::kNoClass; ++k) {
        if (actor.job_id > 0 && gamedata::class_job_id(k) == static_cast<uint32_t>(actor.job_id)) return k;
    }
    return gamedata::kNoClass;
}

// The iterator is taken by reference so that a second call resumes behind the first match. The
// caller uses this to learn whether a class has one match or several.
std::optional<int32_t> next_class_match(const NamedActors& named, uint8_t wanted, IdSet::const_iterator& it,
                                        IdSet::const_iterator end) {
    while (it != end) {
        const int32_t id = *it++;
        auto found = named.find(id);
        if (found != named.end() && record_actor_class(*found->second) == wanted) return id;
    }
    return std::nullopt;
}

ReplayDamage rebuild_replay_damage(const history::FightRecord& record, const replay::ReplayData& data,
                                   const store::NpcNameTable* npc) {
    ReplayDamage result;
    const int32_t boss = record.target_id;

    ActorIndex index;
    // When two actors share an id, the later one replaces the earlier. The index holds pointers,
    // so data.actors must not change while it is in use.
    for (const replay::Actor& actor : data.actors) index[actor.id] = &actor;
    IdSet record_ids;
    NamedActors named;
    for (const auto& actor : record.actors) {
        record_ids.insert(actor.actor_id);
        if (has_non_digit(actor.nickname)) named[actor.actor_id] = &actor;
    }

    std::vector<WindowHit> window;
    for (const replay::Event& event : data.events) {
        const auto* hit = std::get_if<replay::HitEvent>(&event);
        // Heals, hits on another resource kind and hits without a positive amount are dropped
        // here, so no later pass needs to test for them.
        if (!hit || hit->heal || hit->resource_kind != 0 || hit->amount <= 0) continue;
        // Both ends are inclusive: a hit exactly at fight_start_ms or end_ms is kept.
        if (hit->at_ms < data.fight_start_ms || hit->at_ms > data.end_ms) continue;
        window.push_back({hit->at_ms, hit->actor, hit->target, hit->skill, hit->amount});
    }

    // Collected over the whole window before adds are sought, so an add struck by a player before
    // that player first hit the boss still qualifies.
    IdSet boss_hitters;
    for (const auto& hit : window) {
        if (hit.target == boss) boss_hitters.insert(hit.actor);
    }

    IdSet counted = {boss};
    const bool field_boss = npc && record.mob_code >= 0 &&
                            npc->field_boss_codes.contains(static_cast<uint32_t>(record.mob_code));
    // A fight saved with "Count boss adds" off counts the boss alone.
    const bool adds_counted = record.boss_adds.value_or(true);
    if (adds_counted && !field_boss && npc && !index.empty() && !boss_hitters.empty()) {
        // The shared lock covers the name lookups in this loop and is released at the end of the
        // block, before npc_name_of is given the same table further down.
        std::shared_lock lock(npc->mutex);
        for (const auto& hit : window) {
            if (hit.target == boss || counted.contains(hit.target)) continue;
            auto found = index.find(hit.target);
            if (found == index.end() || !boss_hitters.contains(hit.actor)) continue;
            if (!record.actors.empty() && record_ids.contains(hit.target)) continue;
            const replay::Actor& target = *found->second;
            // The mob code must be present, as the next line reads it without a further check.
            if (!is_ownerless_unnamed(target) || !target.mob_code) continue;
            const int32_t code = *target.mob_code;
            auto entry = npc->npcs.find(static_cast<uint32_t>(code));
            // The saved fight counts a mob whose code the name table lacks as an add, so the
            // rebuild does too; only a known boss or a spirit is left out.
            if ((entry != npc->npcs.end() && entry->second.is_boss) || is_spirit_mob(code)) continue;
            counted.insert(hit.target);
        }
    }

    std::unordered_map<uint64_t, IdSet> skills_by_pair;
    // Holds each actor-target pair once, in order of its first hit, because the map itself has no
    // defined order.
    std::vector<uint64_t> pair_order;
    std::unordered_map<int32_t, IdSet> hitters_by_target;
    for (const auto& hit : window) {
        if (!counted.contains(hit.target)) continue;
        const uint64_t key = pair_key(hit.actor, hit.target);
        auto [slot, fresh] = skills_by_pair.try_emplace(key);
        if (fresh) pair_order.push_back(key);
        slot->second.insert(hit.skill);
        const int32_t owner = resolve_replay_owner(hit.actor, index);
        // A summon's hit enters its owner as a hitter of the target, so a player who fought only
        // through a summon is still a candidate for credit below.
        if (named.contains(owner)) hitters_by_target[hit.target].insert(owner);
    }

    // Credits are kept per pair, not per entity: the same summoned entity may go to one player on
    // the boss and to another on an add.
    std::unordered_map<uint64_t, int32_t> credits;
    for (uint64_t key : pair_order) {
        const auto actor = static_cast<int32_t>(key >> 32);
        const auto target = static_cast<int32_t>(key & 0xffff'ffffu);
        if (!record.actors.empty() && record_ids.contains(actor)) continue;
        auto found = index.find(actor);
        // An entity the index knows must look summoned to go on. One the index lacks also goes on,
        // and is then judged by its skills alone.
        if (found != index.end() && !is_ownerless_unnamed(*found->second)) continue;
        uint8_t k = gamedata::kNoClass;
        if (found != index.end() && found->second->mob_code && is_spirit_mob(*found->second->mob_code)) {
            k = 6;
        } else {
            k = class_of_skill_set(skills_by_pair[key]);
        }
        if (k == gamedata::kNoClass) continue;
        auto hitters = hitters_by_target.find(target);
        if (hitters == hitters_by_target.end()) continue;
        auto it = hitters->second.cbegin();
        const auto end = hitters->second.cend();
        auto first = next_class_match(named, k, it, end);
        // The second search starts after the first match and must find nothing. With one class-6
        // player among the target's hitters the pair is credited to that player; with two the
        // choice is open and no credit is made.
        if (first && !next_class_match(named, k, it, end)) credits[key] = *first;
    }

    std::unordered_map<int32_t, int64_t> rebuilt;
    for (const auto& hit : window) {
        if (!counted.contains(hit.target)) continue;
        auto credit = credits.find(pair_key(hit.actor, hit.target));
        // A credit takes precedence over the owner chain. An id that is not a named actor,
        // including the 0 from an owner loop, sends the amount to unassigned_damage.
        const int32_t id = credit != credits.end() ? credit->second : resolve_replay_owner(hit.actor, index);
        if (named.contains(id)) {
            rebuilt[id] = common::saturating_add<int64_t>(rebuilt[id], hit.amount);
            result.hits.push_back({hit.at_ms, hit.amount, id, hit.actor, hit.target, hit.target != boss});
        } else {
            result.unassigned_damage = common::saturating_add<int64_t>(result.unassigned_damage, hit.amount);
        }
    }
    // Stable, so hits with the same time stay in the order of the replay's events.
    std::stable_sort(result.hits.begin(), result.hits.end(),
                     [](const ReplayHit& a, const ReplayHit& b) { return a.at_ms < b.at_ms; });

    for (int32_t id : counted) {
        if (id != boss) result.add_targets.push_back(id);
    }
    // The set's iteration order is unspecified; sorting makes the result repeatable.
    std::sort(result.add_targets.begin(), result.add_targets.end());
    if (npc) {
        // Keyed by mob code, so two adds of the same code give one name, and the list comes out in
        // ascending code order.
        std::map<int32_t, std::string> names;
        for (int32_t id : result.add_targets) {
            const auto found = index.find(id);
            if (found == index.end() || !found->second->mob_code) continue;
            const int32_t code = *found->second->mob_code;
            if (names.contains(code)) continue;
            std::string name = store::npc_name_of(*npc, static_cast<store::MobCode>(code));
            if (!name.empty()) names.emplace(code, std::move(name));
        }
        result.add_names.assign(names.begin(), names.end());
    }

    std::unordered_map<int32_t, int64_t> saved;
    for (const auto& row : record.details.skills) {
        if (named.contains(row.actor_id)) saved[row.actor_id] += row.dmg;
    }
    // Walking the named actors covers both sides, since both maps hold only named ids. An actor
    // missing from one map counts as 0 there, so no rebuilt hits and no saved rows is a match.
    for (const auto& [id, actor] : named) {
        auto a = rebuilt.find(id);
        auto b = saved.find(id);
        if ((a == rebuilt.end() ? 0 : a->second) != (b == saved.end() ? 0 : b->second)) {
            result.matches_history = false;
            break;
        }
    }
    return result;
}

}  // namespace replay_view
