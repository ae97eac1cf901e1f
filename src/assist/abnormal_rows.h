#pragma once
// The buffs and debuffs of one entity as the panels show them: one entry per
// skill with its longest remaining time, soonest to end first; as assist
// items, or as the PvP team view's member rows (the same selection).

#include <cstdint>
#include <optional>
#include <vector>

#include "assist/assist_items.h"

namespace store {
struct ActiveEffectView;
}

namespace common::json {
class Writer;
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

// Its JSON form, keys in the order above (the PvP team panel's sorted copy
// is the writer's sorted style); an absent id or count is null.
void write_value(common::json::Writer& w, const PvpAbnormalRow& row);

enum class AbnormalKind { Buff, Debuff };

inline constexpr uint32_t kInstanceCountedSkill = 13'000'001;

// Whether the effect counts as a debuff: the combat-effects catalogue's type
// of its abnormal id, else of its skill; without either, an effect another
// entity put on is a debuff.
bool is_debuff_abnormal(const store::ActiveEffectView& instance);

// `entity`'s effects among `instances` (as the store hands them out) that
// have an end after `now_ms` and are of `kind`, as "target" (debuffs) or
// "targetBuff" (buffs) items. Never fails.
std::vector<AssistItem> collect_target_abnormals(const std::vector<store::ActiveEffectView>& instances,
                                                 int32_t entity, int64_t now_ms, AbnormalKind kind);

// The same items as PvP member rows, each with the abnormal id of the
// skill's instance whose stacks changed last (open-ended ones included).
std::vector<PvpAbnormalRow> collect_member_abnormals(const std::vector<store::ActiveEffectView>& instances,
                                                     uint32_t member, int64_t now_ms, AbnormalKind kind);

}  // namespace assist
