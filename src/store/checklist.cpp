#include "store/checklist.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/file_read.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

#include "logging/logger.h"
#include "store/data_storage.h"
#include "store/internal.h"

namespace store {

// Written out: clang 14 cannot default these through the recursive variant.
bool PacketBatch::operator==(const PacketBatch& other) const {
    return opcode == other.opcode && updates == other.updates;
}
bool UpdateList::operator==(const UpdateList& other) const { return updates == other.updates; }

namespace {

void write_readings(common::json::Writer& w, const Readings& readings) {
    w.begin_object();
    for (const auto& [key, r] : readings) {
        w.key(key);
        w.begin_object();
        w.field("value", r.value);
        w.field("cap", r.cap);
        w.field("bonus", r.bonus);
        w.field("seenAtMs", r.seen_at_ms);
        if (r.reset_at_ms) w.field("resetAtMs", *r.reset_at_ms);
        w.end_object();
    }
    w.end_object();
}

constexpr uint64_t kLargestReading = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

void record_own_readings(ChecklistState& checklist, ChecklistCharacter& character, const ChecklistUpdate& update,
                         int64_t time_ms) {
    auto store_reading = [&](const std::string& key, uint64_t value, std::optional<int64_t> cap, uint64_t bonus,
                             std::optional<int64_t> reset_at_ms) {
        if (value > kLargestReading || bonus > kLargestReading) return;
        character.readings[key] =
            Reading{static_cast<int64_t>(value), cap, static_cast<int64_t>(bonus), time_ms, reset_at_ms};
        checklist.dirty = true;
    };
    if (const auto* r = std::get_if<SetReading>(&update)) {
        if (!r->shared) store_reading(r->key, r->value, r->cap, r->bonus, std::nullopt);
    } else if (const auto* r = std::get_if<SetReadingWithReset>(&update)) {
        if (!r->shared) store_reading(r->key, r->value, r->cap, 0, r->reset_at_ms);
    } else if (const auto* batch = std::get_if<PacketBatch>(&update)) {
        for (const auto& item : batch->updates) record_own_readings(checklist, character, item, time_ms);
    } else if (const auto* list = std::get_if<UpdateList>(&update)) {
        for (const auto& item : list->updates) record_own_readings(checklist, character, item, time_ms);
    }
}

}  // namespace

std::string serialize_reading(const Readings& readings) {
    std::string out;
    common::json::Writer w(out);
    write_readings(w, readings);
    return out;
}

void submit_checklist_update(ChecklistState& checklist, ChecklistUpdate update, int64_t now_ms) {
    if (now_ms <= 0 || now_ms < checklist.newest_activity_ms) return;
    checklist.newest_activity_ms = now_ms;
    if (!checklist.active_key) {
        if (checklist.queued_updates.size() < kQueuedChecklistUpdateLimit) {
            checklist.queued_updates.push_back(QueuedChecklistUpdate{std::move(update), now_ms});
        }
        return;
    }
    apply_checklist_update(checklist, update, now_ms);
}

void apply_checklist_update(ChecklistState& checklist, const ChecklistUpdate& update, int64_t time_ms) {
    if (!checklist.active_key) return;
    auto it = checklist.characters.find(*checklist.active_key);
    if (it == checklist.characters.end()) return;
    record_own_readings(checklist, it->second, update, time_ms);
}

void apply_shop_purchases(ChecklistState& checklist, const std::string& scope_key, const ShopPurchases& purchases,
                          int64_t time_ms) {
    Readings& scope = checklist.shared[scope_key];
    for (const auto& [id, count] : purchases.purchases) {
        const std::string key = "shop_" + std::to_string(id);
        if (!checklist.applied_shop_keys.contains(scope_key + ":" + key)) continue;
        auto reading = scope.find(key);
        if (reading == scope.end()) continue;
        // Only a limit reading of this login and at most a day old takes an increment.
        const int64_t age = internal::saturating_sub(time_ms, reading->second.seen_at_ms);
        if (age < 0 || age > kShopPurchaseWindowMs) continue;
        reading->second.value = internal::saturating_add(reading->second.value, static_cast<int64_t>(count));
        reading->second.seen_at_ms = time_ms;
        checklist.dirty = true;
    }
}

void note_full_resource_status(ChecklistState& checklist, int64_t now_ms) {
    if (now_ms <= 0 || now_ms < checklist.newest_activity_ms) return;
    checklist.newest_activity_ms = now_ms;
    checklist.applied_shop_keys.clear();
    checklist.last_packet_bytes.reset();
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
    auto at = std::lower_bound(active.persistent_ids.begin(), active.persistent_ids.end(), text);
    if (at != active.persistent_ids.end() && *at == text) return;
    active.persistent_ids.insert(at, text);  // an ordered set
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

// The load's acceptance rules; the save keeps to them too, so that the
// program never writes a file its next start refuses.
bool within_limits(uint32_t version, const std::map<std::string, ChecklistCharacter>& characters,
                   const std::map<std::string, Readings>& shared) {
    if (version != 1 || characters.size() > kChecklistEntryLimit || shared.size() > kChecklistEntryLimit) return false;
    for (const auto& [key, c] : characters) {
        if (c.nickname.empty() || c.server_id == 0 || c.readings.size() > kChecklistReadingLimit) return false;
    }
    for (const auto& [key, readings] : shared) {
        if (readings.size() > kChecklistReadingLimit) return false;
    }
    return true;
}

void write_character(common::json::Writer& w, const ChecklistCharacter& c) {
    w.begin_object();
    w.field("key", c.key);
    w.field("nickname", c.nickname);
    w.field("serverId", c.server_id);
    w.field("region", c.region);
    w.field("jobId", c.job_id);
    w.field("level", c.level);
    w.field("combatPower", c.combat_power);
    w.field("className", c.class_name);
    w.field("account", c.account);
    w.field("seenAtMs", c.seen_at_ms);
    w.key("readings");
    write_readings(w, c.readings);
    if (!c.persistent_ids.empty()) {
        std::vector<std::string_view> ids(c.persistent_ids.begin(), c.persistent_ids.end());
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        w.key("persistentIds");
        w.begin_array();
        for (std::string_view id : ids) w.value(id);
        w.end_array();
    }
    w.end_object();
}

std::string checklist_document(const ChecklistState& checklist, common::json::Writer::Style style) {
    std::string out;
    common::json::Writer w(out, style);
    w.begin_object();
    w.field("version", checklist.version);
    w.key("characters");
    w.begin_object();
    for (const auto& [key, character] : checklist.characters) {
        w.key(key);
        write_character(w, character);
    }
    w.end_object();
    w.key("shared");
    w.begin_object();
    for (const auto& [scope, readings] : checklist.shared) {
        w.key(scope);
        write_readings(w, readings);
    }
    w.end_object();
    w.end_object();
    return out;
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
    if (!disk || !within_limits(disk->version, disk->characters, disk->shared)) {
        set_checklist_storage_error(checklist, "Unsupported or malformed checklist file");
        return;
    }
    checklist.characters = std::move(disk->characters);
    checklist.shared = std::move(disk->shared);
}

void save_checklist(ChecklistState& checklist, int64_t now_ms, bool force) {
    if (!checklist.dirty || checklist.read_only || !checklist.path) return;
    if (!force && internal::saturating_sub(now_ms, checklist.last_save_ms) < kChecklistSaveIntervalMs) return;
    checklist.last_save_ms = now_ms;
    std::string text;
    if (within_limits(checklist.version, checklist.characters, checklist.shared)) {
        text = checklist_document(checklist, common::json::Writer::Style::Compact);
    }
    if (text.empty() || text.size() > kChecklistFileLimit) {
        checklist.storage_error = std::string(kChecklistLimitError);
        if (!checklist.limit_warned) {
            LOG_WARN(kChecklistTarget, "[CHECKLIST] {}; existing file preserved", kChecklistLimitError);
            checklist.limit_warned = true;
        }
        return;
    }
    if (auto written = common::replace_file_atomically(*checklist.path, text); !written) {
        LOG_WARN(kChecklistTarget, "[CHECKLIST] save failed: {}", written.error());
        checklist.storage_error = std::move(written.error());
        return;
    }
    checklist.dirty = false;
    checklist.storage_error.reset();
    checklist.limit_warned = false;
}

std::string serialize_checklist_file(const ChecklistState& checklist) {
    return checklist_document(checklist, common::json::Writer::Style::Pretty);
}

Status backup_checklist_file(const ChecklistState& checklist) {
    if (!checklist.path) return {};
    const std::filesystem::path backup = std::filesystem::path(*checklist.path).replace_extension(".before-rename.json");
    if (auto written = common::replace_file_atomically(backup, serialize_checklist_file(checklist)); !written) {
        return fail("Cannot back up checklist before rename: " + written.error());
    }
    return {};
}

std::vector<std::string> characters_holding_persistent_id(const ChecklistState& checklist, std::string_view except_key,
                                                          uint16_t server_id, std::string_view region,
                                                          std::string_view id) {
    std::vector<std::string> keys;  // the map's order is ascending
    for (const auto& [key, c] : checklist.characters) {
        if (key == except_key || c.server_id != server_id || c.region != region || c.seen_at_ms <= 0) continue;
        if (std::find(c.persistent_ids.begin(), c.persistent_ids.end(), id) != c.persistent_ids.end()) keys.push_back(key);
    }
    return keys;
}

}  // namespace store
