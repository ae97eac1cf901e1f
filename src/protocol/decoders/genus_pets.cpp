/*
 * Finds genus slots, pets and wings in inflated bundles by searching the bytes for records, and
 * keeps the pet levels current as soul gains come in. The searches know no fixed offsets: narrow
 * value ranges, rising indices and the wing catalogue are what tell a record from other bytes, so
 * loosening a limit lets false matches in. A parsed bundle can be held in the store as a pending
 * capture. Later gains go to that capture during login, or else to the record of the player's own
 * character, which is edited as a copy under the store lock, merged back, and saved once the lock
 * is released.
 */
#include "protocol/decoders/genus_pets.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>

#include "gamedata/genus_pets.h"
#include "protocol/byte_util.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"

namespace protocol {
namespace {

// Three head bytes and the twelve of entry 0, which follows them without a gap.
constexpr size_t kGroupHead = 15;
constexpr size_t kEntry = 12;
constexpr size_t kMaxGap = 5;
constexpr uint8_t kMaxEntryIndex = 8;
constexpr size_t kMinGroupEntries = 3;
// The first four bytes of a pet record are not checked; the id is at offset 4 and the level at 8,
// both 32 bits wide.
constexpr size_t kPetRecord = 12;
constexpr size_t kWingRecord = 5;
constexpr size_t kMinWingRun = 3;
constexpr uint32_t kMinWingId = 30'000'000;
constexpr uint32_t kMaxWingId = 41'000'000;
constexpr uint8_t kMaxWingLevel = 10;
constexpr uint16_t kStatIdLimit = 2000;
constexpr uint64_t kValueLimit = 10'000'000;
constexpr uint8_t kMaxEquippedWings = 16;
constexpr uint8_t kTopSoulLevel = 3;
// Souls needed for the step from level 0, 1 and 2. Each step uses up its own amount, so level 3
// takes 5 + 25 + 75 = 105 in all.
constexpr uint32_t kSoulThresholds[kTopSoulLevel] = {5, 25, 75};

// Indexed by the position of a group in the bundle, so the order matters.
constexpr std::string_view kGenusTypes[] = {"Cogni", "Fera", "Natura", "Varian", "Special"};

// Little-endian and without a bounds check: the caller makes sure that four bytes lie behind `at`.
uint32_t u32_at(ByteView b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint64_t u64_at(ByteView b, size_t at) {
    return static_cast<uint64_t>(u32_at(b, at)) | (static_cast<uint64_t>(u32_at(b, at + 4)) << 32);
}

struct Entry {
    uint8_t index = 0;
    uint8_t grade = 0;
    uint16_t stat = 0;
    uint64_t value = 0;
};

// A genus entry with the expected index at `at`; the caller checked that its
// 12 bytes lie inside the buffer.
bool entry_at(ByteView b, size_t at, uint8_t index, Entry& out) {
    // The index is compared first because it rules out most offsets at the cost of one byte.
    if (b[at] != index) return false;
    const uint8_t grade = b[at + 1];
    if (grade < 1 || grade > 9) return false;
    const uint16_t stat = u16_at(b, at + 2);
    if (stat >= kStatIdLimit) return false;
    const uint64_t value = u64_at(b, at + 4);
    if (value >= kValueLimit) return false;
    // Written only on a full match, so a failed probe leaves the caller's entry as it was.
    out = Entry{index, grade, stat, value};
    return true;
}

// Only the first `count` entries are valid. The object is reused between candidates, so those
// behind them may be left from an earlier one.
struct Group {
    std::array<Entry, kMaxEntryIndex + 1> entries;
    size_t count = 0;
};

bool pet_at(ByteView b, size_t at) {
    const uint32_t id = u32_at(b, at + 4);
    const uint32_t level = u32_at(b, at + 8);
    // The level is tested as a full 32-bit number, which lets the bundle parser later take just
    // its low byte without losing anything.
    return id >= 1000 && id <= 1500 && level >= 1 && level <= 5;
}

bool wing_at(ByteView b, size_t at) {
    const uint32_t id = u32_at(b, at);
    // The range and level tests come before the catalogue lookup, since this runs at nearly every
    // offset of a bundle.
    return id >= kMinWingId && id <= kMaxWingId && b[at + 4] <= kMaxWingLevel && gamedata::is_catalogued_wing(id);
}

struct Run {
    size_t start = 0;
    size_t count = 0;
};

// The longest run of consecutive records (the earlier one on a tie); the
// walk restarts after each run.
template <typename IsRecord>
Run longest_run(ByteView b, size_t width, IsRecord is_record) {
    Run best;
    const size_t n = b.size();
    size_t k = 0;
    while (k + width <= n) {
        if (!is_record(b, k)) {
            ++k;
            continue;
        }
        // Records must touch: with width 5, three records from offset 10 end at 25, and the search
        // goes on from there. Runs that would start inside this one are not tried.
        size_t end = k;
        size_t count = 0;
        while (end + width <= n && is_record(b, end)) {
            ++count;
            end += width;
        }
        if (count > best.count) best = Run{k, count};
        k = end;
    }
    return best;
}

void add_row(store::StatMap& sums, const gamedata::StatRow& row) {
    for (const auto& [token, value] : row) sums[token] += value;
}

// A vector of sixteen bytes. Comparing two of them gives FF in each lane that matches and 00 in
// the others.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// The first offset from `from` on where 01 00 00 00 00 starts, or the size.
// Every inflated bundle is searched and nearly none holds the wing list:
// sixteen offsets are tried at once.
size_t next_wing_list_head(ByteView b, size_t from) {
    const size_t n = b.size();
    const uint8_t* data = b.data();
    size_t i = from;
    // Five loads of sixteen bytes, each one byte further on, reach up to i + 20; this bound keeps
    // the last one inside the buffer.
    for (; i + 20 <= n; i += 16) {
        Bytes16 v[5];
        for (size_t k = 0; k < 5; ++k) std::memcpy(&v[k], data + i + k, 16);
        // Lane j of v[k] holds the byte at i + j + k, so a lane of the result is FF just where all
        // five bytes of the head match from i + j on.
        const Bytes16 head = (Bytes16)(v[0] == 0x01) & (Bytes16)((v[1] | v[2] | v[3] | v[4]) == 0);
        uint64_t halves[2];
        std::memcpy(halves, &head, 16);
        // The lowest set bit gives the first matching lane on a little-endian machine: a match in
        // lane 3 first sets bit 24, and 24 / 8 = 3.
        if (halves[0] != 0) return i + static_cast<size_t>(std::countr_zero(halves[0])) / 8;
        if (halves[1] != 0) return i + 8 + static_cast<size_t>(std::countr_zero(halves[1])) / 8;
    }
    // The last offsets, fewer than twenty bytes from the end, are tried one by one.
    for (; i + 5 <= n; ++i) {
        if (data[i] == 0x01 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 0 && data[i + 4] == 0) return i;
    }
    return n;
}


}  // namespace

// Finds the equipped wing: the five-byte head, a count, then that many records of a one-byte
// position and a wing id. The id of the first record is returned. An empty catalogue gives none,
// as no id could be confirmed.
std::optional<uint32_t> parse_genus_pets_small(ByteView b) {
    const size_t n = b.size();
    if (n < 6 || gamedata::wing_catalogue().empty()) return std::nullopt;
    for (size_t i = next_wing_list_head(b, 0); i + 6 <= n; i = next_wing_list_head(b, i + 1)) {
        const uint8_t count = b[i + 5];
        // A count of 2 needs 6 + 2 * 5 = 16 bytes from the head on. A head that fails here or
        // below is not final: the search resumes one byte later.
        if (count < 1 || count > kMaxEquippedWings || i + 6 + kWingRecord * count > n) continue;
        bool listed = true;
        for (size_t j = 0; j < count && listed; ++j) {
            const size_t at = i + 6 + kWingRecord * j;
            // Positions must run 1, 2, 3 and so on, and one unknown wing rejects the whole list.
            listed = b[at] == j + 1 && gamedata::is_catalogued_wing(u32_at(b, at + 1));
        }
        if (listed) return u32_at(b, i + 7);
    }
    return std::nullopt;
}

// Runs the searches for groups, pets, owned wings and the equipped wing independently over the
// same bytes. Any one of them is enough for a capture; none is returned only when all four find
// nothing.
std::optional<store::LocalPlayerBonuses> parse_genus_pets_bundle(ByteView b) {
    const size_t n = b.size();

    // Genus groups: a head "03 01 x" with entry 0, then entries 1..8, each up
    // to five bytes after the previous one; fewer than three entries is no
    // group.
    std::vector<Group> groups;
    Group group;  // reused: built once, not at every byte
    for (size_t i = 0; i + kGroupHead < n;) {
        if (!(b[i] == 3 && b[i + 1] == 1 && b[i + 2] >= 1 && b[i + 2] <= 9 &&
              entry_at(b, i + 3, 0, group.entries[0]))) {
            ++i;
            continue;
        }
        group.count = 1;
        size_t p = i + kGroupHead;
        for (uint8_t k = 1; k <= kMaxEntryIndex; ++k) {
            bool found = false;
            // Entry 1 may start anywhere from i + 15 to i + 20, and the first offset that fits is
            // taken. Each later entry is sought in the same way from the end of the one before.
            for (size_t q = p; q <= p + kMaxGap && q + kEntry <= n; ++q) {
                if (entry_at(b, q, k, group.entries[group.count])) {
                    group.count += 1;
                    p = q + kEntry;
                    found = true;
                    break;
                }
            }
            // The first missing index ends the group, so the indices kept have no holes and the
            // count is the last index plus one.
            if (!found) break;
        }
        if (group.count >= kMinGroupEntries) {
            groups.push_back(group);
            // An accepted group is jumped over so that its bytes are not searched again; a
            // rejected one moves the search by a single byte, since a real head may lie inside it.
            i = p;
        } else {
            ++i;
        }
    }

    const Run pets = n >= kPetRecord ? longest_run(b, kPetRecord, pet_at) : Run{};
    Run wings;
    if (n >= kWingRecord && !gamedata::wing_catalogue().empty()) {
        wings = longest_run(b, kWingRecord, wing_at);
        // One or two matching wing records are not taken as a list. Pets have no such minimum: a
        // single pet record counts.
        if (wings.count < kMinWingRun) wings = Run{};
    }
    const std::optional<uint32_t> equipped = parse_genus_pets_small(b);
    if (groups.empty() && pets.count == 0 && wings.count == 0 && !equipped) return std::nullopt;

    store::LocalPlayerBonuses capture;
    size_t slots = 0;
    for (const Group& g : groups) slots += g.count;
    capture.genus.reserve(slots);
    for (size_t position = 0; position < groups.size(); ++position) {
        // The type follows only from the order in which groups were found; a sixth group and later
        // ones are "Unknown".
        const std::string_view type = position < std::size(kGenusTypes) ? kGenusTypes[position] : "Unknown";
        const Group& g = groups[position];
        for (size_t e = 0; e < g.count; ++e) {
            const Entry& entry = g.entries[e];
            store::GenusSlot slot;
            slot.genus_type = std::string(type);
            slot.slot = entry.index;
            slot.grade = entry.grade;
            slot.optid = entry.stat;
            slot.value = static_cast<int64_t>(entry.value);
            // A stat without catalogue data keeps its slot and its number, only without token and
            // name.
            if (const auto* info = gamedata::genus_stat_info(entry.stat)) {
                slot.stat = info->token;
                slot.name = std::string(gamedata::genus_stat_display_name(*info));
            }
            capture.genus.push_back(std::move(slot));
        }
    }

    capture.pet_count = static_cast<uint32_t>(pets.count);
    // With no pet run the owned list stays unset, which apply_genus_pet_pairs treats as not known,
    // not as empty.
    if (pets.count > 0) {
        std::vector<store::OwnedPet> owned;
        owned.reserve(pets.count);
        for (size_t r = 0; r < pets.count; ++r) {
            const size_t at = pets.start + r * kPetRecord;
            owned.push_back(store::OwnedPet{u32_at(b, at + 4), b[at + 8]});
        }
        // A bundle's pet gives the rows of every level it has passed.
        for (const store::OwnedPet& pet : owned) {
            const auto group = gamedata::pet_group_of(pet.pet_id);
            if (!group) continue;
            // A pet of level 3 adds the rows of levels 1, 2 and 3; a level without a row adds
            // nothing.
            for (uint8_t level = 1; level <= pet.level; ++level) {
                if (const auto* row = gamedata::genus_group_level_stats(*group, level)) add_row(capture.pet_effects, *row);
            }
        }
        capture.owned_pets = std::move(owned);
    }

    // Zero stands for no equipped wing, which is why the comparison for each wing below tests for
    // it first.
    capture.equipped_wing_id = equipped.value_or(0);
    capture.wings.reserve(wings.count);
    for (size_t r = 0; r < wings.count; ++r) {
        const size_t at = wings.start + r * kWingRecord;
        store::WingEntry wing;
        wing.wing_id = u32_at(b, at);
        wing.level = b[at + 4];
        if (const auto* row = gamedata::wing_info(wing.wing_id)) {
            wing.name = row->name_en;
            wing.grade = row->grade;
            wing.equip_stats = row->equip_stats;
            wing.owned_effects = gamedata::wing_owned_effects(*row, wing.level);
        }
        wing.equipped = capture.equipped_wing_id != 0 && wing.wing_id == capture.equipped_wing_id;
        capture.wings.push_back(std::move(wing));
    }
    return capture;
}

void hold_pending_bonuses(StreamProcessor& processor, store::LocalPlayerBonuses capture) {
    if (processor.store) store::hold_pending_bonuses(*processor.store, std::move(capture));
}

// Replaces the pets and rebuilds count and effects from nothing, so `pets` must be the complete
// list and not just the changed ones. A pet without a group stays listed but adds no effects.
void apply_owned_pets(store::LocalPlayerBonuses& record, std::vector<store::OwnedPet> pets) {
    record.pet_count = static_cast<uint32_t>(pets.size());
    record.pet_effects.clear();
    // The collection's pet gives the row of its own level only.
    for (const store::OwnedPet& pet : pets) {
        const auto group = gamedata::pet_group_of(pet.pet_id);
        if (!group) continue;
        if (const auto* row = gamedata::genus_group_level_stats(*group, pet.level)) add_row(record.pet_effects, *row);
    }
    record.owned_pets = std::move(pets);
}

// Adds soul gains to a record and tells whether it should be saved. The list of farmed pets is
// updated in any case; levels and effects only when both the soul counts and the owned pets are
// known, and then the result is true even if no level rose.
bool apply_genus_pet_pairs(store::LocalPlayerBonuses& record, const PetSoulPairs& pairs) {
    const std::vector<uint32_t> before = record.farming_pet_ids;
    for (const auto& [pet, amount] : pairs) {
        if (amount == 0) continue;
        // Removing before inserting keeps each pet once, with the latest in front: a gain for 9
        // turns 7, 9 into 9, 7. Of several gains in one message, the last ends up first.
        std::erase(record.farming_pet_ids, pet);
        record.farming_pet_ids.insert(record.farming_pet_ids.begin(), pet);
    }
    const bool farming_changed = record.farming_pet_ids != before;
    if (!record.pet_souls || !record.owned_pets) return farming_changed;

    auto& souls = *record.pet_souls;
    auto& owned = *record.owned_pets;
    for (const auto& [id, amount] : pairs) {
        const uint32_t pet = id;
        auto listed = std::find_if(owned.begin(), owned.end(), [pet](const store::OwnedPet& p) { return p.pet_id == pet; });
        uint8_t level = listed == owned.end() ? 0 : listed->level;
        // A pet at the top level gathers no more souls, so its stored count is left alone.
        if (level >= kTopSoulLevel) continue;
        uint32_t& count = souls[pet];
        // The sum stops at the largest 32-bit value instead of wrapping round to a small one.
        count = amount > std::numeric_limits<uint32_t>::max() - count ? std::numeric_limits<uint32_t>::max()
                                                                      : count + amount;
        // One gain can raise several levels. From level 0 with 3 souls, a gain of 30 makes 33:
        // minus 5 leaves 28 at level 1, minus 25 leaves 3 at level 2, and 3 is short of 75.
        while (level < kTopSoulLevel && count >= kSoulThresholds[level]) {
            count -= kSoulThresholds[level];
            level += 1;
        }
        if (level >= kTopSoulLevel) count = 0;
        // Still below the first threshold: the souls are remembered, but the pet does not count as
        // owned yet.
        if (level == 0) continue;
        if (listed != owned.end()) {
            listed->level = level;
        } else {
            owned.push_back(store::OwnedPet{pet, level});
        }
    }
    std::vector<store::OwnedPet> sorted = owned;
    std::sort(sorted.begin(), sorted.end(),
              [](const store::OwnedPet& a, const store::OwnedPet& b) { return a.pet_id < b.pet_id; });
    // The effects are rebuilt from the whole list, so rows of levels now left behind drop out. The
    // sorted copy is handed over because `owned` refers to the very list that is replaced.
    apply_owned_pets(record, std::move(sorted));
    return true;
}

// Applies one message of gains to the held login capture or to the player's own record. Without a
// store, or outside login without a known own character, the gains are dropped.
void handle_genus_pets_packet(StreamProcessor& processor, const PetSoulPairs& pairs) {
    if (!processor.store) return;
    store::StoreLock& store = *processor.store;
    auto& s = store.data;
    std::optional<store::BonusesCacheSnapshot> snapshot;
    {
        std::unique_lock lock(store.mutex);
        const int64_t now = store::store_now_ms();
        if (s.pending_login_bonuses) {
            // During login only the held capture learns the gains, and only
            // within its window; it is merged when the character is named.
            if (store::held_within_login_window(s.pending_login_bonuses->first, now)) {
                apply_genus_pet_pairs(s.pending_login_bonuses->second, pairs);
            }
            return;
        }
        if (!s.own_identity) return;
        std::optional<store::LocalPlayerBonuses> record;
        // The live record is used only if it belongs to the current character; otherwise the one
        // filed under the character's key is taken, so gains never land on another character.
        if (s.own_bonuses && store::same_character(s.own_bonuses->identity, *s.own_identity)) {
            record = s.own_bonuses;
        } else if (auto key = store::stable_character_key(*s.own_identity)) {
            if (auto entry = s.bonuses_by_character.find(*key); entry != s.bonuses_by_character.end()) {
                record = entry->second;
            }
        }
        // Nothing is merged or saved when there is no record yet or the gains changed nothing.
        if (!record || !apply_genus_pet_pairs(*record, pairs)) return;
        snapshot = store::merge_local_bonuses(s, std::move(*record));
    }
    // Saved after the block above has released the lock, so other users of the store do not wait
    // for the cache to be written.
    if (snapshot) store::save_genus_pets_cache(store, *snapshot);
}

void record_equipped_wing(StreamProcessor& processor, uint32_t wing) {
    if (processor.store) store::record_equipped_wing(*processor.store, wing);
}

}  // namespace protocol
