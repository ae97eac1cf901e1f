#include "analysis/boss_targets.h"

#include <algorithm>
#include <shared_mutex>
#include <tuple>

#include <fmt/format.h>

#include "analysis/arith_util.h"
#include "analysis/boss_names.h"
#include "analysis/log_util.h"
#include "analysis/target_scope.h"
#include "common/text_form.h"
#include "logging/logger.h"

namespace analysis {
namespace {

constexpr std::string_view kBossTargetsLog = "movrix_dps_lib::combat::dps_calculator";
constexpr int64_t kDamageTraceThreshold = 500'000;

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;

bool npc_code_is_boss(const DpsCalculator& calc, std::optional<store::MobCode> code) {
    return code && calc.npc_names && store::npc_is_boss(*calc.npc_names, *code);
}

// Dead, HP reading exactly 0, or spawned moments ago: never the boss shown.
bool passed_over(store::StoreLock& store, EntityId id) {
    return store::is_dead(store, id) || store::current_hp_of(store, id) == 0 || store::is_replay_ghost(store, id);
}

// A fight's first and last hit.
struct HitSpan {
    int64_t first_hit_ms = 0;
    int64_t last_hit_ms = 0;
};

// The primary among candidates nobody of the own side hit recently: the
// fight that is still going on and went on longest, then the newest one.
// `span_of` answers a candidate's span, or nothing for a fight not held.
template <class SpanOf>
EntityId fallback_among(const std::vector<EntityId>& candidates, SpanOf span_of) {
    int64_t latest = 0;
    for (EntityId c : candidates) {
        if (auto span = span_of(c)) latest = std::max(latest, span->last_hit_ms);
    }
    std::vector<EntityId> recent, sustained;
    for (EntityId c : candidates) {
        auto span = span_of(c);
        if (span && common::saturating_sub<int64_t>(latest, span->last_hit_ms) < kRecentBossMs) recent.push_back(c);
    }
    for (EntityId c : recent) {
        const HitSpan record = *span_of(c);
        if (common::saturating_sub<int64_t>(record.last_hit_ms, record.first_hit_ms) < kSustainedBossMs) continue;
        const bool after_all = std::all_of(recent.begin(), recent.end(), [&](EntityId other) {
            return record.last_hit_ms >= span_of(other)->first_hit_ms;
        });
        if (after_all) sustained.push_back(c);
    }
    const std::vector<EntityId>& list = !sustained.empty() ? sustained : !recent.empty() ? recent : candidates;
    std::optional<EntityId> best;
    int64_t best_first = 0;
    for (EntityId c : list) {
        auto span = span_of(c);
        if (!span) continue;
        if (!best || span->first_hit_ms >= best_first) {
            best = c;
            best_first = span->first_hit_ms;
        }
    }
    return best.value_or(list.back());
}

// Targets hit by the boss's attackers while the boss fight went on: the
// adds, unless they are named, bosses themselves, or boss NPCs.
void add_boss_adds(DpsCalculator& calc, EntityId boss, const ScopeTable& scope, const NameTable& names,
                   const MobCodeMap& mob_codes, std::vector<EntityId>& ids) {
    if (!calc.boss_adds_enabled) return;
    store::StoreLock& store = *calc.store;
    if (auto code = store::mob_code_of(store, boss); code && is_world_boss_code(calc, *code)) return;
    auto boss_record = scope.find(boss);
    if (boss_record == scope.end()) return;
    const store::TargetFight& fight = boss_record->second;
    for (const auto& [target, record] : scope) {
        if (target == boss) continue;
        const auto code = mob_codes.find(target);
        if (!code) continue;
        if (names.contains(target) || store::is_boss_entity(store, target) || npc_code_is_boss(calc, *code)) {
            continue;
        }
        if (record.last_hit_ms < fight.first_hit_ms || fight.last_hit_ms < record.first_hit_ms) continue;
        const bool shared = std::any_of(record.actors.begin(), record.actors.end(),
                                        [&](const auto& entry) { return fight.actors.contains(entry.first); });
        if (shared) ids.push_back(target);
    }
}

// Ids in the order a walk over the scope's copy would have met them.
void sort_in_walk_order(std::vector<EntityId>& ids, ScopeDigest& digest) {
    if (ids.size() < 2) return;
    const store::IdSet& order = laid_out(digest);
    std::sort(ids.begin(), ids.end(), [&](EntityId a, EntityId b) { return order.walk_place(a) < order.walk_place(b); });
}

// `add_boss_adds` with the fights left out: only the fights last hit since
// the boss fight began can overlap it, read from the notes by last hit, and
// their rows in the store.
void add_noted_boss_adds(DpsCalculator& calc, EntityId boss, ScopeDigest& digest, const NameTable& names,
                         const MobCodeMap& mob_codes, std::vector<EntityId>& ids) {
    if (!calc.boss_adds_enabled) return;
    store::StoreLock& store = *calc.store;
    if (auto code = store::mob_code_of(store, boss); code && is_world_boss_code(calc, *code)) return;
    const FightNotes& notes = *digest.notes;
    auto boss_place = notes.places.find(boss);
    if (boss_place == notes.places.end()) return;
    const NotedFight fight = notes.fights[boss_place->second];
    std::vector<EntityId> overlapping;
    for (auto it = notes.by_last_hit.lower_bound({fight.first_hit_ms, 0}); it != notes.by_last_hit.end(); ++it) {
        const EntityId target = it->second;
        if (target == boss) continue;
        if (fight.last_hit_ms < notes.fights[notes.places.find(target)->second].first_hit_ms) continue;
        overlapping.push_back(target);
    }
    std::vector<EntityId> adds;
    for (EntityId target : overlapping) {
        const auto code = mob_codes.find(target);
        if (!code) continue;
        if (names.contains(target) || store::is_boss_entity(store, target) || npc_code_is_boss(calc, *code)) {
            continue;
        }
        adds.push_back(target);
    }
    if (adds.empty()) return;
    {
        ReadLock lock(store.mutex);
        const store::FightTable& fights = store.data.target_fights;
        auto boss_fight = fights.find(boss);
        std::erase_if(adds, [&](EntityId target) {
            auto record = fights.find(target);
            if (boss_fight == fights.end() || record == fights.end()) return true;
            const store::ActorTable& boss_rows = boss_fight->second.actors;
            return std::none_of(record->second.actors.begin(), record->second.actors.end(),
                                [&](const auto& entry) { return boss_rows.contains(entry.first); });
        });
    }
    sort_in_walk_order(adds, digest);
    ids.insert(ids.end(), adds.begin(), adds.end());
}

// The fights idle too long to be the boss that were not reported yet, and
// not dead now: reported (logged) once, until they are hit again. With the
// fights left out, the watch kept from the last pass names the fights to look
// at again: those not reported yet, those that went idle since, and those
// that changed; otherwise every fight is looked at. `idle` says whether a
// fight is idle too long by its last hit.
template <class Idle>
std::vector<EntityId> newly_idle_fights(DpsCalculator& calc, const FightNotes& notes, int64_t newest, Idle idle) {
    store::StoreLock& store = *calc.store;
    IdleFightWatch& watch = calc.idle_watch;
    auto& reported = calc.reported_stale_bosses;
    std::vector<EntityId> to_report;
    std::vector<EntityId> unreported;
    // The deaths are read under one read lock for all the fights looked at.
    ReadLock lock(store.mutex);
    const auto& dead = store.data.dead;
    auto look_at = [&](EntityId target, int64_t last_hit_ms) {
        if (!idle(last_hit_ms)) {
            reported.erase(target);
            return;
        }
        if (reported.contains(target)) return;
        if (dead.contains(target)) {
            unreported.push_back(target);
        } else {
            to_report.push_back(target);
        }
    };
    if (calc.copy_every_fight || !watch.current || notes.whole || newest < watch.newest) {
        for (const NotedFight& fight : notes.fights) look_at(fight.target, fight.last_hit_ms);
        erase_if(reported, [&](EntityId id) { return !notes.places.contains(id); });
    } else {
        std::vector<EntityId> again(notes.logged.begin(), notes.logged.end());
        // Idle since the last pass: last hit within the window then, not now.
        for (auto it = notes.by_last_hit.lower_bound({watch.newest - kStaleBossIdleMs, 0});
             it != notes.by_last_hit.end() && idle(it->first); ++it) {
            again.push_back(it->second);
        }
        std::sort(again.begin(), again.end());
        again.erase(std::unique(again.begin(), again.end()), again.end());
        for (EntityId target : again) {
            auto place = notes.places.find(target);
            if (place == notes.places.end()) {
                reported.erase(target);
                continue;
            }
            look_at(target, notes.fights[place->second].last_hit_ms);
        }
        // Those not reported yet and not changed since are still idle, still
        // unreported and still noted: only their death is asked again.
        const auto looked = static_cast<std::ptrdiff_t>(unreported.size());
        for (EntityId target : watch.unreported) {
            if (std::binary_search(again.begin(), again.end(), target)) continue;
            if (dead.contains(target)) {
                unreported.push_back(target);
            } else {
                to_report.push_back(target);
            }
        }
        std::inplace_merge(unreported.begin(), unreported.begin() + looked, unreported.end());
    }
    if (!std::is_sorted(unreported.begin(), unreported.end())) std::sort(unreported.begin(), unreported.end());
    watch.unreported = std::move(unreported);
    watch.newest = newest;
    watch.current = true;
    return to_report;
}

// `select_boss_targets` in the boss mode with the fights left out: only the
// fights last hit within the idle limit of the newest can be the boss, read
// newest first from the notes (their rows in the store), and only those that
// went idle since the last pass are looked at for the report of idle fights.
// The boss the own side hit last (`pairs`: own last hit, boss); the one
// selected in the game when its own last hit is close enough behind.
EntityId hit_last(const std::vector<std::pair<int64_t, EntityId>>& pairs, std::optional<EntityId> game_selected) {
    if (!game_selected) return std::max_element(pairs.begin(), pairs.end())->second;
    const int64_t best = std::max_element(pairs.begin(), pairs.end())->first;
    auto key = [&](const std::pair<int64_t, EntityId>& p) {
        const bool preferred = p.second == *game_selected && common::saturating_sub<int64_t>(best, p.first) <= kSelectedTargetGraceMs;
        return std::make_tuple(preferred, p.first, p.second);
    };
    return std::max_element(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); })
        ->second;
}

// With no candidate: the last boss while it lies dead and unnamed becomes the
// boss (`boss` set); else the target kept while it lives is answered as it
// stands; else nothing. `held` tells whether the scope has the fight.
template <class Held>
TargetSelection without_candidates(DpsCalculator& calc, const NameTable& names, Held held,
                                   std::optional<EntityId>& boss) {
    store::StoreLock& store = *calc.store;
    const auto last_boss = static_cast<EntityId>(calc.last_boss_id);
    if (calc.last_boss_id > 0 && store::is_dead(store, last_boss) && !names.contains(last_boss) && held(last_boss)) {
        boss = last_boss;
        return {};
    }
    if (calc.current_target_id != 0 && !store::is_dead(store, calc.current_target_id) &&
        held(calc.current_target_id)) {
        TargetSelection kept;
        if (calc.npc_names) kept.name = fallback_boss_name(store, *calc.npc_names, calc.current_target_id);
        kept.target_ids = {calc.current_target_id};
        kept.primary = calc.current_target_id;
        return kept;
    }
    return {};
}

// The chosen boss's selection: the name it was shown with while it lies
// dead, then the adds `add_adds` puts beside it.
template <class AddAdds>
TargetSelection selection_of_boss(DpsCalculator& calc, EntityId boss, AddAdds add_adds) {
    store::StoreLock& store = *calc.store;
    TargetSelection selection;
    const auto& last = calc.last_snapshot;
    if (store::is_dead(store, boss) && last && last->target_id == static_cast<int32_t>(boss) &&
        !last->target_name.empty()) {
        selection.name = last->target_name;
    } else if (calc.npc_names) {
        selection.name = fallback_boss_name(store, *calc.npc_names, boss);
    }
    selection.target_ids = {boss};
    add_adds(selection.target_ids);
    selection.primary = boss;
    return selection;
}

TargetSelection select_noted_boss_targets(DpsCalculator& calc, ScopeDigest& digest, const NameTable& names,
                                          const OwnerMap& summon_owners, const MobCodeMap& mob_codes) {
    store::StoreLock& store = *calc.store;
    const FightNotes& notes = *digest.notes;
    auto note_of = [&](EntityId target) -> const NotedFight& { return notes.fights[notes.places.find(target)->second]; };
    LOG_TRACE(kBossTargetsLog, "[BossTargets] combat_data keys={} mob_data entries={}", notes.fights.size(),
              mob_codes.size());
    int64_t newest = 0;
    if (!notes.by_last_hit.empty()) newest = std::max(newest, notes.by_last_hit.rbegin()->first);
    auto idle = [newest](int64_t last_hit_ms) { return common::saturating_sub<int64_t>(newest, last_hit_ms) > kStaleBossIdleMs; };

    std::vector<EntityId> candidates;
    for (auto it = notes.by_last_hit.rbegin(); it != notes.by_last_hit.rend() && !idle(it->first); ++it) {
        const EntityId target = it->second;
        if (store::is_dead(store, target)) continue;
        if (store::current_hp_of(store, target) == 0 || store::is_replay_ghost(store, target)) continue;
        const std::optional<store::MobCode> mob_code = mob_codes.find(target);
        const bool npc_boss = npc_code_is_boss(calc, mob_code);
        const bool entity_boss = store::is_boss_entity(store, target);
        const int64_t damage = note_of(target).damage;
        if (entity_boss || mob_code || damage > kDamageTraceThreshold) {
            LOG_TRACE(kBossTargetsLog, "[BossTargets] tid={} mob_code={} npc_boss={} entity_boss={} dmg={}", target,
                      common::debug_optional_number(mob_code), npc_boss, entity_boss, damage);
        }
        if (entity_boss || npc_boss) candidates.push_back(target);
    }
    std::vector<EntityId> stale = newly_idle_fights(calc, notes, newest, idle);
    sort_in_walk_order(stale, digest);
    for (EntityId target : stale) {
        LOG_INFO(kBossTargetsLog,
                 "[STALE_BOSS] tid={} skipped as current target — idle {}ms > {}ms (leftover from a previous "
                 "zone/instance)",
                 target, common::saturating_sub<int64_t>(newest, note_of(target).last_hit_ms), kStaleBossIdleMs);
        calc.reported_stale_bosses.insert(target);
    }
    LOG_TRACE(kBossTargetsLog, "[BossTargets] boss_targets={}", id_list(candidates));

    const IdSet own = selected_target_ids(calc, summon_owners).value_or(IdSet{});
    std::optional<EntityId> game_selected;
    {
        ReadLock lock(store.mutex);
        game_selected = store.data.main_target;
    }
    // The own side's last hit on each candidate, read in the store's rows.
    std::vector<std::optional<int64_t>> last_own(candidates.size());
    {
        ReadLock lock(store.mutex);
        const store::FightTable& fights = store.data.target_fights;
        for (size_t i = 0; i < candidates.size(); ++i) {
            auto record = fights.find(candidates[i]);
            if (record == fights.end()) continue;
            for (const auto& [actor, row] : record->second.actors) {
                if (row.damage <= 0) continue;
                if (!own.contains(actor) && !own.contains(store::resolve_owner_chain(actor, summon_owners))) continue;
                if (!last_own[i] || row.last_hit_ms > *last_own[i]) last_own[i] = row.last_hit_ms;
            }
        }
    }
    std::vector<std::pair<int64_t, EntityId>> pairs;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (passed_over(store, candidates[i])) continue;
        if (!last_own[i] || common::saturating_sub<int64_t>(newest, *last_own[i]) > kStaleBossIdleMs) continue;
        pairs.emplace_back(*last_own[i], candidates[i]);
    }

    std::optional<EntityId> primary;
    if (!pairs.empty()) {
        primary = hit_last(pairs, game_selected);
    } else if (candidates.size() == 1) {
        primary = candidates.front();
    } else if (candidates.size() >= 2) {
        sort_in_walk_order(candidates, digest);
        primary = fallback_among(candidates, [&](EntityId c) -> std::optional<HitSpan> {
            const NotedFight& fight = note_of(c);
            return HitSpan{fight.first_hit_ms, fight.last_hit_ms};
        });
    } else {
        auto held = [&](EntityId id) { return notes.places.contains(id); };
        TargetSelection other = without_candidates(calc, names, held, primary);
        if (!primary) return other;
    }
    return selection_of_boss(calc, *primary, [&](std::vector<EntityId>& target_ids) {
        add_noted_boss_adds(calc, *primary, digest, names, mob_codes, target_ids);
    });
}

}  // namespace

TargetSelection select_boss_targets(DpsCalculator& calc, const ScopeTable& scope, const NameTable& names,
                                    const OwnerMap& summon_owners, ScopeDigest* digest) {
    store::StoreLock& store = *calc.store;
    const MobCodeMap mob_codes = MobCodeLookup::live(store);
    const uint8_t mode = effective_mode(calc);
    if (mode >= static_cast<uint8_t>(TargetMode::MostDamage) && mode <= static_cast<uint8_t>(TargetMode::PvpTargets)) {
        calc.idle_watch.current = false;
        return select_mode_targets(calc, mode, scope, names, summon_owners, mob_codes, digest);
    }
    if (digest && digest->noted_from) return select_noted_boss_targets(calc, *digest, names, summon_owners, mob_codes);
    calc.idle_watch.current = false;

    LOG_TRACE(kBossTargetsLog, "[BossTargets] combat_data keys={} mob_data entries={}", scope.size(), mob_codes.size());
    int64_t newest = 0;
    for (const auto& [target, record] : scope) newest = std::max(newest, record.last_hit_ms);

    std::vector<EntityId> candidates;
    std::vector<std::pair<EntityId, int64_t>> stale;
    for (const auto& [target, record] : scope) {
        if (calc.override_mode == 0 && calc.auto_target_id > 0 && target != calc.auto_target_id) continue;
        if (store::is_dead(store, target)) continue;
        const int64_t idle = common::saturating_sub<int64_t>(newest, record.last_hit_ms);
        if (idle > kStaleBossIdleMs) {
            if (!calc.reported_stale_bosses.contains(target)) stale.emplace_back(target, idle);
            continue;
        }
        if (store::current_hp_of(store, target) == 0 || store::is_replay_ghost(store, target)) continue;
        const std::optional<store::MobCode> mob_code = mob_codes.find(target);
        const bool npc_boss = npc_code_is_boss(calc, mob_code);
        const bool entity_boss = store::is_boss_entity(store, target);
        if (entity_boss || mob_code || record.damage > kDamageTraceThreshold) {
            LOG_TRACE(kBossTargetsLog, "[BossTargets] tid={} mob_code={} npc_boss={} entity_boss={} dmg={}", target,
                      common::debug_optional_number(mob_code), npc_boss, entity_boss, record.damage);
        }
        if (entity_boss || npc_boss) candidates.push_back(target);
    }
    for (const auto& [target, idle] : stale) {
        LOG_INFO(kBossTargetsLog,
                 "[STALE_BOSS] tid={} skipped as current target — idle {}ms > {}ms (leftover from a previous "
                 "zone/instance)",
                 target, idle, kStaleBossIdleMs);
        calc.reported_stale_bosses.insert(target);
    }
    if (scope.empty()) {
        calc.reported_stale_bosses.clear();
    } else {
        erase_if(calc.reported_stale_bosses, [&](EntityId id) {
            auto it = scope.find(id);
            return it == scope.end() || common::saturating_sub<int64_t>(newest, it->second.last_hit_ms) <= kStaleBossIdleMs;
        });
    }
    LOG_TRACE(kBossTargetsLog, "[BossTargets] boss_targets={}", id_list(candidates));

    // The boss the own side hit last; the one selected in the game when its
    // own last hit is close enough behind.
    const IdSet own = selected_target_ids(calc, summon_owners).value_or(IdSet{});
    std::optional<EntityId> game_selected;
    {
        ReadLock lock(store.mutex);
        game_selected = store.data.main_target;
    }
    std::vector<std::pair<int64_t, EntityId>> pairs;
    for (EntityId c : candidates) {
        auto record = scope.find(c);
        if (record == scope.end() || passed_over(store, c)) continue;
        std::optional<int64_t> last_own;
        for (const auto& [actor, row] : record->second.actors) {
            if (row.damage <= 0) continue;
            if (!own.contains(actor) && !own.contains(store::resolve_owner_chain(actor, summon_owners))) continue;
            if (!last_own || row.last_hit_ms > *last_own) last_own = row.last_hit_ms;
        }
        if (!last_own || common::saturating_sub<int64_t>(newest, *last_own) > kStaleBossIdleMs) continue;
        pairs.emplace_back(*last_own, c);
    }

    std::optional<EntityId> primary;
    if (!pairs.empty()) {
        primary = hit_last(pairs, game_selected);
    } else if (candidates.size() == 1) {
        primary = candidates.front();
    } else if (candidates.size() >= 2) {
        primary = fallback_among(candidates, [&](EntityId c) -> std::optional<HitSpan> {
            auto it = scope.find(c);
            if (it == scope.end()) return std::nullopt;
            return HitSpan{it->second.first_hit_ms, it->second.last_hit_ms};
        });
    } else {
        auto held = [&](EntityId id) { return scope.contains(id); };
        TargetSelection other = without_candidates(calc, names, held, primary);
        if (!primary) return other;
    }
    return selection_of_boss(calc, *primary, [&](std::vector<EntityId>& target_ids) {
        add_boss_adds(calc, *primary, scope, names, mob_codes, target_ids);
    });
}

}  // namespace analysis
