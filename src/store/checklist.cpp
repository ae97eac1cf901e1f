#include "store/checklist.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/file_read.h"
#include "common/json_reader.h"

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

namespace store {

namespace {

using common::json::defaulted;
using common::json::Field;
using common::json::optional;
using common::json::Reader;
using common::json::required;

constexpr std::string_view kChecklistTarget = "movrix_dps_lib::checklist";
constexpr const char* kChecklistFile = "character_checklist_v1.json";

// Parsed but not yet checked against the limits.
struct ChecklistDisk {
    uint32_t version = 0;
    std::map<std::string, ChecklistCharacter> characters;
    std::map<std::string, Readings> shared;
};

constexpr Field<Reading> kReadingFields[] = {
    required<&Reading::value>("value"),   optional<&Reading::cap>("cap"),
    required<&Reading::bonus>("bonus"),   required<&Reading::seen_at_ms>("seenAtMs"),
    optional<&Reading::reset_at_ms>("resetAtMs"),
};

void read_reading(Reader& r, Reading& out) {
    common::json::read_record(r, out, kReadingFields, "struct Reading", "struct Reading with 5 elements", 4);
}

// A repeated member replaces the earlier one.
template <typename T, typename Read>
void read_map(Reader& r, std::map<std::string, T>& out, Read&& read) {
    std::vector<Reader::Entry> entries;
    if (!r.read_entries(entries, "a map")) return;
    const size_t end = r.offset();
    std::map<std::string, T> map;
    for (const auto& entry : entries) {
        r.seek(entry.value_offset);
        T value{};
        read(r, value);
        if (r.failed()) return;
        map.insert_or_assign(entry.key, std::move(value));
    }
    r.seek(end);
    out = std::move(map);
}

void read_readings(Reader& r, Readings& out) { read_map(r, out, read_reading); }

// An ordered set: sorted, each text once.
void read_persistent_ids(Reader& r, ChecklistCharacter& c) {
    std::vector<std::string> ids;
    common::json::read_value(r, ids);
    if (r.failed()) return;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    c.persistent_ids = std::move(ids);
}

using C = ChecklistCharacter;
constexpr Field<C> kCharacterFields[] = {
    required<&C::key>("key"),
    required<&C::nickname>("nickname"),
    required<&C::server_id>("serverId"),
    required<&C::region>("region"),
    required<&C::job_id>("jobId"),
    optional<&C::level>("level"),
    optional<&C::combat_power>("combatPower"),
    optional<&C::class_name>("className"),
    required<&C::account>("account"),
    required<&C::seen_at_ms>("seenAtMs"),
    {"readings", true, false, [](Reader& r, C& c) { read_readings(r, c.readings); }, nullptr},
    {"persistentIds", false, false, &read_persistent_ids, [](C& c) { c.persistent_ids.clear(); }},
};

void read_character(Reader& r, ChecklistCharacter& out) {
    common::json::read_record(r, out, kCharacterFields, "struct Character", "struct Character with 12 elements", 11);
}

constexpr Field<ChecklistDisk> kDiskFields[] = {
    required<&ChecklistDisk::version>("version"),
    {"characters", true, false, [](Reader& r, ChecklistDisk& d) { read_map(r, d.characters, read_character); },
     nullptr},
    {"shared", true, false, [](Reader& r, ChecklistDisk& d) { read_map(r, d.shared, read_readings); }, nullptr},
};

bool within_limits(const ChecklistDisk& disk) {
    if (disk.version != 1 || disk.characters.size() > kChecklistEntryLimit ||
        disk.shared.size() > kChecklistEntryLimit) {
        return false;
    }
    for (const auto& [key, c] : disk.characters) {
        if (c.nickname.empty() || c.server_id == 0 || c.readings.size() > kChecklistReadingLimit) return false;
    }
    for (const auto& [key, readings] : disk.shared) {
        if (readings.size() > kChecklistReadingLimit) return false;
    }
    return true;
}

}  // namespace

void set_checklist_storage_error(ChecklistState& checklist, std::string text) {
    checklist.read_only = true;
    LOG_WARN(kChecklistTarget, "[CHECKLIST] {}; existing file preserved", text);
    checklist.storage_error = std::move(text);
}

void load_checklist_file(ChecklistState& checklist, const std::string& folder) {
    const std::filesystem::path path = std::filesystem::path(folder) / kChecklistFile;
    checklist.path = path.string();
    checklist.version = 1;
    auto bytes = common::read_file_bounded(path, kChecklistFileLimit);
    if (!bytes) {
        switch (bytes.error().kind) {
            case common::FileReadError::Kind::Missing: return;
            case common::FileReadError::Kind::TooLarge:
                set_checklist_storage_error(checklist, "Checklist file is too large");
                return;
            case common::FileReadError::Kind::Failed:
                set_checklist_storage_error(checklist, "Cannot read checklist: " + bytes.error().text);
                return;
        }
    }
    auto disk = common::json::parse_text<ChecklistDisk>(*bytes, [](Reader& r, ChecklistDisk& d) {
        common::json::read_record(r, d, kDiskFields, "struct Disk", "struct Disk with 3 elements");
    });
    if (!disk || !within_limits(*disk)) {
        set_checklist_storage_error(checklist, "Unsupported or malformed checklist file");
        return;
    }
    checklist.characters = std::move(disk->characters);
    checklist.shared = std::move(disk->shared);
}

}  // namespace store
