#include "store/checklist.h"

#include <nlohmann/json.hpp>

#include "store/data_storage.h"

namespace store {

std::string serialize_reading(const Readings& readings) {
    std::string out = "{";
    for (const auto& [key, r] : readings) {
        if (out.size() > 1) out += ',';
        out += nlohmann::json(key).dump();
        out += ":{\"value\":" + std::to_string(r.value);
        out += ",\"cap\":" + (r.cap ? std::to_string(*r.cap) : std::string("null"));
        out += ",\"bonus\":" + std::to_string(r.bonus);
        out += ",\"seenAtMs\":" + std::to_string(r.seen_at_ms);
        if (r.reset_at_ms) out += ",\"resetAtMs\":" + std::to_string(*r.reset_at_ms);
        out += '}';
    }
    out += '}';
    return out;
}

void apply_checklist_update(ChecklistState& checklist, ChecklistUpdate update, int64_t now_ms) {
    if (now_ms <= 0 || now_ms < checklist.newest_activity_ms) return;
    checklist.newest_activity_ms = now_ms;
    if (!checklist.active_key) {
        if (checklist.queued_updates.size() < kQueuedChecklistUpdateLimit) {
            checklist.queued_updates.push_back(QueuedChecklistUpdate{std::move(update), now_ms});
        }
        return;
    }
    auto it = checklist.characters.find(*checklist.active_key);
    if (it == checklist.characters.end()) return;
    for (auto& r : update.readings) {
        it->second.readings[r.key] = Reading{r.value, r.cap, r.bonus, now_ms, std::nullopt};
    }
    checklist.dirty = true;
}

void note_full_resource_status(ChecklistState& checklist, int64_t now_ms) {
    if (now_ms <= 0 || now_ms < checklist.newest_activity_ms) return;
    checklist.newest_activity_ms = now_ms;
}

}  // namespace store
