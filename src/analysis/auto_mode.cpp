#include "analysis/auto_mode.h"

#include <algorithm>
#include <shared_mutex>
#include <tuple>

#include "analysis/arith_util.h"
#include "analysis/owner_tracking.h"
#include "analysis/skill_codes.h"
#include "analysis/target_scope.h"
#include "common/text_form.h"
#include "logging/logger.h"

namespace analysis {
namespace {

constexpr std::string_view kAutoModeLog = "movrix_dps_lib::combat::dps_calculator";

using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;

constexpr uint8_t kBoss = static_cast<uint8_t>(TargetMode::BossTargets);
constexpr uint8_t kAll = static_cast<uint8_t>(TargetMode::AllTargets);
constexpr uint8_t kTrain = static_cast<uint8_t>(TargetMode::TrainTargets);
constexpr uint8_t kPvp = static_cast<uint8_t>(TargetMode::PvpTargets);

int priority(uint8_t mode) {
    switch (mode) {
        case kPvp: return 3;
        case kBoss: return 2;
        case kTrain: return 1;
        default: return 0;
    }
}

std::string kind_text(std::optional<store::LocationKind> kind) {
    if (!kind) return "None";
    constexpr std::string_view kNames[] = {"Pve", "Arena", "Mixed", "World"};
    const auto index = static_cast<size_t>(*kind);
    return "Some(" + std::string(index < 4 ? kNames[index] : "?") + ")";
}

// Not dead, HP not read as 0, not spawned moments ago.
bool alive(store::StoreLock& store, EntityId id) {
    return !store::is_dead(store, id) && store::current_hp_of(store, id) != 0 && !store::is_replay_ghost(store, id);
}

struct ModeCandidate {
    uint8_t mode = 0;
    int64_t time = 0;
    EntityId target = 0;
};

struct Outcome {
    uint8_t mode = kAll;
    EntityId target = 0;
    int64_t since = 0;
};

// The latest hit of an own actor (damage > 0) on `target`.
std::optional<int64_t> latest_own_hit(const store::TargetFight& fight, const IdSet& own, const OwnerMap& owners) {
    std::optional<int64_t> latest;
    for (const auto& [actor, row] : fight.actors) {
        if (row.damage <= 0) continue;
        if (!own.contains(actor) && !own.contains(store::resolve_owner_chain(actor, owners))) continue;
        if (!latest || row.last_hit_ms > *latest) latest = row.last_hit_ms;
    }
    return latest;
}

Outcome decide(DpsCalculator& calc, PassState& pass, std::optional<store::LocationKind> kind, int64_t entered) {
    store::StoreLock& store = *calc.store;
    if (kind == store::LocationKind::Arena) return {kPvp, 0, entered};
    const bool not_pve = kind != store::LocationKind::Pve;
    const bool pvp_seen = not_pve && pass.scan.seen && pass.scan.seen_ms >= entered;
    const int64_t other_ms = pass.scan.seen_ms;

    const auto own_set = selected_target_ids(calc, pass.summon_owners);
    if (!own_set) return {kAll, 0, 0};
    const IdSet& own = *own_set;
    const IdSet party = known_player_ids(store);
    const auto mob_codes = MobCodeLookup::live(store);
    auto code_of = [&](EntityId id) { return mob_codes.find(id); };
    auto root = [&](EntityId id) { return store::resolve_owner_chain(id, pass.summon_owners); };

    std::optional<ModeCandidate> best;
    if (pvp_seen) best = ModeCandidate{kPvp, other_ms, 0};
    IdSet live_bosses;
    std::optional<std::pair<int64_t, EntityId>> latest_live;

    for (const auto& [target, fight] : pass.scope) {
        // No row of a fight is newer than the fight's last hit: a fight last
        // hit before the map was entered has no row that counts.
        if (fight.last_hit_ms < entered) continue;
        const EntityId owner = root(target);
        if (own.contains(owner) || party.contains(root(owner))) continue;
        const auto code = code_of(target);
        const bool dummy = code && is_training_dummy(*code);
        const uint8_t base = dummy ? kTrain : kBoss;
        bool plain = true;
        if (!pass.names.contains(target)) {
            plain = !(store::is_boss_entity(store, target) ||
                      (code && calc.npc_names && store::npc_is_boss(*calc.npc_names, *code)));
        }
        const bool boss_alive = !plain && alive(store, target);
        bool live_world_boss = false;
        if (boss_alive) {
            auto own_code = store::mob_code_of(store, target);
            live_world_boss = own_code && is_world_boss_code(calc, *own_code);
        }
        const EntityId candidate_target = plain ? 0 : target;
        const bool plain_non_dummy = plain && !dummy;

        for (const auto& [actor, row] : fight.actors) {
            if (row.damage <= 0 || row.last_hit_ms < entered) continue;
            const EntityId actor_root = root(actor);
            const bool own_actor = own.contains(actor) || own.contains(actor_root);
            if (!own_actor) {
                const bool world_boss_player = live_world_boss && store::is_player(store, actor_root);
                bool qualifies = (party.contains(actor_root) && !dummy) || world_boss_player;
                if (world_boss_player && pvp_seen && sat_sub(row.last_hit_ms, other_ms) <= kPvpProximityMs) {
                    qualifies = false;
                }
                if (!qualifies) continue;
            }
            uint8_t mode;
            if (not_pve && (!code || is_spirit_mob_code(*code)) && !mob_codes.contains(actor_root) &&
                !store::is_boss_entity(store, actor_root)) {
                if (plain_non_dummy) {
                    mode = pass.names.contains(actor_root) || store::is_player(store, actor_root) ? kPvp : kAll;
                } else {
                    mode = base;
                }
            } else {
                mode = plain_non_dummy ? kAll : base;
            }
            if (!own_actor && (mode == kAll || mode == kPvp)) continue;
            if (boss_alive) {
                live_bosses.insert(target);
                if (!latest_live || row.last_hit_ms > latest_live->first) latest_live = {row.last_hit_ms, target};
            }
            if (!best || row.last_hit_ms > best->time ||
                (row.last_hit_ms == best->time && priority(mode) > priority(best->mode))) {
                best = ModeCandidate{mode, row.last_hit_ms, candidate_target};
            }
        }
    }
    if (!best) return {kAll, 0, 0};

    int64_t scope_latest = best->time;
    if (!pass.scope.empty()) {
        scope_latest = INT64_MIN;
        for (const auto& [target, fight] : pass.scope) scope_latest = std::max(scope_latest, fight.last_hit_ms);
    }
    std::vector<std::pair<int64_t, EntityId>> bosses;
    for (EntityId boss : live_bosses) {
        if (!alive(store, boss)) continue;
        auto fight = pass.scope.find(boss);
        if (fight == pass.scope.end()) continue;
        auto last = latest_own_hit(fight->second, own, pass.summon_owners);
        if (last && sat_sub(scope_latest, *last) <= kLiveBossWindowMs) bosses.emplace_back(*last, boss);
    }
    std::optional<std::pair<int64_t, EntityId>> chosen;
    if (!bosses.empty()) {
        std::optional<EntityId> game_selected;
        {
            ReadLock lock(store.mutex);
            game_selected = store.data.main_target;
        }
        const int64_t most = std::max_element(bosses.begin(), bosses.end())->first;
        auto key = [&](const std::pair<int64_t, EntityId>& b) {
            const bool preferred = game_selected && b.second == *game_selected && sat_sub(most, b.first) <= 5000;
            return std::make_tuple(preferred, b.first, b.second);
        };
        chosen = *std::max_element(bosses.begin(), bosses.end(),
                                   [&](const auto& a, const auto& b) { return key(a) < key(b); });
    } else {
        chosen = latest_live;
    }
    const bool boss_recent = chosen && sat_sub(scope_latest, chosen->first) <= kLiveBossWindowMs;

    switch (best->mode) {
        case kAll:
            if (pvp_seen && sat_sub(best->time, other_ms) <= kPvpProximityMs &&
                !(boss_recent && other_ms < chosen->first)) {
                return {kPvp, 0, best->time};
            }
            if (boss_recent && sat_sub(best->time, chosen->first) <= kLiveBossWindowMs) {
                return {kBoss, chosen->second, std::max(best->time, chosen->first)};
            }
            return {kAll, 0, best->time};
        case kBoss:
            return {kBoss, boss_recent ? chosen->second : best->target, best->time};
        default:
            return {best->mode, best->target, best->time};
    }
}

}  // namespace

std::optional<int64_t> earliest_friendly_hit(const ScopeTable& scope, const IdSet& targets, const IdSet& ids,
                                             const OwnerMap& summon_owners, int64_t after, int64_t entered) {
    std::optional<int64_t> earliest;
    for (EntityId target : targets) {
        auto fight = scope.find(target);
        if (fight == scope.end()) continue;
        for (const auto& [actor, row] : fight->second.actors) {
            if (!ids.contains(store::resolve_owner_chain(actor, summon_owners))) continue;
            for (const auto& [key, skill] : row.skills) {
                for (const store::HitSample& hit : skill.hit_samples.items()) {
                    const int64_t t = hit.at_ms();
                    if (t > after && t >= entered && (!earliest || t < *earliest)) earliest = t;
                }
            }
        }
    }
    return earliest;
}

void run_automatic_step(DpsCalculator& calc, PassState& pass) {
    store::StoreLock& store = *calc.store;
    const uint32_t map_id = pass.scan.map_id;
    const int64_t entered = pass.scan.map_entered;
    const auto kind = store::map_location_kind(map_id, pass.rdps);
    const bool location_changed = map_id != calc.last_map_id || entered != calc.last_map_entered;
    if (location_changed) {
        LOG_INFO(kAutoModeLog, "[AUTO_LOCATION] map={} entered={} kind={}", map_id, entered, kind_text(kind));
    }

    const Outcome outcome = decide(calc, pass, kind, entered);
    const uint8_t previous = static_cast<uint8_t>(calc.chosen_mode & 0xFF);
    const uint8_t mode = outcome.mode;
    const EntityId target = outcome.target;
    const int64_t since = outcome.since;

    IdSet friendly = selected_target_ids(calc, pass.summon_owners).value_or(IdSet{});
    if (mode == kBoss) {
        for (EntityId id : known_player_ids(store)) friendly.insert(id);
    }
    const bool gap = mode != kBoss && since > calc.encounter_since_max && calc.encounter_since_max > 0 &&
                     sat_sub(since, calc.encounter_since_max) > kEncounterGapMs;
    const bool logged_restart = mode != previous || (mode == kBoss && target != calc.auto_target_id) ||
                                location_changed || gap;
    if (logged_restart || !calc.encounter_start) {
        IdSet targets;
        if (target != 0) {
            if (pass.scope.contains(target)) targets.insert(target);
        } else {
            for (const auto& [id, fight] : pass.scope) targets.insert(id);
        }
        const auto start = earliest_friendly_hit(pass.scope, targets, friendly, pass.summon_owners,
                                                 calc.encounter_since_max, entered);
        std::optional<int64_t> reused;
        if (mode == kBoss && previous == kBoss) {
            auto stored = calc.encounter_starts.find(target);
            auto fight = pass.scope.find(target);
            if (stored != calc.encounter_starts.end() && !location_changed &&
                stored->second >= calc.boss_encounter_start && fight != pass.scope.end() &&
                fight->second.first_hit_ms <= stored->second) {
                reused = stored->second;
            }
        }
        if (reused) {
            calc.encounter_start = reused;
        } else if (start) {
            calc.encounter_start = start;
        } else if (mode != kAll && since > 0) {
            calc.encounter_start = since;
        } else {
            calc.encounter_start.reset();
        }
        if (!reused) calc.engagement_starts.erase(target);
    }
    if (mode == kBoss && previous != kBoss) calc.boss_encounter_start = calc.encounter_start.value_or(since);
    calc.encounter_since_max = std::max(calc.encounter_since_max, since);
    calc.auto_target_id = target;
    if (mode == kBoss && target > 0 && calc.encounter_start) calc.encounter_starts[target] = *calc.encounter_start;

    if (mode == previous && logged_restart) {
        LOG_INFO(kAutoModeLog, "[AUTO_ENCOUNTER] mode={} target={} since={}", target_mode_name(mode), target,
                 common::debug_optional_number(calc.encounter_start));
    } else if (mode != previous) {
        LOG_INFO(kAutoModeLog, "[AUTO_MODE] previous={} next={} target={} since={} confirmed_party={}",
                 target_mode_name(previous), target_mode_name(mode), target,
                 common::debug_optional_number(calc.encounter_start), party_member_names(store).size());
    }

    calc.chosen_mode = mode;
    calc.other_seen = pass.scan.seen;
    calc.other_seen_ms = pass.scan.seen_ms;
    calc.last_map_id = map_id;
    calc.last_map_entered = entered;
    if (calc.encounter_start) {
        pass.scope = store::target_damage_since(store, *calc.encounter_start, false, 0);
    } else {
        pass.scope.clear();
    }
}

}  // namespace analysis
