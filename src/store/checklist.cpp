#include "store/checklist.h"

#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "store/data_storage.h"
#include "store/internal.h"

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

void bind_checklist_character(ChecklistState& checklist, uint16_t server_id, std::string_view name,
                              std::string_view source, uint64_t id, int64_t) {
    if (id == 0 || checklist.read_only || (source != "room" && source != "force")) return;
    if (!checklist.active_key) return;
    auto it = checklist.characters.find(*checklist.active_key);
    if (it == checklist.characters.end()) return;
    ChecklistCharacter& active = it->second;
    if (active.seen_at_ms < 1 || active.server_id != server_id || active.nickname != name) return;
    std::string text = fmt::format("{}:{}", source, id);
    if (std::find(active.persistent_ids.begin(), active.persistent_ids.end(), text) != active.persistent_ids.end()) return;
    active.persistent_ids.push_back(text);
    checklist.dirty = true;
    LOG_DEBUG("movrix_dps_lib::checklist", "[CHECKLIST_ID] key={} source={} id={}", internal::log_text(*checklist.active_key), source, id);
}

}  // namespace store
