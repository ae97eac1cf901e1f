#pragma once
// The own character's identity and its bonuses (genus slots, pets, wings):
// the records in their stored form, their one JSON writer, the merge of a new
// capture with what was known of the same character, the login capture
// window and the move of the bonuses to the character now played.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common::json {
class Writer;
}

namespace store {

struct StoreLock;
struct DataStorage;

struct CharIdentity {
    std::string nickname;
    uint32_t char_no = 0;
    uint32_t job_id = 0;
    uint16_t server_id = 0;
    bool operator==(const CharIdentity&) const = default;
};

// Fields in their stored order.
struct GenusSlot {
    std::string genus_type;
    uint8_t slot = 0;
    uint8_t grade = 0;
    uint16_t optid = 0;
    int64_t value = 0;
    std::string stat;
    std::string name;
    bool operator==(const GenusSlot&) const = default;
};

struct OwnedPet {
    uint32_t pet_id = 0;
    uint8_t level = 0;
    bool operator==(const OwnedPet&) const = default;
};

using StatMap = std::map<std::string, int64_t>;

struct WingEntry {
    uint32_t wing_id = 0;
    std::string name;
    std::string grade;
    uint8_t level = 0;
    bool equipped = false;
    StatMap equip_stats;
    StatMap owned_effects;
    bool operator==(const WingEntry&) const = default;
};

struct LocalPlayerBonuses {
    CharIdentity identity;
    std::vector<GenusSlot> genus;
    uint32_t pet_count = 0;
    std::optional<std::vector<OwnedPet>> owned_pets;      // absent: unknown
    std::optional<std::map<uint32_t, uint32_t>> pet_souls;  // pet id -> souls; absent: unknown
    std::vector<uint32_t> farming_pet_ids;
    StatMap pet_effects;
    std::vector<WingEntry> wings;
    uint32_t equipped_wing_id = 0;
    bool operator==(const LocalPlayerBonuses&) const = default;
};

using BonusesMap = std::map<std::string, LocalPlayerBonuses>;

// "genus_pets_cache.json".
struct BonusesCacheFile {
    uint32_t v = 2;
    BonusesMap chars;
};

// A copy of the whole cache to save, numbered when it was taken.
struct BonusesCacheSnapshot {
    uint64_t sequence = 0;
    BonusesMap chars;
};

inline constexpr int64_t kLoginWindowMs = 60'000;
// A capture held at `held_ms` is still in its login window at `now_ms`.
bool held_within_login_window(int64_t held_ms, int64_t now_ms);

// Keyed: a server id and a nickname. The key is "<server>:<nickname>:<job>".
bool is_keyed(const CharIdentity& identity);
std::optional<std::string> stable_character_key(const CharIdentity& identity);
// Keys decide when both are keyed, else equal non-zero character numbers.
bool same_character(const CharIdentity& a, const CharIdentity& b);

// Merges the previous record of a character into a new capture of it.
void build_bonus_maps(const LocalPlayerBonuses& previous, LocalPlayerBonuses& capture);
// The caller holds the store's write lock. The capture becomes the own
// bonuses (completed from them) and, when keyed, the cache entry of its
// character; answers the cache to save then.
std::optional<BonusesCacheSnapshot> merge_local_bonuses(DataStorage& store, LocalPlayerBonuses capture);
// Writes "genus_pets_cache.json" when a data folder is set, unless a newer
// snapshot was written already. A failure is logged as a warning.
void save_genus_pets_cache(StoreLock& store, const BonusesCacheSnapshot& snapshot);

// An own-character packet named the character (character number not 0).
void switch_bonuses_character(StoreLock& store, CharIdentity identity);
// A bonuses capture: held while the own character is not known (or stale),
// else merged into what is known of it.
void hold_pending_bonuses(StoreLock& store, LocalPlayerBonuses capture);
// The equipped wing of a small bundle: kept in the pending capture while the
// own character is not known (or stale), else merged into the own bonuses.
void record_equipped_wing(StoreLock& store, uint32_t wing_id);

}  // namespace store
