#include "assist/combat_assist.h"

#include <algorithm>
#include <mutex>

#include "store/buffs.h"

namespace assist {
namespace {

constexpr int64_t kMaxCooldownMs = 1'800'000;
constexpr int64_t kMinSkillUseCooldownMs = 500;
constexpr int64_t kRebaseToleranceMs = 249;

// Starts the cooldown, or moves a running one so that it ends at now +
// remaining when the two disagree by more than the tolerance.
void rebase_cooldown(std::map<uint32_t, SkillCooldown>& table, uint32_t skill, int64_t remaining_ms, int64_t now_ms) {
    auto it = table.find(skill);
    if (it == table.end()) {
        table[skill] = SkillCooldown{now_ms, std::max<int64_t>(remaining_ms, 1)};
        return;
    }
    SkillCooldown& cd = it->second;
    const int64_t predicted = cd.started_ms + cd.duration_ms - now_ms;
    if (std::abs(predicted - remaining_ms) <= kRebaseToleranceMs) return;
    const int64_t duration = std::max(cd.duration_ms, remaining_ms);
    cd.started_ms = now_ms + remaining_ms - duration;
    cd.duration_ms = duration;
}

void end_cooldown(std::map<uint32_t, SkillCooldown>& table, uint32_t skill, int64_t now_ms) {
    auto it = table.find(skill);
    if (it != table.end()) it->second.duration_ms = std::max<int64_t>(0, now_ms - it->second.started_ms);
}

}  // namespace

SharedCombatAssist& combat_assist_state() {
    static SharedCombatAssist state;
    return state;
}

void clear_assist_tracking_tables(SharedCombatAssist& assist) {
    std::unique_lock lock(assist.mutex);
    assist.value.cooldowns.clear();
    assist.value.boss_casts.clear();
}

void apply_abnormal_to_assist(store::StoreLock& store, uint32_t entity, uint32_t slot, uint32_t skill,
                              uint32_t caster, int64_t time_ms, int64_t duration_ms) {
    const int64_t duration = duration_ms >= kPermanentDurationMs ? INT64_MAX : duration_ms;
    store::apply_effect(store, entity, slot, skill, caster, time_ms, duration);
}

void remember_skill_abnormal(SharedCombatAssist& assist, uint32_t skill, uint32_t abnormal_id) {
    std::unique_lock lock(assist.mutex);
    assist.value.skill_abnormals[skill] = abnormal_id;
}

bool effect_catalogue_has_id(uint32_t) { return false; }

void apply_server_cooldowns(SharedCombatAssist& assist, const std::vector<uint32_t>& actors, uint32_t skill,
                            int64_t remaining_ms, int64_t now_ms) {
    if (remaining_ms > kMaxCooldownMs) return;
    std::unique_lock lock(assist.mutex);
    for (uint32_t actor : actors) {
        auto& table = assist.value.cooldowns[actor];
        if (remaining_ms <= 0) {
            end_cooldown(table, skill, now_ms);
        } else {
            rebase_cooldown(table, skill, remaining_ms, now_ms);
        }
    }
}

void apply_charge_update(SharedCombatAssist&, uint32_t, uint32_t, uint32_t, int64_t, int64_t) {
    // Only skills of the charges catalogue count, and the program has no such
    // catalogue yet.
}

void start_skill_cooldown(SharedCombatAssist& assist, uint32_t actor, uint32_t skill, int64_t duration_ms, bool,
                          uint32_t, int64_t now_ms) {
    if (duration_ms < kMinSkillUseCooldownMs || duration_ms > kMaxCooldownMs) return;
    std::unique_lock lock(assist.mutex);
    assist.value.cooldowns[actor][skill] = SkillCooldown{now_ms, duration_ms};
}

void note_seen_skill(CombatAssistState& state, uint32_t actor, uint32_t skill) {
    auto& seen = state.seen_skills[actor];
    if (std::find(seen.begin(), seen.end(), skill) == seen.end()) seen.push_back(skill);
}

void record_boss_cast(SharedCombatAssist& assist, uint32_t caster, uint32_t skill, uint32_t target, int64_t cast_ms,
                      int64_t now_ms) {
    std::unique_lock lock(assist.mutex);
    auto& casts = assist.value.boss_casts;
    casts[caster] = BossCast{now_ms, cast_ms, skill, target};
    std::erase_if(casts, [&](const auto& entry) {
        return now_ms - entry.second.started_ms > entry.second.cast_ms + kBossCastGraceMs;
    });
}

void finish_boss_cast(SharedCombatAssist& assist, uint32_t actor, uint32_t skill) {
    std::unique_lock lock(assist.mutex);
    auto it = assist.value.boss_casts.find(actor);
    if (it != assist.value.boss_casts.end() && it->second.skill == skill) assist.value.boss_casts.erase(it);
}

}  // namespace assist
