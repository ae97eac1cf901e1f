#include "assist/abnormal_rows.h"

#include <algorithm>

#include "store/buffs.h"

namespace assist {
namespace {

struct Selected {
    const store::ActiveEffectView* instance = nullptr;
    int64_t remaining_ms = 0;
};

bool open_ended(const store::ActiveEffectView& v) { return v.is_toggle || v.effect.end_ms == store::kToggleEndMs; }

// The stack count shown for a skill: the instance count for the one counted
// skill, else the count of the instance whose stacks changed last.
std::optional<uint32_t> stack_count_of(const std::vector<Selected>& selected, uint32_t skill, uint32_t entity) {
    if (skill == kInstanceCountedSkill && static_cast<int32_t>(entity) > 0) {
        std::vector<uint32_t> slots;
        for (const Selected& s : selected) {
            if (s.instance->effect.skill_code == skill) slots.push_back(s.instance->slot);
        }
        std::sort(slots.begin(), slots.end());
        return static_cast<uint32_t>(std::unique(slots.begin(), slots.end()) - slots.begin());
    }
    const store::ActiveEffectView* best = nullptr;
    for (const Selected& s : selected) {
        const auto& e = s.instance->effect;
        if (e.skill_code != skill || !e.stacks) continue;
        if (!best || e.sequence >= best->effect.sequence) best = s.instance;
    }
    return best ? best->effect.stacks : std::nullopt;
}

}  // namespace

bool is_debuff_abnormal(const store::ActiveEffectView& instance) {
    const auto caster = static_cast<int32_t>(instance.effect.caster_id);
    return caster > 0 && instance.effect.caster_id != instance.entity_id;
}

std::vector<PvpAbnormalRow> entity_abnormal_rows(const std::vector<store::ActiveEffectView>& abnormals,
                                                 uint32_t entity, int64_t now_ms, AbnormalKind kind) {
    const bool debuffs = kind == AbnormalKind::Debuff;
    std::vector<Selected> selected;
    for (const auto& v : abnormals) {
        if (v.entity_id != entity || open_ended(v) || v.effect.end_ms <= now_ms) continue;
        if (is_debuff_abnormal(v) != debuffs) continue;
        selected.push_back(Selected{&v, v.effect.end_ms - now_ms});
    }
    // One row per skill: the instance with the longest time left.
    std::vector<Selected> kept = selected;
    std::stable_sort(kept.begin(), kept.end(), [](const Selected& a, const Selected& b) {
        if (a.instance->effect.skill_code != b.instance->effect.skill_code) {
            return a.instance->effect.skill_code < b.instance->effect.skill_code;
        }
        return a.remaining_ms > b.remaining_ms;
    });
    kept.erase(std::unique(kept.begin(), kept.end(),
                           [](const Selected& a, const Selected& b) {
                               return a.instance->effect.skill_code == b.instance->effect.skill_code;
                           }),
               kept.end());
    std::stable_sort(kept.begin(), kept.end(), [](const Selected& a, const Selected& b) {
        if (a.remaining_ms != b.remaining_ms) return a.remaining_ms < b.remaining_ms;
        return a.instance->effect.skill_code < b.instance->effect.skill_code;
    });

    std::vector<PvpAbnormalRow> rows;
    rows.reserve(kept.size());
    for (const Selected& s : kept) {
        const auto& e = s.instance->effect;
        PvpAbnormalRow row;
        row.skill_code = e.skill_code;
        row.started_ms = e.start_ms;
        row.duration_ms = std::max<int64_t>(e.end_ms - e.start_ms, 0);
        row.remaining_ms = s.remaining_ms;
        row.stack_count = stack_count_of(selected, e.skill_code, entity);
        // The abnormal id comes from the instance whose stacks changed last,
        // open-ended ones included.
        const store::ActiveEffectView* latest = nullptr;
        for (const auto& v : abnormals) {
            if (v.entity_id != entity || v.effect.skill_code != e.skill_code || v.effect.end_ms <= now_ms) continue;
            if (!latest || v.effect.sequence >= latest->effect.sequence) latest = &v;
        }
        if (latest) row.abnormal_id = latest->effect.abnormal_id;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace assist
