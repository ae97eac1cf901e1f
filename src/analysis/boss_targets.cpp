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

// The primary among candidates nobody of the own side hit recently: the
// fight that is still going on and went on longest, then the newest one.
EntityId fallback_among(const std::vector<EntityId>& candidates, const ScopeTable& scope) {
    int64_t latest = 0;
    for (EntityId c : candidates) {
        if (auto it = scope.find(c); it != scope.end()) latest = std::max(latest, it->second.last_hit_ms);
    }
    std::vector<EntityId> recent, sustained;
    for (EntityId c : candidates) {
        auto it = scope.find(c);
        if (it != scope.end() && sat_sub(latest, it->second.last_hit_ms) < kRecentBossMs) recent.push_back(c);
    }
    for (EntityId c : recent) {
        const auto& record = scope.at(c);
        if (sat_sub(record.last_hit_ms, record.first_hit_ms) < kSustainedBossMs) continue;
        const bool after_all = std::all_of(recent.begin(), recent.end(), [&](EntityId other) {
            return record.last_hit_ms >= scope.at(other).first_hit_ms;
        });
        if (after_all) sustained.push_back(c);
    }
    const std::vector<EntityId>& list = !sustained.empty() ? sustained : !recent.empty() ? recent : candidates;
    std::optional<EntityId> best;
    int64_t best_first = 0;
    for (EntityId c : list) {
        auto it = scope.find(c);
        if (it == scope.end()) continue;
        if (!best || it->second.first_hit_ms >= best_first) {
            best = c;
            best_first = it->second.first_hit_ms;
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

}  // namespace

TargetSelection select_boss_targets(DpsCalculator& calc, const ScopeTable& scope, const NameTable& names,
                                    const OwnerMap& summon_owners, ScopeDigest* digest) {
    store::StoreLock& store = *calc.store;
    const MobCodeMap mob_codes = MobCodeLookup::live(store);
    const uint8_t mode = effective_mode(calc);
    if (mode >= static_cast<uint8_t>(TargetMode::MostDamage) && mode <= static_cast<uint8_t>(TargetMode::PvpTargets)) {
        return select_mode_targets(calc, mode, scope, names, summon_owners, mob_codes, digest);
    }

    LOG_TRACE(kBossTargetsLog, "[BossTargets] combat_data keys={} mob_data entries={}", scope.size(), mob_codes.size());
    int64_t newest = 0;
    for (const auto& [target, record] : scope) newest = std::max(newest, record.last_hit_ms);

    std::vector<EntityId> candidates;
    std::vector<std::pair<EntityId, int64_t>> stale;
    for (const auto& [target, record] : scope) {
        if (calc.override_mode == 0 && calc.auto_target_id > 0 && target != calc.auto_target_id) continue;
        if (store::is_dead(store, target)) continue;
        const int64_t idle = sat_sub(newest, record.last_hit_ms);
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
            return it == scope.end() || sat_sub(newest, it->second.last_hit_ms) <= kStaleBossIdleMs;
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
        if (!last_own || sat_sub(newest, *last_own) > kStaleBossIdleMs) continue;
        pairs.emplace_back(*last_own, c);
    }

    std::optional<EntityId> primary;
    if (!pairs.empty()) {
        if (!game_selected) {
            primary = std::max_element(pairs.begin(), pairs.end())->second;
        } else {
            const int64_t best = std::max_element(pairs.begin(), pairs.end())->first;
            auto key = [&](const std::pair<int64_t, EntityId>& p) {
                const bool preferred = p.second == *game_selected && sat_sub(best, p.first) <= kSelectedTargetGraceMs;
                return std::make_tuple(preferred, p.first, p.second);
            };
            primary = std::max_element(pairs.begin(), pairs.end(),
                                       [&](const auto& a, const auto& b) { return key(a) < key(b); })
                          ->second;
        }
    } else if (candidates.size() == 1) {
        primary = candidates.front();
    } else if (candidates.size() >= 2) {
        primary = fallback_among(candidates, scope);
    } else {
        const auto last_boss = static_cast<EntityId>(calc.last_boss_id);
        if (calc.last_boss_id > 0 && store::is_dead(store, last_boss) && !names.contains(last_boss) &&
            scope.contains(last_boss)) {
            primary = last_boss;
        } else if (calc.current_target_id != 0 && !store::is_dead(store, calc.current_target_id) &&
                   scope.contains(calc.current_target_id)) {
            TargetSelection kept;
            if (calc.npc_names) kept.name = fallback_boss_name(store, *calc.npc_names, calc.current_target_id);
            kept.target_ids = {calc.current_target_id};
            kept.primary = calc.current_target_id;
            return kept;
        } else {
            return {};
        }
    }

    const EntityId boss = *primary;
    TargetSelection selection;
    const auto& last = calc.last_snapshot;
    if (store::is_dead(store, boss) && last && last->target_id == static_cast<int32_t>(boss) &&
        !last->target_name.empty()) {
        selection.name = last->target_name;
    } else if (calc.npc_names) {
        selection.name = fallback_boss_name(store, *calc.npc_names, boss);
    }
    selection.target_ids = {boss};
    add_boss_adds(calc, boss, scope, names, mob_codes, selection.target_ids);
    selection.primary = boss;
    return selection;
}

}  // namespace analysis
