/*
 * Keeps the readings of the characters played, applies incoming updates to the active one, and
 * stores everything as JSON. submit_checklist_update queues an update while no character is
 * active; otherwise it journals the state before it and applies it. Activation replays the queue,
 * and release uses the journal to take a login burst back from the former character and queue it
 * for the next. Changes set a dirty flag that save_checklist acts on, unless a refused load made
 * the list read-only. No function here takes a lock, so callers must guard the state themselves.
 */
#include "store/checklist.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/file_read.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/unicode_text.h"
#include "gamedata/region.h"

#include "logging/logger.h"
#include "store/data_storage.h"
#include "store/internal.h"

namespace store {

// Written out: clang 14 cannot default these through the recursive variant.
bool PacketBatch::operator==(const PacketBatch& other) const {
    return opcode == other.opcode && updates == other.updates;
}
bool UpdateList::operator==(const UpdateList& other) const { return updates == other.updates; }

}  // namespace store

namespace store {

namespace {

using common::json::defaulted;
using common::json::Field;
using common::json::omitted;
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

// The same table drives read_reading and write_value, so a member changed here changes the file
// read and the file written together.
constexpr Field<Reading> kReadingFields[] = {
    required<&Reading::value>("value"),   optional<&Reading::cap>("cap"),
    required<&Reading::bonus>("bonus"),   required<&Reading::seen_at_ms>("seenAtMs"),
    omitted<&Reading::reset_at_ms>("resetAtMs"),
};

void read_reading(Reader& r, Reading& out) {
    common::json::read_record(r, out, kReadingFields, "struct Reading", "struct Reading with 5 elements", 4);
}

// A repeated member replaces the earlier one.
template <typename T, typename Read>
void read_map(Reader& r, std::map<std::string, T>& out, Read&& read) {
    std::vector<Reader::Entry> entries;
    if (!r.read_entries(entries, "a map")) return;
    // The loop below seeks back to each value, so the position after the map is kept here and
    // restored at the end; otherwise the caller would go on reading in the wrong place.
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
    // Assigned only after every entry was read, so a failure part-way leaves `out` as it was.
    out = std::move(map);
}

void read_readings(Reader& r, Readings& out) { read_map(r, out, read_reading); }

// An ordered set: sorted, each text once.
void read_persistent_ids(Reader& r, ChecklistCharacter& c) {
    std::vector<std::string> ids;
    common::json::read_value(r, ids);
    if (r.failed()) return;
    // std::unique drops only neighbouring repeats, so the sort has to come first: room:7, force:2,
    // room:7 becomes force:2, room:7. Binding and renaming search this list with lower_bound and
    // rely on its order.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    c.persistent_ids = std::move(ids);
}

// Sorted, each text once; left out while empty.
void write_persistent_ids(common::json::Writer& w, std::string_view key, const ChecklistCharacter& c) {
    if (c.persistent_ids.empty()) return;
    // Sorts views rather than the record's own strings, so writing leaves the character unchanged.
    std::vector<std::string_view> ids(c.persistent_ids.begin(), c.persistent_ids.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    w.key(key);
    w.begin_array();
    for (std::string_view id : ids) w.value(id);
    w.end_array();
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
    {"readings", true, false, [](Reader& r, C& c) { read_readings(r, c.readings); }, nullptr,
     &common::json::write_member<&C::readings>},
    {"persistentIds", false, false, &read_persistent_ids, [](C& c) { c.persistent_ids.clear(); },
     &write_persistent_ids},
};

void read_character(Reader& r, ChecklistCharacter& out) {
    common::json::read_record(r, out, kCharacterFields, "struct Character", "struct Character with 12 elements", 11);
}

// Used for reading only. checklist_document writes the same three names by hand, so a change to
// either has to be made in both.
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
    // A count equal to its limit still passes. One character without a nickname or with server 0
    // refuses the whole document, on loading as well as on saving.
    if (version != 1 || characters.size() > kChecklistEntryLimit || shared.size() > kChecklistEntryLimit) return false;
    for (const auto& [key, c] : characters) {
        if (c.nickname.empty() || c.server_id == 0 || c.readings.size() > kChecklistReadingLimit) return false;
    }
    for (const auto& [key, readings] : shared) {
        if (readings.size() > kChecklistReadingLimit) return false;
    }
    return true;
}

}  // namespace

void write_value(common::json::Writer& w, const Reading& reading) {
    common::json::write_object(w, reading, kReadingFields);
}

void write_value(common::json::Writer& w, const ChecklistCharacter& character) {
    common::json::write_object(w, character, kCharacterFields);
}

namespace {

// Shared by the saved file, which is compact, and by the serialized text and the rename backup,
// which are indented; both hold the same members.
std::string checklist_document(const ChecklistState& checklist, common::json::Writer::Style style) {
    std::string out;
    common::json::Writer w(out, style);
    w.begin_object();
    w.field("version", checklist.version);
    w.key("characters");
    write_value(w, checklist.characters);
    w.key("shared");
    write_value(w, checklist.shared);
    w.end_object();
    return out;
}

}  // namespace

// Read-only mode stops saving, id binding and renaming, which keeps the file that could not be
// read from being overwritten. Readings are still applied in memory.
void set_checklist_storage_error(ChecklistState& checklist, std::string text) {
    checklist.read_only = true;
    LOG_WARN(kChecklistTarget, "[CHECKLIST] {}; existing file preserved", text);
    // Moved last, because the log line above still needs the text.
    checklist.storage_error = std::move(text);
}

void load_checklist_file(ChecklistState& checklist, const std::string& folder) {
    const std::filesystem::path path = std::filesystem::path(folder) / kChecklistFile;
    // Set before the read, so that a missing file still leaves save_checklist with a path to
    // create it at.
    checklist.path = path.string();
    checklist.version = 1;
    auto bytes = common::read_file_bounded(path, kChecklistFileLimit);
    if (!bytes) {
        switch (bytes.error().kind) {
            // A missing file is the normal first start: the list stays writable and no error is
            // set.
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
    // Reached only when parsing and limits both passed, so a refused file leaves the maps
    // untouched.
    checklist.characters = std::move(disk->characters);
    checklist.shared = std::move(disk->shared);
}

// Needs unsaved changes, a writable list and a known path. `force` skips only the interval check,
// not these conditions.
void save_checklist(ChecklistState& checklist, int64_t now_ms, bool force) {
    if (!checklist.dirty || checklist.read_only || !checklist.path) return;
    if (!force && internal::saturating_sub(now_ms, checklist.last_save_ms) < kChecklistSaveIntervalMs) return;
    // Stamped before the attempt, so a failing save also waits out the interval instead of being
    // repeated at each call.
    checklist.last_save_ms = now_ms;
    std::string text;
    // An empty text stands for exceeded limits; a real document holds at least its braces, so the
    // two cannot be confused.
    if (within_limits(checklist.version, checklist.characters, checklist.shared)) {
        text = checklist_document(checklist, common::json::Writer::Style::Compact);
    }
    if (text.empty() || text.size() > kChecklistFileLimit) {
        checklist.storage_error = std::string(kChecklistLimitError);
        // Warned once until a save succeeds again. The dirty flag stays set, so a later call
        // retries once the list fits.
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
    // Cleared only after the file was replaced; the earlier returns leave the changes marked as
    // unsaved.
    checklist.dirty = false;
    checklist.storage_error.reset();
    checklist.limit_warned = false;
}

std::string serialize_checklist_file(const ChecklistState& checklist) {
    return checklist_document(checklist, common::json::Writer::Style::Pretty);
}

// Writes the state in memory, including unsaved changes, rather than copying the file. The name
// becomes character_checklist_v1.before-rename.json, and each rename replaces the previous backup.
// A list without a path counts as success.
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
        // A record with no sighting time does not count as a holder, nor does the same id on
        // another server or region.
        if (key == except_key || c.server_id != server_id || c.region != region || c.seen_at_ms <= 0) continue;
        if (std::find(c.persistent_ids.begin(), c.persistent_ids.end(), id) != c.persistent_ids.end()) keys.push_back(key);
    }
    return keys;
}

}  // namespace store

// Applying readings, the binding of the character played, rename merge and
// account label.
namespace store {

namespace {

// Readings arrive unsigned but are stored as int64_t; a value above this would turn negative in
// the conversion, so it is refused.
constexpr uint64_t kLargestReading = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr size_t kRecentUpdateLimit = 128;
constexpr int64_t kJournalWindowMs = 2000;
constexpr int64_t kHeldReadingBeforeMs = 15'000;
constexpr int64_t kHeldReadingAfterMs = 2000;
constexpr size_t kChecklistNameLimit = 128;
constexpr uint16_t kLoginBurstOpcode = 0xA9FF;
constexpr uint16_t kPassResetOpcode = 0x24E3;
constexpr uint16_t kAttendanceResetOpcode = 0x8356;

bool is_known_region(std::string_view code) { return gamedata::is_global_region(code); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Folds only A to Z. Other bytes, such as those of accented UTF-8 letters, have to be
    // identical.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Null without a binding or when the bound key has no record. The pointer goes into a std::map, so
// it survives insertions and ends only with the erasure of that record.
ChecklistCharacter* active_character(ChecklistState& checklist) {
    if (!checklist.active_key) return nullptr;
    auto it = checklist.characters.find(*checklist.active_key);
    return it == checklist.characters.end() ? nullptr : &it->second;
}

void erase_prefixed(Readings& readings, std::string_view prefix) {
    std::erase_if(readings, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

// A reading recorded later than `time_ms` wins over this one.
bool newer_reading_held(const Readings& target, const std::string& key, int64_t time_ms) {
    auto it = target.find(key);
    // An equal time does not count as later, so of two readings with the same stamp the one
    // applied last stays.
    return it != target.end() && it->second.seen_at_ms > time_ms;
}

void apply_to(ChecklistState& checklist, ChecklistCharacter& character, const std::string& scope,
              const ChecklistUpdate& update, int64_t time_ms) {
    // Shared readings are kept under the scope of account, region and server, so characters with
    // the same three see the same values. The scope's entry is created on first use.
    auto target = [&](bool shared) -> Readings& { return shared ? checklist.shared[scope] : character.readings; };
    if (std::holds_alternative<SetReading>(update) || std::holds_alternative<SetReadingWithReset>(update) ||
        std::holds_alternative<ShopPurchases>(update)) {
        // Runs before the checks below, so even a refused or outdated reading marks the character
        // as seen. The maximum keeps a replayed older update from moving the time back.
        character.seen_at_ms = std::max(character.seen_at_ms, time_ms);
    }
    if (const auto* r = std::get_if<SetReading>(&update)) {
        if (r->value > kLargestReading || r->bonus > kLargestReading) return;
        Readings& readings = target(r->shared);
        if (newer_reading_held(readings, r->key, time_ms)) return;
        // Notes that this shop entry got a reading under the current binding; apply_shop_purchases
        // adds only to entries noted here.
        if (r->key.starts_with("shop_")) checklist.applied_shop_keys.insert(scope + ":" + r->key);
        readings[r->key] = Reading{static_cast<int64_t>(r->value), r->cap, static_cast<int64_t>(r->bonus), time_ms,
                                   std::nullopt};
        checklist.dirty = true;
    } else if (const auto* r = std::get_if<SetReadingWithReset>(&update)) {
        // The value comes from a 32-bit field; a larger one is refused like a plain reading's.
        if (r->value > kLargestReading) return;
        Readings& readings = target(r->shared);
        if (newer_reading_held(readings, r->key, time_ms)) return;
        readings[r->key] = Reading{static_cast<int64_t>(r->value), r->cap, 0, time_ms, r->reset_at_ms};
        checklist.dirty = true;
    } else if (const auto* p = std::get_if<ShopPurchases>(&update)) {
        apply_shop_purchases(checklist, scope, *p, time_ms);
    } else if (const auto* batch = std::get_if<PacketBatch>(&update)) {
        // For a region that is not known the batch is skipped whole, resets included.
        if (!is_known_region(character.region)) return;
        // Both resets erase before the batch's own items are applied, so that only what the packet
        // itself carries remains. Doing it afterwards would wipe the fresh readings.
        if (batch->opcode == kPassResetOpcode) {
            erase_prefixed(character.readings, "pass_");
            checklist.dirty = true;
        } else if (batch->opcode == kAttendanceResetOpcode) {
            // Looked up with find, since indexing would create an empty entry for a scope that has
            // none.
            if (auto it = checklist.shared.find(scope); it != checklist.shared.end()) erase_prefixed(it->second, "attendance_");
            checklist.dirty = true;
        }
        for (const auto& item : batch->updates) apply_to(checklist, character, scope, item, time_ms);
    } else if (const auto* list = std::get_if<UpdateList>(&update)) {
        // Applies to lists only, also to those nested in a batch; a batch for this region is still
        // processed.
        if (character.region == "EU") return;
        for (const auto& item : list->updates) apply_to(checklist, character, scope, item, time_ms);
    }
}

bool in_window(int64_t at_ms, int64_t now_ms, int64_t before_ms, int64_t after_ms) {
    // Both ends are included: with `now_ms` at 10,000 and 2000 ms before, a time of 8,000 is
    // inside and 7,999 is not. The saturating sums keep extreme times from overflowing.
    return at_ms >= internal::saturating_sub(now_ms, before_ms) && at_ms <= internal::saturating_add(now_ms, after_ms);
}

}  // namespace

// Builds a JSON array of account, region and server. The quoting keeps a label that contains
// commas or brackets from running into the next part. The account is part of the key, so a new
// label leads to a different set of shared readings.
std::string checklist_scope_key(const ChecklistCharacter& character) {
    std::string out;
    common::json::Writer w(out);
    w.begin_array();
    w.value(std::string_view(character.account));
    w.value(std::string_view(character.region));
    w.value(static_cast<uint64_t>(character.server_id));
    w.end_array();
    return out;
}

void submit_checklist_update(ChecklistState& checklist, ChecklistUpdate update, int64_t now_ms) {
    // An update older than the newest activity is dropped; one with the same time is accepted, so
    // several updates can share a stamp.
    if (now_ms <= 0 || now_ms < checklist.newest_activity_ms) return;
    checklist.newest_activity_ms = now_ms;
    if (!checklist.active_key) {
        // When the queue is full the new update is lost and the older ones are kept.
        if (checklist.queued_updates.size() < kQueuedChecklistUpdateLimit) {
            checklist.queued_updates.push_back(QueuedChecklistUpdate{std::move(update), now_ms});
        }
        return;
    }
    auto& journal = checklist.recent_updates;
    // Trims to 127 entries so that the one added below makes 128 at most, and drops whatever is
    // more than 2000 ms older than this update.
    while (!journal.empty() && (journal.size() > kRecentUpdateLimit - 1 ||
                                internal::saturating_sub(now_ms, journal.front().at_ms) > kJournalWindowMs)) {
        journal.pop_front();
    }
    if (ChecklistCharacter* character = active_character(checklist)) {
        RecentChecklistUpdate entry;
        entry.scope_key = checklist_scope_key(*character);
        // Left empty when the scope had no shared readings, which tells the undo to erase the
        // scope instead of restoring it. This snapshot and those below have to be taken before the
        // update is applied.
        if (auto it = checklist.shared.find(entry.scope_key); it != checklist.shared.end()) entry.shared_before = it->second;
        entry.update = update;
        entry.character_key = *checklist.active_key;
        entry.at_ms = now_ms;
        entry.readings_before = character->readings;
        entry.seen_before = character->seen_at_ms;
        journal.push_back(std::move(entry));
    }
    apply_checklist_update(checklist, update, now_ms);
}

void apply_checklist_update(ChecklistState& checklist, const ChecklistUpdate& update, int64_t time_ms) {
    ChecklistCharacter* character = active_character(checklist);
    // Without an active record the update is dropped here; holding it back is the task of
    // submit_checklist_update.
    if (!character) return;
    apply_to(checklist, *character, checklist_scope_key(*character), update, time_ms);
}

void apply_shop_purchases(ChecklistState& checklist, const std::string& scope_key, const ShopPurchases& purchases,
                          int64_t time_ms) {
    Readings& scope = checklist.shared[scope_key];
    for (const auto& [id, count] : purchases.purchases) {
        const std::string key = "shop_" + std::to_string(id);
        // Without a limit reading under this binding the stored count may stem from an earlier
        // login, so the purchase is not added.
        if (!checklist.applied_shop_keys.contains(scope_key + ":" + key)) continue;
        auto reading = scope.find(key);
        if (reading == scope.end()) continue;
        // Only a limit reading of this login and at most a day old takes an increment.
        const int64_t age = internal::saturating_sub(time_ms, reading->second.seen_at_ms);
        if (age < 0 || age > kShopPurchaseWindowMs) continue;
        // A reading of 3 with a purchase of 2 becomes 5. The new stamp restarts the age window and
        // makes an older limit reading lose against this one.
        reading->second.value = internal::saturating_add(reading->second.value, static_cast<int64_t>(count));
        reading->second.seen_at_ms = time_ms;
        checklist.dirty = true;
    }
}

// Ends the binding at a login whose character is not yet known. Updates from the login burst on
// are undone on the old character and put back in the queue, from which
// activate_checklist_character hands them to the right one.
void release_checklist_binding(ChecklistState& checklist, int64_t now_ms) {
    if (now_ms < 1 || now_ms < checklist.newest_activity_ms) return;
    checklist.newest_activity_ms = now_ms;
    std::erase_if(checklist.queued_updates,
                  [&](const QueuedChecklistUpdate& q) { return !in_window(q.at_ms, now_ms, kJournalWindowMs, 0); });
    checklist.applied_shop_keys.clear();
    checklist.last_packet_bytes.reset();
    if (checklist.active_key) {
        const int64_t since = internal::saturating_sub(now_ms, checklist.active_since_ms);
        // A character activated at most 2000 ms ago is taken as the one logging in and stays
        // bound: activated at 50,000, a release at 52,000 keeps it, one at 52,001 does not.
        if (since >= 0 && since <= kJournalWindowMs) {
            checklist.recent_updates.clear();  // the binding belongs to this login already
            return;
        }
    }
    std::vector<QueuedChecklistUpdate> requeued;
    const ChecklistCharacter* character = active_character(checklist);
    if (character && is_known_region(character->region)) {
        auto& journal = checklist.recent_updates;
        // The login burst opens with the abyss-points packet; everything from
        // it on belongs to the character logging in.
        std::optional<size_t> burst;
        // Searches from the newest entry back, so the latest burst inside the window is the one
        // found. The test comes before the decrement, which ends the unsigned countdown at zero.
        for (size_t i = journal.size(); i-- > 0;) {
            const auto* batch = std::get_if<PacketBatch>(&journal[i].update);
            if (in_window(journal[i].at_ms, now_ms, kJournalWindowMs, 0) && batch && batch->opcode == kLoginBurstOpcode) {
                burst = i;
                break;
            }
        }
        if (burst) {
            // Undone from newest to oldest, because each entry holds the full state before its own
            // update. With the burst at 3 and entries up to 5, the order is 5, 4, 3, and the
            // snapshot of 3 is what remains.
            for (size_t i = journal.size(); i-- > *burst;) {
                RecentChecklistUpdate& entry = journal[i];
                if (auto it = checklist.characters.find(entry.character_key); it != checklist.characters.end()) {
                    it->second.readings = std::move(entry.readings_before);
                    it->second.seen_at_ms = entry.seen_before;
                }
                if (entry.shared_before) {
                    checklist.shared[entry.scope_key] = std::move(*entry.shared_before);
                } else {
                    checklist.shared.erase(entry.scope_key);
                }
                requeued.push_back(QueuedChecklistUpdate{std::move(entry.update), entry.at_ms});
                checklist.dirty = true;
            }
            // The undo collected the updates backwards; replaying them needs the order of arrival,
            // as resets and purchases depend on it.
            std::reverse(requeued.begin(), requeued.end());
        }
    }
    for (auto& q : checklist.queued_updates) requeued.push_back(std::move(q));
    checklist.queued_updates.assign(std::make_move_iterator(requeued.begin()), std::make_move_iterator(requeued.end()));
    checklist.active_key.reset();
    checklist.recent_updates.clear();
}

void activate_checklist_character(ChecklistState& checklist, std::string_view region_text, uint16_t server_id,
                                  std::string_view nickname, int64_t now_ms) {
    // An activation older than the current binding is ignored, so late data cannot bring an
    // earlier character back.
    if (now_ms <= 0 || (checklist.active_key && now_ms < checklist.active_since_ms)) return;
    const std::string trimmed(common::trim_white_space(nickname));
    const auto region = gamedata::canonical_region_code(region_text);
    // Refusing also empties the queue; otherwise readings of a character that could not be bound
    // could end up with the next one.
    auto refuse = [&] {
        checklist.active_key.reset();
        checklist.queued_updates.clear();
    };
    // The length limit counts bytes of the name before trimming, not characters.
    if (!region || server_id == 0 || nickname.size() > kChecklistNameLimit || trimmed.empty()) return refuse();
    const std::string key = checklist_character_key(*region, server_id, trimmed);
    auto character = checklist.characters.find(key);
    if (character == checklist.characters.end()) {
        // A full list refuses only new characters; those already recorded can still be bound.
        if (checklist.characters.size() >= kChecklistEntryLimit) return refuse();
        ChecklistCharacter fresh;
        fresh.key = key;
        fresh.nickname = trimmed;
        fresh.region = std::string(*region);
        fresh.server_id = server_id;
        fresh.account = "Main";
        character = checklist.characters.emplace(key, std::move(fresh)).first;
        checklist.dirty = true;
    }
    // Has to be worked out before the key is overwritten below.
    const bool changed = checklist.active_key != key;
    if (checklist.active_key && changed) {
        checklist.applied_shop_keys.clear();
        checklist.recent_updates.clear();
    }
    checklist.active_key = key;
    checklist.active_since_ms = now_ms;
    checklist.newest_activity_ms = std::max(checklist.newest_activity_ms, now_ms);
    character->second.nickname = trimmed;
    character->second.seen_at_ms = now_ms;
    checklist.dirty = true;
    // Moved out and then cleared, since a moved-from container has no guaranteed content.
    auto held = std::move(checklist.queued_updates);
    checklist.queued_updates.clear();
    for (const auto& queued : held) {
        // With the activation at 100,000, updates held from 85,000 to 102,000 are applied and the
        // others are discarded.
        if (!in_window(queued.at_ms, now_ms, kHeldReadingBeforeMs, kHeldReadingAfterMs)) continue;
        // Applied directly with the original time: submit_checklist_update would reject it as
        // older than the newest activity, which was just raised.
        apply_checklist_update(checklist, queued.update, queued.at_ms);
    }
    if (changed) {
        LOG_INFO(kChecklistTarget, "[CHECKLIST_BIND] region={} server={} readings={}", internal::log_text(region_text),
                 server_id, character->second.readings.size());
    }
}

// Leaves the records, the queue and the newest activity time alone, so later updates are queued
// for the next activation.
void deactivate_checklist_character(ChecklistState& checklist) {
    checklist.active_key.reset();
    checklist.applied_shop_keys.clear();
    checklist.recent_updates.clear();
}

// Region EU, server 12 and the name " Mira " give EU:12:MIRA. Spellings that differ only in case
// or outer spaces therefore meet in one record.
std::string checklist_character_key(std::string_view region_code, uint16_t server_id, std::string_view nickname) {
    return fmt::format("{}:{}:{}", region_code, server_id, common::to_upper_full(common::trim_white_space(nickname)));
}

// Attaches an id from a room or force to the active character, which has to match in server and
// exact name. If one other record holds the same id, it is taken as the same character under a
// former name and merged into the active one.
void bind_checklist_character(ChecklistState& checklist, uint16_t server_id, std::string_view name,
                              std::string_view source, uint64_t id, int64_t now_ms) {
    if (id == 0 || checklist.read_only || (source != "room" && source != "force")) return;
    if (!checklist.active_key || now_ms < checklist.active_since_ms) return;
    ChecklistCharacter* active = active_character(checklist);
    if (!active || active->seen_at_ms < 1 || active->server_id != server_id || active->nickname != name) return;
    const std::string text = fmt::format("{}:{}", source, id);
    const std::string prefix = fmt::format("{}:", source);
    for (const auto& held : active->persistent_ids) {
        if (held.starts_with(prefix) && held != text) return;  // one id per source
    }
    // A copy, because it is passed by reference to the rename, which works on the checklist that
    // owns the original.
    const std::string active_key = *checklist.active_key;
    const auto holders = characters_holding_persistent_id(checklist, active_key, server_id, active->region, text);
    // With several holders it is unclear which record is the former one, so nothing is merged or
    // added.
    if (holders.size() > 1) return;
    if (holders.size() == 1) {
        if (!rename_checklist_character(checklist, holders.front(), active_key)) return;
        active = &checklist.characters.at(active_key);
    }
    auto at = std::lower_bound(active->persistent_ids.begin(), active->persistent_ids.end(), text);
    // After a merge the id has already come over with the old record, so this is where the call
    // ends.
    if (at != active->persistent_ids.end() && *at == text) return;
    active->persistent_ids.insert(at, text);  // an ordered set
    checklist.dirty = true;
    LOG_DEBUG(kChecklistTarget, "[CHECKLIST_ID] key={} source={} id={}", internal::log_text(active_key), source, id);
}

namespace {

// Without a colon find returns npos, and the whole text counts as the source.
std::string_view id_source(std::string_view id) { return id.substr(0, id.find(':')); }

// Ids conflict only within one source: room:7 against room:9 does, room:7 against force:9 does
// not.
bool ids_conflict(const ChecklistCharacter& old_record, const ChecklistCharacter& new_record) {
    for (const auto& id : old_record.persistent_ids) {
        const std::string prefix = std::string(id_source(id)) + ":";
        for (const auto& other : new_record.persistent_ids) {
            if (other.starts_with(prefix) && other != id) return true;
        }
    }
    return false;
}

}  // namespace

// Merges the old record into the new one and erases the old. All checks and the backup come before
// the first change, so each failure leaves the list as it was.
Status rename_checklist_character(ChecklistState& checklist, const std::string& old_key, const std::string& new_key) {
    if (checklist.read_only) return fail("Checklist storage is read-only");
    if (old_key == new_key) return fail("Choose the old and new character names");
    auto old_it = checklist.characters.find(old_key);
    if (old_it == checklist.characters.end()) return fail("Unknown old character");
    auto new_it = checklist.characters.find(new_key);
    if (new_it == checklist.characters.end()) return fail("Unknown new character");
    const ChecklistCharacter& from = old_it->second;
    ChecklistCharacter& into = new_it->second;
    if (from.seen_at_ms <= 0 || into.seen_at_ms <= 0 || from.server_id != into.server_id || from.region != into.region) {
        return fail("Both names must be confirmed on the same server and region");
    }
    // A job id of 0 counts as not known and fits any class.
    if (from.job_id != 0 && into.job_id != 0 && from.job_id != into.job_id) return fail("Character classes do not match");
    if (ids_conflict(from, into)) return fail("Persistent IDs identify different characters");
    // "Main" is the label a new record starts with, so it gives way to another label instead of
    // conflicting with it.
    if (from.account != into.account && from.account != "Main" && into.account != "Main") {
        return fail("Character account groups do not match");
    }
    if (auto backup = backup_checklist_file(checklist); !backup) return backup;

    // The new record's own values win; the old one only fills gaps. An account other than "Main"
    // is therefore kept from either side.
    if (into.account == "Main") into.account = from.account;
    if (into.job_id == 0) into.job_id = from.job_id;
    if (!into.level) into.level = from.level;
    if (!into.combat_power) into.combat_power = from.combat_power;
    if (!into.class_name) into.class_name = from.class_name;
    into.seen_at_ms = std::max(into.seen_at_ms, from.seen_at_ms);
    for (const auto& id : from.persistent_ids) {
        auto at = std::lower_bound(into.persistent_ids.begin(), into.persistent_ids.end(), id);
        if (at == into.persistent_ids.end() || *at != id) into.persistent_ids.insert(at, id);
    }
    for (const auto& [key, reading] : from.readings) {
        // The later reading wins for each key; with equal times the new record keeps its own.
        auto held = into.readings.find(key);
        if (held == into.readings.end() || held->second.seen_at_ms < reading.seen_at_ms) into.readings[key] = reading;
    }
    // `from` refers to this record, so the erasure has to follow its last use. `into` stays valid,
    // as a std::map erase affects only the erased element.
    checklist.characters.erase(old_it);
    if (checklist.active_key == old_key) checklist.active_key = new_key;
    // The journal's snapshots date from before the merge, and restoring one would undo it.
    checklist.recent_updates.clear();
    checklist.applied_shop_keys.clear();
    checklist.dirty = true;
    LOG_INFO(kChecklistTarget, "[CHECKLIST_RENAME] old={} new={}", internal::log_text(old_key), internal::log_text(new_key));
    return {};
}

Status set_checklist_account(ChecklistState& checklist, std::string_view key, std::string_view account, int64_t now_ms) {
    const std::string_view label = common::trim_white_space(account);
    size_t count = 0;
    bool printable = !label.empty();
    // Counts code points, not bytes, and stops at the first control character or at the 49th code
    // point. A label that is empty after trimming does not enter the loop and is refused.
    for (int64_t offset = 0; printable && offset < static_cast<int64_t>(label.size());) {
        const int32_t c = common::next_code_point(label, offset);
        printable = c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && ++count <= 48;
    }
    if (!printable) return fail("Account label must contain 1\u201348 printable characters");
    auto it = checklist.characters.find(std::string(key));
    if (it == checklist.characters.end()) return fail("Unknown character");
    it->second.account = std::string(label);
    // These keys contain the scope, which the new label has just changed.
    checklist.applied_shop_keys.clear();
    checklist.dirty = true;
    // Forced, so the label does not wait for the interval. A failed write does not change the
    // returned status; it shows in `storage_error`.
    save_checklist(checklist, now_ms, true);
    return {};
}

// Returns the character's key only when a value really changed, so a repeat or a name other than
// the active one gives nothing.
std::optional<std::string> update_checklist_character(ChecklistState& checklist, std::string_view nickname,
                                                      std::optional<int32_t> level,
                                                      std::optional<int64_t> combat_power) {
    ChecklistCharacter* active = active_character(checklist);
    if (!active || !equals_ignoring_ascii_case(active->nickname, nickname)) return std::nullopt;
    bool changed = false;
    // A level outside 1 to 100 is ignored, not clamped, and the stored one stays.
    if (level && *level >= 1 && *level <= 100 && active->level != static_cast<uint32_t>(*level)) {
        active->level = static_cast<uint32_t>(*level);
        changed = true;
    }
    if (combat_power && *combat_power > 0 && active->combat_power != *combat_power) {
        active->combat_power = *combat_power;
        changed = true;
    }
    if (!changed) return std::nullopt;
    checklist.dirty = true;
    return active->key;
}

}  // namespace store
