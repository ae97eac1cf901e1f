// HP readings, deaths and revives, and the boss life cycle.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/clock.h"
#include "logging/logger.h"
#include "store/bosses.h"
#include "store/decode_view.h"
#include "store/hits.h"
#include "store/internal.h"
#include "store/registry.h"

namespace store {

using namespace internal;

namespace {

// Two to the power of 32. From this value up, apply_hp_update asks for more proof: with no known
// maximum a non-player needs a full streak and a player's reading is dropped.
constexpr int64_t kHpWideLimit = int64_t{1} << 32;
constexpr uint32_t kStreakLength = 5;
// Readings closer together than this do not lengthen a streak, so a streak of five spans at least
// 400 ms and one burst of packets cannot complete it.
constexpr int64_t kStreakStepMs = 100;
constexpr int64_t kLiveFightMs = 30'000;
constexpr int64_t kDeathMinFightAgeMs = 1500;
// A positive HP reading that comes sooner after a player's death than this leaves the player dead;
// an action of its own needs the longer kOwnActionReviveMs.
constexpr int64_t kHpReviveMs = 2500;
constexpr int64_t kOwnActionReviveMs = 3000;
// Used twice by the wipe check: how far before the HP jump other evidence may lie, and how long
// after it an unconfirmed candidate may wait.
constexpr int64_t kResetWindowMs = 30'000;
constexpr int64_t kResetQuietMs = 5000;
constexpr int64_t kResetMinFightMs = 5000;
constexpr int64_t kResetMinElapsedMs = 100;
constexpr int64_t kBossRegistrationGraceMs = 60'000;
constexpr int64_t kBossIdleEvictMs = 300'000;
constexpr int64_t kFinalizeWindowMs = 3000;
constexpr int64_t kReplayGhostMs = 3000;
constexpr int64_t kWorldEventGapMs = 600'000;

std::string debug_optional(std::optional<int64_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string debug_candidate(const BossResetCandidate& c) {
    return fmt::format("Some(BossResetCandidate {{ pre_hp: {}, at_ms: {}, last_damage_ms: {} }})", c.pre_hp, c.at_ms,
                       c.last_damage_ms);
}

// Wider than a look into s.players: a known nickname is enough, but the summon and spirit flags
// rule an entity out even when it has one.
bool is_hp_player(const DataStorage& s, EntityId entity) {
    const uint32_t facts = s.facts(entity);
    return (facts & (kFlagPlayer | kHasNickname)) && !(facts & (kFlagSummon | kFlagSpirit));
}

// The pointer leads into s.target_fights, so it must not be used once that fight has been erased.
const TargetFight* fight_of(const DataStorage& s, EntityId target) {
    auto it = s.target_fights.find(target);
    return it == s.target_fights.end() ? nullptr : &it->second;
}

// Advances the entity's run of consistent readings and answers its length.
uint32_t advance_streak(DataStorage& s, EntityId entity, int64_t hp, int64_t now) {
    // A new entry starts with count 0, which sends it into the restart branch below; the first
    // reading of an entity therefore answers 1.
    auto [it, created] = s.hp_streaks.try_emplace(entity, HpStreak{hp, 0, now});
    HpStreak& streak = it->second;
    // The gap is taken in the wider type because the percentage test multiplies it by 100, which
    // could overflow 64 bits for a huge reading.
    Wide gap = static_cast<Wide>(hp) - streak.candidate;
    if (gap < 0) gap = -gap;
    // A reading more than 5% away from the candidate starts a new run. With candidate 1000, 1050
    // still belongs to the run (5000 is not above 5000) and 1051 restarts it at count 1.
    if (streak.count == 0 || gap * 100 > static_cast<Wide>(streak.candidate) * 5) {
        streak = HpStreak{hp, 1, now};
    } else if (saturating_sub(now, streak.last_ms) >= kStreakStepMs) {
        // The candidate stays the first reading of the run, so a slow drift is measured from the
        // start and breaks the run once it passes 5%.
        streak.count += 1;
        streak.last_ms = now;
    }
    return streak.count;
}

// Boss entity -> last logged HP bucket; only throttles the diagnostic line.
std::mutex hp_bucket_mutex;
std::unordered_map<EntityId, int64_t> hp_buckets;

// Call this without holding the store's lock: is_boss_entity and max_hp_of each take a read lock
// themselves, and a shared mutex must not be locked again by the thread that owns it.
void log_boss_hp_bucket(StoreLock& store, EntityId entity, int64_t hp) {
    if (!logging::debug_logging_active() || !logging::trace_category_on(logging::TraceCategory::Npc)) return;
    if (!is_boss_entity(store, entity)) return;
    auto max = max_hp_of(store, entity);
    if (!max || *max <= 0) return;
    // Splits the bar into steps of 5%: 730 of 1000 gives bucket 14, a full bar gives 20. Capping
    // HP at the maximum keeps a reading above it in bucket 20.
    int64_t bucket = static_cast<int64_t>(static_cast<Wide>(std::min(hp, *max)) * 20 / *max);
    bool changed;
    {
        std::lock_guard lock(hp_bucket_mutex);
        auto [it, created] = hp_buckets.try_emplace(entity, bucket);
        changed = created || it->second != bucket;
        // The bucket is stored under its own mutex, since the store's lock is not held here, and
        // the line is logged after that mutex is released.
        it->second = bucket;
    }
    if (changed) {
        LOG_TRACE(kNpcTarget, "[NPC_HP] e={} mob={} hp={:.1f}% ({}/{})", signed_id(entity),
                  mob_code_of(store, entity).value_or(0), static_cast<double>(hp) * 100.0 / static_cast<double>(*max),
                  hp, *max);
    }
}

// The fight a player's zero reading belongs to: the selected target's record
// when it is live, else the live record hit most recently.
const TargetFight* live_fight(const DataStorage& s, int64_t now) {
    // A fight is live up to and including 30 seconds after its last hit, as long as its target is
    // neither a confirmed kill nor marked dead.
    auto live = [&](EntityId target, const TargetFight& fight) {
        return saturating_sub(now, fight.last_hit_ms) <= kLiveFightMs && !s.confirmed_kills.contains(target) &&
               !s.dead.contains(target);
    };
    if (auto current = s.target_fights.find(s.current_target_id);
        current != s.target_fights.end() && live(current->first, current->second)) {
        return &current->second;
    }
    const TargetFight* best = nullptr;
    for (const auto& [target, fight] : s.target_fights) {
        // With equal last hits the fight visited later wins, because of the >= comparison.
        if (live(target, fight) && (!best || fight.last_hit_ms >= best->last_hit_ms)) best = &fight;
    }
    return best;
}

// Turns a reading into a death or a revive. It needs the HP from before this reading, so
// apply_hp_update fetches that before it overwrites the stored value.
void apply_player_reading(DataStorage& s, EntityId entity, int64_t hp, std::optional<int64_t> previous, int64_t now) {
    if (hp == 0) {
        LOG_DEBUG(kTarget, "[PLAYER_HP0] entity={} zero-HP reading (previous {})", signed_id(entity),
                  debug_optional(previous));
        // Only a fall from positive HP counts. A first reading of zero, or a repeated zero, tells
        // nothing about when the player died.
        if (!previous || *previous <= 0) return;
        const TargetFight* fight = live_fight(s, now);
        if (!fight) {
            LOG_DEBUG(kTarget, "[DEATH_SKIP] entity={} hp=0 outside any live fight — not counted", signed_id(entity));
            return;
        }
        // The age runs from the first hit of the fight: a zero 1499 ms in is skipped as left over
        // from before, one at 1500 ms is a death.
        int64_t age = saturating_sub(now, fight->first_hit_ms);
        if (age >= kDeathMinFightAgeMs) {
            record_death(s, entity, now, "hp0");
        } else {
            LOG_INFO(kTarget, "[DEATH_SKIP] entity={} hp=0 only {}ms into the fight — stale reading, not counted",
                     signed_id(entity), age);
        }
        return;
    }
    if (!s.dead.contains(entity)) return;
    auto death = s.death_time_ms.find(entity);
    // A dead mark without a time counts as infinitely old, so the first positive reading revives
    // the entity instead of leaving it stuck.
    int64_t dead_for = death == s.death_time_ms.end() ? INT64_MAX : saturating_sub(now, death->second);
    if (dead_for < kHpReviveMs) return;
    // Only the current state is lifted; the lists in deaths and last_death_ms stay, so the death
    // count survives the revive.
    s.dead.erase(entity);
    s.death_time_ms.erase(entity);
    push_replay_event(s.replay_recorder, replay::ReviveEvent{now, replay::entity_i32(entity), replay::ReviveSource::Hp});
    LOG_INFO(kTarget, "[REVIVE] entity={} hp={} after {}ms dead", signed_id(entity), hp, dead_for);
}

// Another boss still fought in the window: its wipe-looking HP jump is not a
// reset of the whole encounter.
bool other_boss_active(const DataStorage& s, EntityId boss, int64_t since) {
    for (EntityId other : s.bosses) {
        if (other == boss || s.dead.contains(other)) continue;
        const TargetFight* fight = fight_of(s, other);
        // Only a boss that has taken damage and was hit at or after `since` can block the reset.
        if (!fight || fight->damage <= 0 || fight->last_hit_ms < since) continue;
        auto state = s.battle_state.find(other);
        // The other boss counts as active unless a battle state of 0 arrived at or after its last
        // hit; with no state known, the recent hit alone decides.
        if (state == s.battle_state.end() || state->second.first != 0 || state->second.second < fight->last_hit_ms) {
            return true;
        }
    }
    return false;
}

// The caller holds the write lock. The fight and its hit ledger go together, and the damage
// generation is raised after both are gone.
void reset_wiped_boss(DataStorage& s, EntityId boss) {
    s.target_fights.erase(boss);
    remove_hit_ledger(s, boss);
    s.damage_generation.fetch_add(1);
    // This clears the deaths of everyone with a death list, not just of those who fought this
    // boss, which is why other_boss_active is asked before a wipe is confirmed.
    clear_deaths(s);
    // A code-less boss seen soon after the wipe can then take over the code.
    MobCode code = 0;
    // The code registered for the boss goes before the general mob code of the entity.
    if (auto registered = s.boss_mob_codes.find(boss); registered != s.boss_mob_codes.end()) {
        code = registered->second;
    } else if (const MobCode* mob = s.mob_codes.get(boss)) {
        code = *mob;
    }
    // The signed comparison drops 0 and codes above the 32-bit signed range. Wall time is stored
    // because inherit_wiped_boss_code compares it with a wall time.
    if (static_cast<int32_t>(code) >= 1) remember_wiped_boss(s, code, common::unix_time_ms());
}

// Wipe detection. Answers true when the heal credit is to be skipped.
bool check_boss_reset(DataStorage& s, EntityId boss, int64_t hp, int64_t previous, int64_t max, int64_t now) {
    // Percentages are compared by cross-multiplying in the wide type, which avoids both overflow
    // and rounding.
    const Wide wide_hp = hp;
    const Wide wide_max = max;
    const TargetFight* fight = fight_of(s, boss);
    auto open = s.boss_reset_candidates.find(boss);
    if (open == s.boss_reset_candidates.end()) {
        // A fight that ended in the boss's kill is no wipe: the boss stands
        // again for a new pull, and its next hit starts that pull's fight.
        bool opens = wide_hp * 100 >= wide_max * 95 && (wide_hp - previous) * 100 >= wide_max * 30 && fight &&
                     fight->damage > 0 && saturating_sub(fight->last_hit_ms, fight->first_hit_ms) >= kResetMinFightMs &&
                     !s.fight_kills.contains(boss);
        // For a maximum of 1000, a jump from 400 to 960 opens a candidate: 960 is at least 95% and
        // the rise of 560 at least 30%. The fight must also have damage and span 5 seconds between
        // its first and last hit.
        if (!opens) return false;
        // The jump alone proves nothing yet. HP before it, its time and the last damage are kept
        // so that later readings can confirm or refute the wipe.
        s.boss_reset_candidates[boss] = BossResetCandidate{previous, now, fight->last_hit_ms};
        LOG_INFO(kTarget, "[BOSS_RESET_CANDIDATE] boss={} previous_hp={} hp={} max={} at={}", signed_id(boss), previous,
                 hp, max, now);
        // Skipping the credit here keeps a refill of the whole bar from being booked to whoever
        // has a heal pending.
        return true;
    }

    // A copy, because the entry is erased below while the log line still needs its values.
    const BossResetCandidate candidate = open->second;
    const int64_t elapsed = saturating_sub(now, candidate.at_ms);
    const int64_t since = saturating_sub(candidate.at_ms, kResetWindowMs);
    bool confirmed = false;
    if (!other_boss_active(s, boss, since)) {
        auto state = s.battle_state.find(boss);
        // First proof: the boss was reported out of combat no earlier than 30 seconds before the
        // jump and no earlier than the last damage it had taken by then.
        bool by_state = state != s.battle_state.end() && state->second.first == 0 && state->second.second >= since &&
                        state->second.second >= candidate.last_damage_ms;
        // Second proof, for when no such state arrived: HP is still at 95% or more, five seconds
        // have passed since the jump and no hit has landed after it.
        bool by_quiet = wide_hp * 100 >= wide_max * 95 && elapsed >= kResetQuietMs && fight &&
                        fight->last_hit_ms <= candidate.at_ms;
        confirmed = by_state || by_quiet;
    }
    const bool above = hp > candidate.pre_hp;
    const bool wipe = elapsed >= kResetMinElapsedMs && above && confirmed;
    // The candidate stays open while HP is above its old value and the window runs. A fall back to
    // the old value, a confirmed wipe or the end of the window closes it.
    if (above && elapsed <= kResetWindowMs && !wipe) return true;
    s.boss_reset_candidates.erase(open);
    if (wipe) {
        LOG_INFO(kTarget, "[WIPE_RESET] boss={} hp={} previous_hp={} max={} confirmed_by=state-or-quiet candidate={}",
                 signed_id(boss), hp, candidate.pre_hp, max, debug_candidate(candidate));
        reset_wiped_boss(s, boss);
    }
    // A reading still above the old value keeps the rise away from the healers even when the
    // candidate ran out unconfirmed; one at or below it goes back to normal crediting.
    return above;
}

// Credits the pending heals of this target with the HP rise they explain.
void credit_heals(DataStorage& s, EntityId entity, int64_t rise) {
    // The age of a pending heal is measured on the store's clock, not with the time passed along
    // with the HP reading.
    const int64_t clock = store_now_ms();
    struct Credit {
        PendingHeal heal;
        int64_t amount;
    };
    std::vector<Credit> credits;
    int64_t remaining = rise;
    // Heals are used up in list order. A rise of 500 with heals of 300 and 400 credits 300 and
    // 200; both leave the list and the other 200 of the second is lost. Expired heals of other
    // targets are dropped in the same pass, while heals met after the rise is spent stay pending.
    std::erase_if(s.pending_heals, [&](const PendingHeal& heal) {
        if (saturating_sub(clock, heal.ts_ms) > kPendingHealMaxAgeMs) return true;
        if (heal.target != entity || remaining <= 0) return false;
        int64_t credit = std::min(heal.amount, remaining);
        remaining -= credit;
        credits.push_back(Credit{heal, credit});
        return true;
    });
    for (const auto& [heal, credit] : credits) {
        // The index was taken earlier and the log may have changed since, so it must be in range
        // and the entry must name the same healer and target before it is touched.
        if (heal.heal_log_index < s.heal_log.size()) {
            HealEvent& logged = s.heal_log[heal.heal_log_index];
            if (logged.healer == heal.healer && logged.target == heal.target) {
                logged.eff += static_cast<uint64_t>(std::max<int64_t>(credit, 0));
            }
        }
        const bool self = heal.healer == heal.target;
        LOG_TRACE(kTarget, "[HEAL] healer={} target={} eff={}{}", signed_id(heal.healer), signed_id(heal.target), credit,
                  self ? " (self)" : "");
        bool credited = false;
        // The credit goes to the first fight found that has the healer among its actors, whichever
        // boss that is, so one heal is not counted in several fights.
        for (const auto& [target, fight] : s.target_fights) {
            if (!fight.actors.contains(heal.healer)) continue;
            // The row is changed through edit and edit_row rather than through the loop's const
            // reference, and the loop ends right after the change.
            ActorRow* row = s.target_fights.edit(target)->actors.edit_row(heal.healer);
            uint64_t& sum = self ? row->self_healing : row->other_healing;
            uint64_t add = static_cast<uint64_t>(std::max<int64_t>(credit, 0));
            // The sum stops at the largest value instead of wrapping round to a small one.
            sum = sum > UINT64_MAX - add ? UINT64_MAX : sum + add;
            credited = true;
            break;
        }
        if (!credited) {
            LOG_TRACE(kTarget, "[HEAL] healer={} has no combat row — credit dropped", signed_id(heal.healer));
        }
    }
}

void apply_boss_tail(DataStorage& s, EntityId entity, int64_t hp) {
    // A positive reading outweighs a dead mark from the battle state, but not a confirmed kill.
    if (s.dead.contains(entity) && !s.confirmed_kills.contains(entity)) {
        s.dead.erase(entity);
        s.death_time_ms.erase(entity);
        LOG_INFO(kTarget, "[BOSS_HP_REVIVE] entity={} hp={} — un-dead via REMAIN_HP (no status=1 received)",
                 signed_id(entity), hp);
    }
    // During a recorded fight a higher reading does not raise a known
    // maximum; only the implausibility streak replaces it.
    auto known = s.max_hp.find(entity);
    int64_t old = known == s.max_hp.end() ? 0 : known->second;
    // With a known maximum of 1000 and a fight recorded, a reading of 1040 passes the 105% check
    // but leaves the maximum alone; without a fight it becomes the new maximum. An unknown maximum
    // is learned in either case.
    if (hp > old && (old == 0 || !s.target_fights.contains(entity))) {
        s.max_hp[entity] = hp;
        LOG_INFO(kTarget, "[HP_MAX_LEARN] entity={} max_hp={} (was {})", signed_id(entity), hp, old);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// HP readings, deaths and revives.

void apply_hp_update(StoreLock& store, EntityId entity, int64_t hp, int64_t now) {
    // A negative HP, or an entity id that is not positive as a signed number, is dropped before
    // any state is touched.
    if (signed_id(entity) <= 0 || hp < 0) return;
    // Must come before the write lock below, since it takes read locks of its own.
    log_boss_hp_bucket(store, entity, hp);

    WriteLock lock(store.mutex);
    auto& s = store.data;
    // Looked up afresh at each use, because the steps below can set or erase the maximum in
    // between.
    auto known_max = [&]() -> int64_t {
        auto it = s.max_hp.find(entity);
        return it == s.max_hp.end() ? 0 : it->second;
    };

    if (hp >= kHpWideLimit) {
        // Four readings of a wide value are held back; the fifth consistent one sets the maximum
        // and then goes on as an ordinary reading.
        if (known_max() == 0) {
            if (s.players.contains(entity)) return;
            if (advance_streak(s, entity, hp, now) < kStreakLength) return;
            s.hp_streaks.erase(entity);
            s.max_hp[entity] = hp;
        }
        // A player's wide reading is believed only up to a maximum that is already known.
        if (s.players.contains(entity) && hp > known_max()) return;
    } else if (!s.max_hp.contains(entity)) {
        // An ordinary reading breaks a run of wide ones, so the five must come without a normal
        // value in between.
        s.hp_streaks.erase(entity);
    }

    if (hp > 0 && s.bosses.contains(entity)) {
        int64_t max = known_max();
        // Up to 5% above the known maximum is tolerated: for 1000, 1050 passes and 1051 is dropped
        // unless it completes a streak of five.
        if (max > 0 && static_cast<Wide>(hp) * 100 > static_cast<Wide>(max) * 105) {
            uint32_t count = advance_streak(s, entity, hp, now);
            if (count < kStreakLength) {
                LOG_DEBUG(kTarget, "[HP_IMPLAUSIBLE] entity={} hp={} exceeds known max {} — misaligned read, dropped",
                          signed_id(entity), hp, max);
                return;
            }
            LOG_INFO(kTarget,
                     "[HP_MAX_RELEARN] entity={} hp={} exceeded max {} for {} readings in a row — the max was wrong, "
                     "re-learning",
                     signed_id(entity), hp, max, count);
            s.hp_streaks.erase(entity);
            // With the maximum gone, the wipe check is skipped for this reading and
            // apply_boss_tail learns the new maximum from it, even in a running fight.
            s.max_hp.erase(entity);
        } else {
            s.hp_streaks.erase(entity);
        }
    }

    std::optional<int64_t> previous;
    if (auto current = s.current_hp.find(entity); current != s.current_hp.end()) previous = current->second;
    // Dropped readings have returned by now, so current_hp and the replay hold accepted values and
    // the next rise is measured from one of those.
    s.current_hp[entity] = hp;
    s.hp_updated_ms[entity] = now;
    push_replay_event(s.replay_recorder, replay::HpEvent{now, replay::entity_i32(entity), hp, std::nullopt});

    if (is_hp_player(s, entity)) apply_player_reading(s, entity, hp, previous, now);

    bool skip_heal_credit = false;
    const bool boss = hp > 0 && s.bosses.contains(entity);
    if (boss && previous && known_max() > 0) {
        // Comes before heal crediting because its answer decides whether the rise counts as
        // healing.
        skip_heal_credit = check_boss_reset(s, entity, hp, *previous, known_max(), now);
    }
    if (!skip_heal_credit && previous && hp > *previous && !s.pending_heals.empty()) {
        credit_heals(s, entity, hp - *previous);
    }
    // Last, because a wipe has removed the fight by then, which lets this reading raise the
    // maximum again.
    if (boss) apply_boss_tail(s, entity, hp);
}

// The caller holds the write lock. An entity already marked dead is ignored, so the zero reading
// and the battle packet of one death count once until a revive.
void record_death(DataStorage& s, EntityId entity, int64_t ts_ms, std::string_view source) {
    if (s.dead.contains(entity)) return;
    s.dead.insert(entity);
    s.death_time_ms[entity] = ts_ms;
    // Unlike death_time_ms, this is not erased on a revive; record_spiritstone_use still needs it
    // afterwards.
    s.last_death_ms[entity] = ts_ms;
    push_replay_event(s.replay_recorder, replay::DeathEvent{ts_ms, replay::entity_i32(entity)});
    auto& times = s.deaths[entity];
    times.push_back(ts_ms);
    LOG_INFO(kTarget, "[DEATH] entity={} ts={} deaths={} source={}", signed_id(entity), ts_ms, times.size(), source);

    bool is_local = false;
    if (s.local_player_id) {
        const EntityId local = static_cast<EntityId>(*s.local_player_id);
        // The own character can appear under another id, so an alias that leads to the local id,
        // or the self proxy id, also makes the death a local one.
        const EntityId* alias = s.self_aliases.get(entity);
        is_local = entity == local || (alias && *alias == local);
    }
    if (!is_local) is_local = s.self_proxy_id && *s.self_proxy_id == entity;
    if (s.death_log.size() >= kDeathLogLimit) {
        // A whole block of the oldest entries goes at once, which spares shifting the log on each
        // new death.
        s.death_log.erase(s.death_log.begin(), s.death_log.begin() + static_cast<std::ptrdiff_t>(kDeathLogTrim));
    }
    s.death_log.push_back(DeathLogEntry{ts_ms, entity, is_local});
}

void revive_on_own_action(DataStorage& s, EntityId entity, int64_t now_ms) {
    // Entities marked dead by the battle state alone have no death list.
    // Asked for every hit: with no death lists it answers at once.
    if (s.deaths.empty() || !s.deaths.contains(entity) || !s.dead.contains(entity)) return;
    auto death = s.death_time_ms.find(entity);
    int64_t dead_for = death == s.death_time_ms.end() ? INT64_MAX : saturating_sub(now_ms, death->second);
    // Hits can still arrive shortly after a death, so an action within three seconds of it is no
    // proof of life.
    if (dead_for < kOwnActionReviveMs) return;
    s.dead.erase(entity);
    s.death_time_ms.erase(entity);
    push_replay_event(s.replay_recorder, replay::ReviveEvent{now_ms, replay::entity_i32(entity), replay::ReviveSource::OwnAction});
    LOG_INFO(kTarget, "[REVIVE] entity={} acted after {}ms dead — alive (own action)", signed_id(entity), dead_for);
}

// ---------------------------------------------------------------------------
// Boss life cycle.

void evict_stale_bosses(StoreLock& store, EntityId entity) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // Registration means the entity is there again: its dead mark and confirmed kill are lifted
    // even when it was already known as a boss, and its grace period starts anew.
    s.dead.erase(entity);
    s.death_time_ms.erase(entity);
    s.confirmed_kills.erase(entity);
    const int64_t now = store_now_ms();
    s.boss_registered_ms[entity] = now;
    if (s.bosses.contains(entity)) return;

    std::vector<EntityId> stale;
    for (EntityId boss : s.bosses) {
        // Bosses marked dead are passed over, so their fights are not removed here.
        if (s.dead.contains(boss)) continue;
        auto registered = s.boss_registered_ms.find(boss);
        if (registered != s.boss_registered_ms.end() &&
            saturating_sub(now, registered->second) < kBossRegistrationGraceMs) {
            continue;
        }
        const TargetFight* fight = fight_of(s, boss);
        // Past the 60 second grace, a boss stays if it was hit within the last five minutes; one
        // without any fight is stale at once.
        if (fight && saturating_sub(now, fight->last_hit_ms) <= kBossIdleEvictMs) continue;
        stale.push_back(boss);
    }
    if (!stale.empty()) {
        std::string list;
        for (EntityId boss : stale) {
            if (!list.empty()) list += ", ";
            list += std::to_string(signed_id(boss));
        }
        LOG_INFO(kTarget, "[BOSS] evicting {} stale boss(es) on new boss {}: [{}]", stale.size(), signed_id(entity),
                 list);
        for (EntityId boss : stale) {
            // Removal waits until the walk over the bosses has ended. The fight, codes,
            // registration time and name go together so that a reused id starts without them.
            s.forget(boss, kFlagBoss | kHasMobCode);
            s.target_fights.erase(boss);
            s.boss_mob_codes.erase(boss);
            s.boss_registered_ms.erase(boss);
            s.entity_names.erase(boss);
        }
    }
    s.bosses.insert(entity);
}

void finalize_boss(StoreLock& store, MobCode code) {
    if (static_cast<int32_t>(code) <= 0) return;
    const int64_t now = store_now_ms();
    LOG_INFO(kTarget, "[BOSS_FINALIZED] mob_code={} blocked for {}ms (replay window)", code, kFinalizeWindowMs);
    WriteLock lock(store.mutex);
    // Just the time is kept for a code, and a repeated call starts it again.
    store.data.finalized_mob_codes[code] = now;
}

void apply_battle_toggle(StoreLock& store, EntityId entity, int64_t time_ms, bool is_death) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.players.contains(entity)) {
        if (is_death) {
            // Players go through record_death, which feeds the death list and log; leaving combat
            // is no death for them, while for other entities it is treated as one.
            record_death(s, entity, time_ms, "0x3641");
        } else {
            LOG_TRACE(kTarget, "[BATTLE_TOGGLE] entity={} left combat (0x8D21) — not a death", signed_id(entity));
        }
        return;
    }
    // A non-player that leaves combat counts as dead until it shows life again.
    if (is_death && !s.dead.contains(entity)) push_replay_event(s.replay_recorder, replay::DeathEvent{time_ms, replay::entity_i32(entity)});
    s.dead.insert(entity);
    // try_emplace keeps the time of the first signal, so a repeated toggle does not move the death
    // and note_fight_kill gets the earlier time.
    const int64_t died = s.death_time_ms.try_emplace(entity, time_ms).first->second;
    note_fight_kill(s, entity, died);
}

void undo_boss_death(StoreLock& store, EntityId entity) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.players.contains(entity)) return;
    const bool boss = s.bosses.contains(entity);
    // A confirmed kill is final for a boss; only a dead mark without one can be taken back.
    if (boss && s.confirmed_kills.contains(entity)) return;
    if (boss && logging::trace_category_on(logging::TraceCategory::Boss)) {
        LOG_INFO(kTarget, "[BOSS_REVIVE] entity={} un-dead (0x8D21 flicker, no confirmed kill)", signed_id(entity));
    }
    s.dead.erase(entity);
}

void record_world_event_spawn(StoreLock& store, MobCode code, std::string name) {
    const int64_t now = store_now_ms();
    auto& s = store.data;
    // World events have their own lock, so this does not wait for the store's mutex.
    std::unique_lock lock(s.world_event_lock);
    auto last = s.world_event_last_ms.find(code);
    // The ten minutes run from the last recorded spawn of this code; a suppressed repeat does not
    // extend them.
    if (last != s.world_event_last_ms.end() && saturating_sub(now, last->second) < kWorldEventGapMs) return;
    s.world_event_last_ms[code] = now;
    if (s.world_events.size() >= kWorldEventLimit) s.world_events.erase(s.world_events.begin());
    LOG_INFO(kTarget, "[WORLD_EVENT] {} mob_code={} name='{}'", "fieldBossSpawn", code, name);
    WorldEventSpawn spawn;
    spawn.kind = "fieldBossSpawn";
    spawn.name = std::move(name);
    spawn.mob_code = code;
    s.world_events.push_back(std::move(spawn));
}

bool is_replay_ghost(StoreLock& store, EntityId entity) {
    const int64_t now = store_now_ms();
    ReadLock lock(store.mutex);
    auto ghost = store.data.replay_ghosts.find(entity);
    return ghost != store.data.replay_ghosts.end() && saturating_sub(now, ghost->second) < kReplayGhostMs;
}

// ---------------------------------------------------------------------------
// Kills, boss codes and wipes.

void confirm_kill(StoreLock& store, EntityId entity) {
    WriteLock lock(store.mutex);
    // This mark stops both undo_boss_death and a positive HP reading from reviving the boss, until
    // evict_stale_bosses registers the entity again.
    store.data.confirmed_kills.insert(entity);
}

bool is_confirmed_kill(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.confirmed_kills.contains(entity);
}

bool is_boss_entity(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.bosses.contains(entity);
}

void register_boss_code(StoreLock& store, EntityId entity, MobCode code) {
    WriteLock lock(store.mutex);
    store.data.boss_mob_codes[entity] = code;
}

std::optional<MobCode> registered_boss_code_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.boss_mob_codes, entity);
}

std::optional<MobCode> inherit_wiped_boss_code(StoreLock& store, EntityId entity, int64_t wall) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // An entity that already has a code of either kind keeps it and leaves the remembered one for
    // another.
    if (s.boss_mob_codes.contains(entity) || s.mob_codes.contains(entity)) return std::nullopt;
    // The caller must pass unix time, as reset_wiped_boss stored it. The memory holds for three
    // minutes, the last millisecond included.
    if (!s.last_wiped_boss || wall - s.last_wiped_boss->wall_ms > 180'000) return std::nullopt;
    MobCode code = s.last_wiped_boss->mob_code;
    s.boss_mob_codes[entity] = code;
    s.mob_codes[entity] = code;
    // The remembered code is used up, so a second entity without a code cannot claim the same
    // boss.
    s.last_wiped_boss.reset();
    return code;
}

void remember_wiped_boss(DataStorage& s, MobCode code, int64_t wall_ms) {
    if (code == 0) return;
    s.last_wiped_boss = WipedBoss{code, wall_ms};
}

// ---------------------------------------------------------------------------
// HP, battle state and deaths.

void record_max_hp(StoreLock& store, EntityId entity, int64_t max_hp) {
    if (max_hp <= 0) return;
    int64_t now = store_now_ms();
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // A reported maximum replaces the old one even when it is lower or a fight is running, which a
    // plain HP reading cannot do.
    s.max_hp[entity] = max_hp;
    push_replay_event(s.replay_recorder, replay::HpEvent{now, replay::entity_i32(entity), std::nullopt, max_hp});
}

void set_battle_state(StoreLock& store, EntityId entity, uint8_t in_combat, int64_t time_ms) {
    WriteLock lock(store.mutex);
    // Only the latest state is kept. The wipe check reads 0 as out of combat and compares the time
    // with that of the last hit.
    store.data.battle_state[entity] = {in_combat, time_ms};
}

std::optional<int64_t> is_alive_below_damage_cap(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    const auto& s = store.data;
    auto hp = s.current_hp.find(entity);
    if (hp == s.current_hp.end() || hp->second < 1) return std::nullopt;
    int64_t max = find_copy(s.max_hp, entity).value_or(0);
    int64_t damage = 0;
    if (auto fight = s.target_fights.find(entity); fight != s.target_fights.end()) damage = fight->second.damage;
    // For a maximum of 1000, damage of 950 or more answers nothing even though HP is positive.
    // With an unknown maximum this test is skipped and the HP is answered.
    if (max > 0 && static_cast<__int128>(damage) * 100 >= static_cast<__int128>(max) * 95) return std::nullopt;
    return hp->second;
}

void hold_codeless_dead_boss(StoreLock& store, EntityId entity) {
    WriteLock lock(store.mutex);
    // There is one slot: a later entity replaces one not yet taken, and taking it empties the
    // slot.
    store.data.codeless_dead_boss = entity;
}

std::optional<EntityId> take_codeless_dead_boss(StoreLock& store) {
    WriteLock lock(store.mutex);
    return std::exchange(store.data.codeless_dead_boss, std::nullopt);
}

bool is_dead(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    // For a non-player this can also mean that it left combat, as apply_battle_toggle marks both
    // alike.
    return store.data.dead.contains(entity);
}

void record_spawn_time(DataStorage& store, EntityId entity, int64_t now_ms) { store.spawn_times[entity] = now_ms; }

std::optional<int64_t> spawn_time_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.spawn_times, entity);
}

bool is_recent_spawn(StoreLock& store, EntityId entity) {
    std::optional<int64_t> spawned;
    {
        ReadLock lock(store.mutex);
        spawned = find_copy(store.data.spawn_times, entity);
    }
    if (!spawned) return false;
    return saturating_sub(common::current_time_ms(), *spawned) < kRecentSpawnMs;
}

std::optional<int64_t> max_hp_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return max_hp_in(store.data, entity);
}

int64_t current_hp_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    auto it = store.data.current_hp.find(entity);
    // -1 means no reading yet, which callers must tell apart from a real 0.
    return it == store.data.current_hp.end() ? -1 : it->second;
}

void clear_deaths(DataStorage& s) {
    if (s.deaths.empty()) return;
    // Entities marked dead by the battle state alone have no list and stay dead. The death log and
    // last_death_ms are left as they are.
    for (const auto& [entity, times] : s.deaths) {
        s.dead.erase(entity);
        s.death_time_ms.erase(entity);
    }
    s.deaths.clear();
}

uint32_t death_count_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    auto it = store.data.deaths.find(entity);
    return it == store.data.deaths.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

// ---------------------------------------------------------------------------
// Spirit-stone uses (the caller holds the write lock).

void record_spiritstone_use(DataStorage& s, EntityId entity, int64_t now_ms) {
    if (!s.first_spiritstone_ms) s.first_spiritstone_ms = now_ms;
    // A use counts as activity, and the maximum keeps a late packet from moving the latest time
    // back.
    s.latest_hit_ms = std::max(s.latest_hit_ms, now_ms);
    // The alias is resolved before the duplicate check, so the same use seen under both ids is
    // stored once.
    if (const EntityId* alias = s.self_aliases.get(entity)) entity = *alias;
    for (const auto& use : s.spiritstone_uses) {
        if (use.entity == entity && use.at_ms == now_ms) return;
    }
    SpiritstoneUse use;
    use.at_ms = now_ms;
    use.entity = entity;
    if (auto death = s.last_death_ms.find(entity); death != s.last_death_ms.end()) {
        // The last death is copied into the use, so a later death of the entity does not change
        // it.
        use.had_death = true;
        use.death_ms = death->second;
    }
    push_bounded(s.spiritstone_uses, use, kSpiritstoneLimit);
    // The second list is emptied by take_pending_spiritstone_uses, while the first keeps its uses.
    push_bounded(s.pending_spiritstone_uses, use, kSpiritstoneLimit);
    replay::SpiritstoneEvent event{now_ms, replay::entity_i32(entity), std::nullopt};
    if (use.had_death) event.death_at_ms = use.death_ms;
    push_replay_event(s.replay_recorder, event);
}

std::vector<SpiritstoneUse> take_pending_spiritstone_uses(StoreLock& store) {
    WriteLock lock(store.mutex);
    auto& pending = store.data.pending_spiritstone_uses;
    // Moving out and clearing happen under one write lock, so a use recorded meanwhile is neither
    // lost nor handed out twice.
    std::vector<SpiritstoneUse> out(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    pending.clear();
    return out;
}

}  // namespace store
