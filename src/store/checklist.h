#pragma once
// Counters that the game reports for the per-character checklist: what the
// decoders hand over (`ReadingUpdate`, `ChecklistUpdate`) and what a
// character keeps (`Reading`). The checklist state itself is a store field
// behind its own lock; the character tracking decides how a reading is kept.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

struct ChecklistState;

struct ReadingUpdate {
    std::optional<int64_t> cap;
    std::string key;
    int64_t value = 0;
    int64_t bonus = 0;
    bool placeholder = false;
    bool operator==(const ReadingUpdate&) const = default;
};

struct ChecklistUpdate {
    enum class Kind : uint8_t { Resource, Packet };
    Kind kind = Kind::Resource;
    std::vector<ReadingUpdate> readings;
    uint16_t opcode = 0;  // Packet: first wire byte high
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

// {"key":{"value":1,"cap":null,"bonus":0,"seenAtMs":5}}, keys in byte
// order; "resetAtMs" only when set.
std::string serialize_reading(const Readings& readings);

// The caller holds the checklist's lock. Dropped when now <= 0 or older than
// the newest time seen; queued (at most 128) while no character is bound;
// otherwise each reading is stored for the bound character.
void apply_checklist_update(ChecklistState& checklist, ChecklistUpdate update, int64_t now_ms);

// A full resource status arrived; the caller holds the checklist's lock.
void note_full_resource_status(ChecklistState& checklist, int64_t now_ms);

// Records "<source>:<id>" among the persistent ids of the active character
// when it was seen and is the given server and name; only the sources "room"
// and "force" bind. The caller holds the checklist's lock.
void bind_checklist_character(ChecklistState& checklist, uint16_t server_id, std::string_view name,
                              std::string_view source, uint64_t id, int64_t now_ms);

// Records a storage problem and makes the checklist read-only, so that the
// file that could not be loaded is never written over. Logs a warning.
void set_checklist_storage_error(ChecklistState& checklist, std::string text);

// Reads "character_checklist_v1.json" from the data folder once at start;
// the caller holds the checklist's lock. A file that is too large,
// unreadable, malformed or past a limit leaves the checklist empty and
// read-only; a missing file leaves it empty and writable.
void load_checklist_file(ChecklistState& checklist, const std::string& folder);

inline constexpr size_t kChecklistFileLimit = 2'000'000;
inline constexpr size_t kChecklistEntryLimit = 128;     // characters, and shared scopes
inline constexpr size_t kChecklistReadingLimit = 256;  // per character or scope

}  // namespace store
