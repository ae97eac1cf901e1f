/*
 * Keeps the shared record behind the assist panels: cooldowns per actor, boss casts in progress,
 * the last skill target and the codes seen so far. A cooldown is stored as start and duration, and
 * a new report is compared with the time left that these predict: small differences are ignored,
 * larger ones move the entry. Skill-use, server and charge reports work on the same entries, with
 * different tolerances. Effects go to the store first and then to the seen lists, with the store's
 * lock held around short assist locks, so code holding the assist's lock must not take the
 * store's.
 */
#include "assist/combat_assist.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "common/saturating.h"
#include "common/writer_preferring_mutex.h"
#include "gamedata/assist_catalogues.h"
#include "logging/logger.h"
#include "store/buffs.h"
#include "store/data_storage.h"

namespace assist {
namespace {

constexpr const char* kCombatAssistLog = "movrix_dps_lib::combat::combat_assist";
// A skill-use report further than this from the prediction moves the
// running cooldown; a full-length one this much above it restarts it.
constexpr int64_t kSkillUseToleranceMs = 1000;
// Server and charge reports are finer.
constexpr int64_t kServerToleranceMs = 249;
// Tested with >= where the server tolerance is tested with >, so both kinds of report move a
// cooldown from a difference of 250 ms on.
constexpr int64_t kChargeToleranceMs = 250;
// A report of a nearly finished cooldown (at most this much left) for one
// that began less than kFreshStartMs ago and still runs more than
// kFreshRemainingMs is a stale report, not a correction.
constexpr int64_t kStaleReportMs = 1500;
constexpr int64_t kFreshStartMs = 2999;
constexpr int64_t kFreshRemainingMs = 3000;
// One below kPermanentDurationMs and tested with >, so permanent durations and longer ones stay
// out of the seen lists.
constexpr int64_t kEndlessAbove = 4'294'967'294;

// Saturates at both ends: a difference pinned to the minimum has no positive counterpart, so it
// becomes the maximum instead of overflowing on negation.
int64_t abs_difference(int64_t a, int64_t b) {
    const int64_t d = common::saturating_sub<int64_t>(a, b);
    return d == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : (d < 0 ? -d : d);
}

// Keeps the longer of the two durations and moves the start so that the
// cooldown ends at now + remaining.
void rebase(SkillCooldown& cd, int64_t remaining_ms, int64_t now_ms) {
    // With 10,000 ms stored and 4,000 ms reported at time 100,000, the duration stays 10,000 and
    // the start becomes 94,000, so the end is 104,000. A report of 12,000 ms raises the duration
    // to 12,000 and puts the start at now.
    const int64_t duration = std::max(cd.duration_ms, remaining_ms);
    cd.started_ms = std::min(now_ms, common::saturating_sub<int64_t>(common::saturating_add<int64_t>(now_ms, remaining_ms), duration));
    cd.duration_ms = duration;
}

// Server-report pairs, reused by the decoding thread so that a report
// allocates nothing once the buffer has grown.
std::vector<std::pair<uint32_t, uint32_t>>& pair_buffer() {
    // One buffer per thread, emptied on each call: a list obtained earlier on the same thread must
    // no longer be in use.
    thread_local std::vector<std::pair<uint32_t, uint32_t>> pairs;
    pairs.clear();
    return pairs;
}

// False while the local player is unknown. Both ids are compared as signed 32-bit values.
bool is_local(const store::DataStorage& s, uint32_t entity) {
    return s.local_player_id && static_cast<int32_t>(*s.local_player_id) == static_cast<int32_t>(entity);
}

// The local player itself, or an entity the store has merged into it.
bool bound_to_local_player(const store::DataStorage& s, uint32_t entity) {
    if (!s.local_player_id) return false;
    if (is_local(s, entity)) return true;
    const auto alias = s.self_aliases.find(entity);
    return alias != s.self_aliases.end() && is_local(s, alias->second);
}

// The member pointer selects which seen list grows. Takes the write lock itself, so the caller
// must not hold the assist's lock: the mutex is not recursive.
void append_seen(SharedCombatAssist& assist, std::vector<uint32_t> CombatAssistState::*list, uint32_t code) {
    std::unique_lock lock(assist.mutex);
    note_seen_code(assist.value.*list, code);
}

}  // namespace

int64_t SkillCooldown::end_ms() const { return common::saturating_add<int64_t>(started_ms, duration_ms); }

SharedCombatAssist& combat_assist_state() {
    static SharedCombatAssist state;
    return state;
}

// The seen lists, the last target, the boss-skill owners and the skill-to-abnormal pairs survive
// this.
void clear_assist_tracking_tables(SharedCombatAssist& assist) {
    std::unique_lock lock(assist.mutex);
    assist.value.cooldowns.clear();
    assist.value.boss_casts.clear();
}

void note_seen_code(std::vector<uint32_t>& list, uint32_t code) {
    // Eight entries compared per step without an early exit inside it, so
    // the compiler can do them at once.
    const uint32_t* at = list.data();
    const size_t n = list.size();
    size_t i = 0;
    // With 19 entries, two steps cover 0 to 15 and the loop below checks 16 to 18 one by one.
    for (; i + 8 <= n; i += 8) {
        bool hit = false;
        for (size_t k = 0; k < 8; ++k) hit |= at[i + k] == code;
        if (hit) return;
    }
    for (; i < n; ++i) {
        if (at[i] == code) return;
    }
    list.push_back(code);
}

void note_seen_skill(CombatAssistState& state, uint32_t actor, uint32_t skill) {
    note_seen_code(state.seen_skills[actor], skill);
}

// ---------------------------------------------------------------------------
// Cooldowns.

void start_skill_cooldown(SharedCombatAssist& assist, uint32_t actor, uint32_t skill, int64_t duration_ms,
                          bool has_charges, uint32_t charges, int64_t now_ms) {
    // Checked before anything is noted, so a use reporting 499 ms does not even put the skill on
    // the seen list.
    if (duration_ms < kMinSkillUseCooldownMs || duration_ms > kMaxCooldownMs) return;
    std::unique_lock lock(assist.mutex);
    CombatAssistState& state = assist.value;
    note_seen_skill(state, actor, skill);
    const gamedata::ChargeCapacity capacity = gamedata::skill_charge_capacity(skill);
    // A count above the catalogue's capacity makes the report an uncharged one rather than
    // rejecting it. The bound also keeps the narrowing to a byte lossless.
    const bool charged = capacity.found && has_charges && charges <= capacity.capacity;

    auto [it, created] = state.cooldowns[actor].try_emplace(skill);
    SkillCooldown& cd = it->second;
    if (created) {
        cd = SkillCooldown{skill, now_ms, duration_ms, now_ms, charged ? static_cast<uint8_t>(charges) : uint8_t{0},
                           charged ? capacity.capacity : uint8_t{0}};
    } else {
        // Kept signed: zero or less means the cooldown is over, and any accepted report then
        // restarts it. The clamped value serves the comparisons.
        const int64_t raw = common::saturating_sub<int64_t>(cd.end_ms(), now_ms);
        const int64_t predicted = std::max<int64_t>(raw, 0);
        // An uncharged report leaves the stored counts of an existing entry as they were.
        if (charged) {
            cd.charges = static_cast<uint8_t>(charges);
            cd.max_charges = capacity.capacity;
        }
        cd.updated_ms = now_ms;
        // Take a 10,000 ms cooldown with 6,000 ms left. A report of 10,000 is near full length and
        // well above the prediction, so it restarts. One of 8,000 is too short for a restart but
        // 2,000 off, so it rebases. One of 6,500 is within tolerance and changes no times.
        if (raw <= 0 || (duration_ms >= cd.duration_ms - kSkillUseToleranceMs &&
                         duration_ms > predicted + kSkillUseToleranceMs)) {
            cd.started_ms = now_ms;
            cd.duration_ms = duration_ms;
        } else if (abs_difference(duration_ms, predicted) > kSkillUseToleranceMs) {
            rebase(cd, duration_ms, now_ms);
            LOG_TRACE(kCombatAssistLog, "[SKILL_CD] actor={} skill={} rebased on start packet: {}ms vs predicted {}ms",
                      actor, skill, duration_ms, predicted);
        } else {
            LOG_TRACE(kCombatAssistLog, "[SKILL_CD] actor={} skill={} restart ignored: {}ms vs predicted {}ms", actor,
                      skill, duration_ms, predicted);
            return;
        }
    }
    if (charged) {
        LOG_TRACE(kCombatAssistLog, "[SKILL_CD] actor={} skill={} started {}ms charges={}", actor, skill, duration_ms,
                  charges);
    } else {
        LOG_TRACE(kCombatAssistLog, "[SKILL_CD] actor={} skill={} started {}ms", actor, skill, duration_ms);
    }
}

void apply_server_cooldowns(SharedCombatAssist& assist, const std::vector<uint32_t>& actors, uint32_t group,
                            int64_t remaining_ms, int64_t now_ms) {
    if (remaining_ms > kMaxCooldownMs || actors.empty()) return;
    // A negative remainder counts as zero, which means the cooldown has ended.
    remaining_ms = std::max<int64_t>(remaining_ms, 0);
    std::unique_lock lock(assist.mutex);
    CombatAssistState& state = assist.value;
    const gamedata::CooldownGroupTable& groups = gamedata::load_cooldown_groups();

    auto& pairs = pair_buffer();
    for (uint32_t actor : actors) {
        const auto table = state.cooldowns.find(actor);
        if (table == state.cooldowns.end()) continue;
        for (const auto& [skill, cd] : table->second) {
            if (gamedata::cooldown_group_in(groups, skill) == group) pairs.emplace_back(actor, skill);
        }
    }
    // Nothing tracked belongs to the group: an end report has nothing to end, while a running one
    // falls back to the group id as the key.
    if (pairs.empty()) {
        if (remaining_ms == 0) return;
        pairs.emplace_back(actors.front(), group);
    }

    std::optional<std::pair<uint32_t, uint32_t>> inserted;
    for (const auto& [actor, skill] : pairs) {
        auto& table = state.cooldowns[actor];
        const auto it = table.find(skill);
        // Only the fallback pair can lack an entry, since the others were found under this same
        // lock. That is why one optional is enough for `inserted`.
        if (it == table.end()) {
            if (remaining_ms > 0) {
                table.emplace(skill, SkillCooldown{skill, now_ms, remaining_ms, now_ms, 0, 0});
                inserted.emplace(actor, skill);
            }
            continue;
        }
        SkillCooldown& cd = it->second;
        const int64_t raw = common::saturating_sub<int64_t>(cd.end_ms(), now_ms);
        // Ends the cooldown by cutting its duration to the time elapsed: started at 1,000 with
        // 20,000 ms, it gets 8,000 ms at time 9,000. One already over keeps its length.
        if (remaining_ms == 0) {
            if (raw > 0) cd.duration_ms = std::max<int64_t>(common::saturating_sub<int64_t>(now_ms, cd.started_ms), 0);
            cd.updated_ms = now_ms;
            continue;
        }
        const int64_t predicted = std::max<int64_t>(raw, 0);
        // Example: a 10,000 ms cooldown begun 2,000 ms ago has 8,000 left, so a report of 1,200 is
        // skipped without touching `updated_ms`. A zero report was handled above and ends even a
        // fresh cooldown.
        if (remaining_ms <= kStaleReportMs && common::saturating_sub<int64_t>(now_ms, cd.started_ms) <= kFreshStartMs &&
            raw > kFreshRemainingMs) {
            continue;
        }
        if (abs_difference(remaining_ms, predicted) > kServerToleranceMs) {
            rebase(cd, remaining_ms, now_ms);
            LOG_TRACE(kCombatAssistLog, "[SKILL_CD] actor={} skill={} rebased: server {}ms, predicted {}ms", actor, skill,
                      remaining_ms, predicted);
        }
        cd.updated_ms = now_ms;
    }
    if (inserted) note_seen_skill(state, inserted->first, inserted->second);
}

void apply_charge_update(SharedCombatAssist& assist, uint32_t actor, uint32_t skill, uint32_t charges,
                         int64_t remaining_ms, int64_t now_ms) {
    if (remaining_ms > kMaxCooldownMs) return;
    const gamedata::ChargeCapacity capacity = gamedata::skill_charge_capacity(skill);
    // Unlike a skill use, a report with an impossible count is dropped whole, before the skill is
    // noted as seen.
    if (!capacity.found || charges > capacity.capacity) return;
    std::unique_lock lock(assist.mutex);
    CombatAssistState& state = assist.value;
    note_seen_skill(state, actor, skill);
    auto& table = state.cooldowns[actor];
    auto it = table.find(skill);
    const auto count = static_cast<uint8_t>(charges);
    // The recharge is over: the end moves to now and the counts are stored. Without an entry
    // nothing is created, though the skill is already on the seen list.
    if (remaining_ms <= 0) {
        if (it == table.end()) return;
        SkillCooldown& cd = it->second;
        cd.charges = count;
        cd.max_charges = capacity.capacity;
        cd.duration_ms = std::max<int64_t>(common::saturating_sub<int64_t>(now_ms, cd.started_ms), 0);
        cd.updated_ms = now_ms;
        return;
    }
    if (it == table.end()) {
        it = table.emplace(skill, SkillCooldown{skill, now_ms, std::max<int64_t>(remaining_ms, 1), now_ms, count,
                                                capacity.capacity})
                 .first;
    }
    SkillCooldown& cd = it->second;
    cd.charges = count;
    cd.max_charges = capacity.capacity;
    const int64_t predicted = std::max<int64_t>(common::saturating_sub<int64_t>(cd.end_ms(), now_ms), 0);
    // With 3,000 ms predicted, a report of 3,249 leaves the times alone and one of 3,250 moves
    // them. An entry just made above matches its own prediction and passes unchanged.
    if (abs_difference(remaining_ms, predicted) >= kChargeToleranceMs) {
        const int64_t duration = std::max(cd.duration_ms, remaining_ms);
        cd.started_ms = common::saturating_sub<int64_t>(common::saturating_add<int64_t>(now_ms, remaining_ms), duration);
        cd.duration_ms = duration;
    }
    cd.updated_ms = now_ms;
}

// ---------------------------------------------------------------------------
// Buffs and debuffs.

void apply_abnormal_to_assist(store::StoreLock& store, uint32_t entity, uint32_t slot, uint32_t skill,
                              uint32_t caster, int64_t time_ms, int64_t duration_ms) {
    // Every update is relevant: the store keeps no reduced-tracking switch.
    // The store's write lock for the whole call: the store's own call below
    // only counts, and the assist's locks are taken inside it.
    const common::WriteBatch store_batch(&store.mutex);
    // The largest value stands for "no end" in the store. The store is updated before the checks
    // below, so endless effects reach it even though they add nothing to the seen lists.
    const int64_t stored_duration =
        duration_ms >= kPermanentDurationMs ? std::numeric_limits<int64_t>::max() : duration_ms;
    store::apply_effect(store, entity, slot, skill, caster, time_ms, stored_duration);

    if (duration_ms > kEndlessAbove) return;
    // A sum at the maximum means the end has saturated, so the effect is treated as endless too.
    if (common::saturating_add<int64_t>(time_ms, duration_ms) == std::numeric_limits<int64_t>::max()) return;

    const store::DataStorage& s = store.data;
    SharedCombatAssist& assist = combat_assist_state();
    // Tested before the caster: whatever lands on the local player counts as a seen buff, whether
    // debuff or self-cast, and never changes the last target.
    if (bound_to_local_player(s, entity)) {
        append_seen(assist, &CombatAssistState::seen_buffs, skill);
        return;
    }
    // Read as signed, a caster below 1 is no usable caster. Such effects can still reach the
    // current-target check below.
    if (static_cast<int32_t>(caster) >= 1 && caster != entity && bound_to_local_player(s, caster)) {
        // A buff the local player puts on someone else is not the assist's.
        if (is_debuff_effect(skill, caster, entity)) {
            note_seen_debuff(assist, skill);
            set_last_target(assist, caster, entity, time_ms);
        }
        return;
    }
    if (static_cast<int32_t>(s.current_target_id) > 0 && entity == s.current_target_id) {
        if (is_debuff_effect(skill, caster, entity)) {
            note_seen_debuff(assist, skill);
        } else {
            append_seen(assist, &CombatAssistState::seen_target_buffs, skill);
        }
    }
}

void remember_skill_abnormal(SharedCombatAssist& assist, uint32_t skill, uint32_t abnormal_id) {
    {
        // The shared lock keeps the usual repeat cheap. It is released before the write lock is
        // taken, since it cannot be upgraded; a write slipping in between is simply overwritten.
        std::shared_lock lock(assist.mutex);
        const auto it = assist.value.skill_abnormals.find(skill);
        if (it != assist.value.skill_abnormals.end() && it->second == abnormal_id) return;
    }
    std::unique_lock lock(assist.mutex);
    assist.value.skill_abnormals[skill] = abnormal_id;
}

bool effect_catalogue_has_id(uint32_t abnormal_id) {
    return gamedata::effect_type_of_abnormal(abnormal_id).has_value();
}

bool is_debuff_effect(uint32_t skill, uint32_t caster, uint32_t target) {
    // A skill without a catalogue type matches none of the letters and falls through to the caster
    // rule, where caster 0 gives false.
    const auto type = gamedata::effect_type_of_skill(skill);
    if (type == "D") return true;
    if (type == "B" || type == "P") return false;
    return static_cast<int32_t>(caster) >= 1 && caster != target;
}

void note_seen_debuff(SharedCombatAssist& assist, uint32_t skill) {
    append_seen(assist, &CombatAssistState::seen_debuffs, skill);
}

void set_last_target(SharedCombatAssist& assist, uint32_t caster, uint32_t target, int64_t at_ms) {
    if (static_cast<int32_t>(target) < 1 || target == caster) return;
    std::unique_lock lock(assist.mutex);
    assist.value.last_skill_target = LastSkillTarget{true, caster, target, at_ms};
}

// ---------------------------------------------------------------------------
// Boss casts.

void record_boss_cast(SharedCombatAssist& assist, uint32_t caster, uint32_t skill, uint32_t target, int64_t cast_ms,
                      int64_t now_ms) {
    std::unique_lock lock(assist.mutex);
    auto& casts = assist.value.boss_casts;
    casts[caster] = BossCast{now_ms, cast_ms, skill, target};
    // A 3,000 ms cast started at 10,000 is kept up to 14,500 and dropped after that. This runs
    // only when a cast is recorded, so an expired one can linger until the next.
    std::erase_if(casts, [&](const auto& entry) {
        return now_ms - entry.second.started_ms > entry.second.cast_ms + kBossCastGraceMs;
    });
}

void finish_boss_cast(SharedCombatAssist& assist, uint32_t actor, uint32_t skill) {
    std::unique_lock lock(assist.mutex);
    auto it = assist.value.boss_casts.find(actor);
    // The skill must match so that a late end report for an earlier cast does not remove the newer
    // one that replaced it.
    if (it != assist.value.boss_casts.end() && it->second.skill == skill) assist.value.boss_casts.erase(it);
}

}  // namespace assist
