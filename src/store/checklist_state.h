#pragma once
// The checklist's state: its characters, the shared readings per account and
// the updates queued or lately applied.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/checklist.h"
#include "store/ids.h"

namespace store {

struct ChecklistCharacter {
    std::string key;
    std::string nickname;
    std::string region;
    ServerId server_id = 0;
    std::string account;
    int64_t seen_at_ms = 0;
    uint32_t job_id = 0;
    std::optional<uint32_t> level;
    std::optional<int64_t> combat_power;
    std::optional<std::string> class_name;
    std::vector<std::string> persistent_ids;
    Readings readings;
};

struct QueuedChecklistUpdate {
    ChecklistUpdate update;
    int64_t at_ms = 0;
};

// What one update replaced, so that a new login can take it back.
struct RecentChecklistUpdate {
    std::optional<Readings> shared_before;  // absent: the scope had no entry
    ChecklistUpdate update;
    std::string character_key;
    std::string scope_key;
    int64_t at_ms = 0;
    Readings readings_before;
    int64_t seen_before = 0;
};

struct ChecklistState {
    std::map<std::string, ChecklistCharacter> characters;
    std::optional<std::string> active_key;
    int64_t active_since_ms = 0;
    int64_t newest_activity_ms = 0;
    bool dirty = false;
    std::optional<std::string> storage_error;
    bool read_only = false;
    std::optional<std::string> path;
    uint32_t version = 1;
    std::map<std::string, Readings> shared;  // per account scope
    std::deque<QueuedChecklistUpdate> queued_updates;  // while no character is bound
    // The last counter packet handed on, so that an exact copy in the same
    // millisecond is dropped; meaningful while `last_packet_bytes` is set.
    int64_t last_packet_at_ms = 0;
    uint16_t last_packet_opcode = 0;
    std::optional<std::vector<uint8_t>> last_packet_bytes;
    int64_t last_save_ms = 0;  // the last save attempt
    bool limit_warned = false;  // the storage-limit warning is logged once
    std::set<std::string> applied_shop_keys;  // "<scope key>:shop_<id>" set in this login
    std::deque<RecentChecklistUpdate> recent_updates;  // at most 128, newest at the back
};

}  // namespace store
