#pragma once
// The per-character checklist: what the counter decoders hand over
// (`ChecklistUpdate`), what a character keeps (`Reading`), and the file that
// keeps the checklist across runs. The checklist state itself is a store
// field behind its own lock; every call here expects that lock held.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace common::json {
class Writer;
}

namespace store {

struct ChecklistState;

// One counter reading: `shared` keeps it with the account scope instead of
// the character.
struct SetReading {
    std::optional<int64_t> cap;
    std::string key;
    uint64_t value = 0;
    uint64_t bonus = 0;
    bool shared = false;
    bool operator==(const SetReading&) const = default;
};

// A shop limit with the time the game resets it.
struct SetReadingWithReset {
    std::string key;
    uint64_t value = 0;
    int64_t cap = 0;
    int64_t reset_at_ms = 0;
    bool shared = false;
    bool operator==(const SetReadingWithReset&) const = default;
};

// Quest-scroll purchases: (command id, count bought now), added to the
// limit readings of this login.
struct ShopPurchases {
    std::vector<std::pair<uint32_t, uint32_t>> purchases;
    bool operator==(const ShopPurchases&) const = default;
};

struct ChecklistUpdate;

// The updates of one counter packet; the opcode has its first wire byte high.
struct PacketBatch {
    std::vector<ChecklistUpdate> updates;
    uint16_t opcode = 0;
    bool operator==(const PacketBatch&) const;
};

// The readings the resource decoder recognised in one resource-status frame.
struct UpdateList {
    std::vector<ChecklistUpdate> updates;
    bool operator==(const UpdateList&) const;
};

struct ChecklistUpdate : std::variant<SetReading, SetReadingWithReset, ShopPurchases, PacketBatch, UpdateList> {
    using variant::variant;
};

struct Reading {
    int64_t value = 0;
    std::optional<int64_t> cap;
    int64_t bonus = 0;
    int64_t seen_at_ms = 0;
    std::optional<int64_t> reset_at_ms;
    bool operator==(const Reading&) const = default;
};

using Readings = std::map<std::string, Reading>;

inline constexpr size_t kQueuedChecklistUpdateLimit = 128;
inline constexpr int64_t kChecklistSaveIntervalMs = 5'000;
inline constexpr int64_t kShopPurchaseWindowMs = 86'400'000;

// {"value":1,"cap":null,"bonus":0,"seenAtMs":5}; "resetAtMs" only when set.
// A map of them is an object in key byte order.
void write_value(common::json::Writer& w, const Reading& reading);

struct ChecklistCharacter;

// Compact JSON [account, region, serverId]: the characters under one account
// label on one server share the readings kept under this key.
std::string checklist_scope_key(const ChecklistCharacter& character);

// "<region code>:<server>:<NICKNAME>": the nickname trimmed and upper-cased
// by the full Unicode mapping ("Straße" -> "STRASSE").
std::string checklist_character_key(std::string_view region_code, uint16_t server_id, std::string_view nickname);

// Dropped when now <= 0 or older than the newest update; held (at most 128)
// while no character is bound; otherwise journaled and applied at `now_ms`.
void submit_checklist_update(ChecklistState& checklist, ChecklistUpdate update, int64_t now_ms);

// Applies one update to the bound character (or its shared scope) as of
// `time_ms`, without time guard or journal. Counter batches apply only in
// the global regions; resource lists never in EU.
void apply_checklist_update(ChecklistState& checklist, const ChecklistUpdate& update, int64_t time_ms);

// Adds quest-scroll purchases to the scope's "shop_<id>" readings, each only
// when its limit list was applied in this login (its marker "<scope>:shop_<id>"
// is in `applied_shop_keys`) and its reading is at most a day old at
// `time_ms`. Sums saturate. The scope's map is created when missing.
void apply_shop_purchases(ChecklistState& checklist, const std::string& scope_key, const ShopPurchases& purchases,
                          int64_t time_ms);

// A full resource status: a new login starts. The shop markers and the
// duplicate filter start again; unless the binding is at most 2,000 ms old it
// ends, and the login burst (from the last A9 FF batch on) is taken back and
// held again for the character bound next.
void release_checklist_binding(ChecklistState& checklist, int64_t now_ms);

// Binds the character played (created on first sight, at most 128) and
// replays the held updates from 15,000 ms before to 2,000 ms after `now_ms`.
// A refused activation leaves no character bound and drops what was held.
void activate_checklist_character(ChecklistState& checklist, std::string_view region_text, uint16_t server_id,
                                  std::string_view nickname, int64_t now_ms);
void deactivate_checklist_character(ChecklistState& checklist);

// Records "<source>:<id>" among the persistent ids of the active character
// when it was seen and is the given server and name; only the sources "room"
// and "force" bind, one id per source. Another record holding the id alone
// is the same character under its old name and is merged in.
void bind_checklist_character(ChecklistState& checklist, uint16_t server_id, std::string_view name,
                              std::string_view source, uint64_t id, int64_t now_ms);

// Folds the old record into the new one after the checks; backs the file up
// first.
Status rename_checklist_character(ChecklistState& checklist, const std::string& old_key, const std::string& new_key);

// Sets the account label of a character (1 to 48 printable characters after
// trimming) and saves at once.
Status set_checklist_account(ChecklistState& checklist, std::string_view key, std::string_view account, int64_t now_ms);

// The active character takes the level (1 to 100) and combat power (above 0)
// when its nickname is this one in any ASCII case. Answers the changed key.
std::optional<std::string> update_checklist_character(ChecklistState& checklist, std::string_view nickname,
                                                      std::optional<int32_t> level,
                                                      std::optional<int64_t> combat_power);

// Records a storage problem and makes the checklist read-only, so that the
// file that could not be loaded is never written over. Logs a warning.
void set_checklist_storage_error(ChecklistState& checklist, std::string text);

// Reads "character_checklist_v1.json" from the data folder once at start.
// A file that is too large, unreadable, malformed or past a limit leaves the
// checklist empty and read-only; a missing file leaves it empty and writable.
void load_checklist_file(ChecklistState& checklist, const std::string& folder);

// Writes the checklist file (compact) when it has changes, is writable and
// has a path; unforced saves at least 5,000 ms after the previous attempt.
// A checklist past the load's limits is not written (the next start would
// refuse it): the old file stays and `storage_error` says so. Failures stay
// dirty and are recorded in `storage_error`.
void save_checklist(ChecklistState& checklist, int64_t now_ms, bool force);

// The file's form of one character ("persistentIds" sorted, once each,
// left out while empty).
void write_value(common::json::Writer& w, const ChecklistCharacter& character);

// The checklist file's document, indented.
std::string serialize_checklist_file(const ChecklistState& checklist);

// Writes the indented document to "character_checklist_v1.before-rename.json"
// beside the checklist file; nothing without a path.
Status backup_checklist_file(const ChecklistState& checklist);

// Keys, ascending, of the characters other than `except_key` on that server
// and region, seen at least once, that hold the persistent id.
std::vector<std::string> characters_holding_persistent_id(const ChecklistState& checklist, std::string_view except_key,
                                                          uint16_t server_id, std::string_view region,
                                                          std::string_view id);

inline constexpr size_t kChecklistFileLimit = 2'000'000;
inline constexpr size_t kChecklistEntryLimit = 128;     // characters, and shared scopes
inline constexpr size_t kChecklistReadingLimit = 256;  // per character or scope
inline constexpr std::string_view kChecklistLimitError = "Checklist exceeds storage limits";

}  // namespace store
