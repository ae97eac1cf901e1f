/*
 * Filters the store's effect instances down to one holder and one kind, then merges them into a
 * single item per skill. The stack count and the abnormal id are looked up separately from that
 * merge, so they can come from another instance than the one whose time is shown. The member rows
 * are built on top of the item list and take its order.
 */
#include "assist/abnormal_rows.h"

#include <algorithm>

#include "common/json_reader.h"
#include "gamedata/assist_catalogues.h"
#include "store/buffs.h"

namespace assist {
namespace {

// Points into the caller's instance vector, so it is valid only while that vector stays unchanged.
struct Selected {
    const store::ActiveEffectView* instance = nullptr;
    int64_t remaining_ms = 0;
};

bool open_ended(const store::ActiveEffectView& v) { return v.is_toggle || v.effect.end_ms == store::kToggleEndMs; }

// The stack count shown for a skill: the instance count for the one counted
// skill, else the count of the instance whose stacks changed last.
std::optional<uint32_t> stack_count_of(const std::vector<Selected>& selected, uint32_t skill, int32_t entity) {
    // Counts distinct slots, since several entries may share one: slots 3, 3 and 5 give 2. The
    // sort is needed because unique only drops neighbours.
    if (skill == kInstanceCountedSkill && entity > 0) {
        std::vector<uint32_t> keys;
        for (const Selected& s : selected) {
            if (s.instance->effect.skill_code == skill) keys.push_back(s.instance->slot);
        }
        std::sort(keys.begin(), keys.end());
        return static_cast<uint32_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
    }
    const store::ActiveEffectView* best = nullptr;
    for (const Selected& s : selected) {
        const auto& e = s.instance->effect;
        if (e.skill_code != skill || !e.stacks) continue;
        // With equal sequences the later entry wins. Instances without a stack count were skipped
        // above, so they cannot hide an older one that has it.
        if (!best || e.sequence >= best->effect.sequence) best = s.instance;
    }
    return best ? best->effect.stacks : std::nullopt;
}

// A missing letter compares unequal to all three, so it ends as undecided, just like an unknown
// letter.
std::optional<bool> debuff_by_letter(std::optional<std::string_view> letter) {
    if (letter == "D") return true;
    if (letter == "B" || letter == "P") return false;
    return std::nullopt;
}

}  // namespace

bool is_debuff_abnormal(const store::ActiveEffectView& instance) {
    std::optional<std::string_view> letter;
    if (instance.effect.abnormal_id) letter = gamedata::effect_type_of_abnormal(*instance.effect.abnormal_id);
    // The skill is asked only when the abnormal id gave no letter at all. A letter other than D, B
    // or P goes straight to the caster test.
    if (!letter) letter = gamedata::effect_type_of_skill(instance.effect.skill_code);
    if (const auto decided = debuff_by_letter(letter)) return *decided;
    const auto caster = static_cast<int32_t>(instance.effect.caster_id);
    // Caster 0, or an id that turns negative as int32, counts as unknown and makes the effect a
    // buff; so does a holder who cast it on itself.
    return caster > 0 && instance.effect.caster_id != instance.entity_id;
}

std::vector<AssistItem> collect_target_abnormals(const std::vector<store::ActiveEffectView>& instances,
                                                 int32_t entity, int64_t now_ms, AbnormalKind kind) {
    const bool debuffs = kind == AbnormalKind::Debuff;
    const auto holder = static_cast<uint32_t>(entity);
    std::vector<Selected> selected;
    for (const auto& v : instances) {
        // Drops toggles and effects ending exactly at now_ms, so each remaining time stored below
        // is above zero.
        if (v.entity_id != holder || open_ended(v) || v.effect.end_ms <= now_ms) continue;
        if (is_debuff_abnormal(v) != debuffs) continue;
        selected.push_back(Selected{&v, v.effect.end_ms - now_ms});
    }
    std::vector<AssistItem> items;
    items.reserve(selected.size());
    for (const Selected& s : selected) {
        const auto& e = s.instance->effect;
        AssistItem item;
        item.skill_code = e.skill_code;
        item.kind = debuffs ? AssistItemKind::Target : AssistItemKind::TargetBuff;
        item.started_ms = e.start_ms;
        item.duration_ms = std::max<int64_t>(e.end_ms - e.start_ms, 0);
        item.remaining_ms = s.remaining_ms;
        item.caster_id = static_cast<int32_t>(e.caster_id);
        items.push_back(item);
    }
    // Leaves the items sorted by skill code, which is why the time order is set afterwards.
    keep_longest_per_skill(items);
    // Searches all selected instances, not only the longest one: if a skill has 9,000 ms left
    // without stacks and 4,000 ms left with 3, its item shows 9,000 ms and 3.
    for (AssistItem& item : items) item.stack_count = stack_count_of(selected, item.skill_code, entity);
    if (items.size() >= 2) order_items_by_time(items);
    return items;
}

namespace {

using R = PvpAbnormalRow;
constexpr common::json::Field<R> kPvpAbnormalFields[] = {
    common::json::written<&R::skill_code>("skillCode"),   common::json::written<&R::started_ms>("startedMs"),
    common::json::written<&R::duration_ms>("durationMs"), common::json::written<&R::abnormal_id>("abnormalId"),
    common::json::written<&R::remaining_ms>("remainingMs"), common::json::written<&R::stack_count>("stackCount"),
};

}  // namespace

void write_value(common::json::Writer& w, const PvpAbnormalRow& row) {
    common::json::write_object(w, row, kPvpAbnormalFields);
}

std::vector<PvpAbnormalRow> collect_member_abnormals(const std::vector<store::ActiveEffectView>& instances,
                                                     uint32_t member, int64_t now_ms, AbnormalKind kind) {
    const std::vector<AssistItem> items =
        collect_target_abnormals(instances, static_cast<int32_t>(member), now_ms, kind);
    std::vector<PvpAbnormalRow> rows;
    rows.reserve(items.size());
    for (const AssistItem& item : items) {
        PvpAbnormalRow row;
        row.skill_code = item.skill_code;
        row.started_ms = item.started_ms;
        row.duration_ms = item.duration_ms;
        row.remaining_ms = item.remaining_ms;
        row.stack_count = item.stack_count;
        // A second pass over the raw instances, this time without the kind and open-ended tests.
        // Ties in sequence go to the later instance, and the id stays empty if that instance has
        // none.
        const store::ActiveEffectView* latest = nullptr;
        for (const auto& v : instances) {
            if (v.entity_id != member || v.effect.skill_code != item.skill_code || v.effect.end_ms <= now_ms) continue;
            if (!latest || v.effect.sequence >= latest->effect.sequence) latest = &v;
        }
        if (latest) row.abnormal_id = latest->effect.abnormal_id;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace assist
