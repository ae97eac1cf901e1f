#pragma once
// The buff and debuff rows of one entity as the panels show them: one row per
// skill with its longest remaining time, soonest to end first.

#include <cstdint>
#include <optional>
#include <vector>

namespace store {
struct ActiveEffectView;
}

namespace assist {

struct PvpAbnormalRow {
    uint32_t skill_code = 0;
    int64_t started_ms = 0;
    int64_t duration_ms = 0;
    std::optional<uint32_t> abnormal_id;
    int64_t remaining_ms = 0;
    std::optional<uint32_t> stack_count;
};

enum class AbnormalKind { Buff, Debuff };

inline constexpr uint32_t kInstanceCountedSkill = 13'000'001;

// Whether the effect counts as a debuff. The combat-effects catalogue is not
// built, so the caster decides: another entity's effect is a debuff.
bool is_debuff_abnormal(const store::ActiveEffectView& instance);

// The rows of `entity`'s effects among `abnormals` (as the store hands them
// out) that have an end after `now_ms` and are of `kind`. Never fails.
std::vector<PvpAbnormalRow> entity_abnormal_rows(const std::vector<store::ActiveEffectView>& abnormals,
                                                 uint32_t entity, int64_t now_ms, AbnormalKind kind);

}  // namespace assist
