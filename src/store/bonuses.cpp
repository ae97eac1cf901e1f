// The own character's identity and bonuses.

#include "store/bonuses.h"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "common/file_io.h"
#include "common/json_reader.h"
#include "logging/logger.h"
#include "store/cache_records.h"
#include "store/caches.h"
#include "store/internal.h"

namespace store {

using namespace internal;

namespace {

// Only A to Z are folded; all other bytes, those of multi-byte characters included, must match
// exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A capture holding nothing but an equipped wing id is not empty, so a wing recorded before the
// character was known is still adopted.
bool is_empty_capture(const LocalPlayerBonuses& b) {
    return b.genus.empty() && (!b.pet_souls || b.pet_souls->empty()) && b.wings.empty() && b.pet_count == 0 &&
           b.equipped_wing_id == 0;
}

void log_dropped_pending(const LocalPlayerBonuses& held, int64_t age_ms) {
    LOG_INFO(kTarget,
             "[BONUSES_PENDING] dropped: {} genus, {} wings captured {} s ago, no own-char followed within the login "
             "window",
             held.genus.size(), held.wings.size(), age_ms / 1000);
}

// The best cache entry of the same server and nickname whose job id fits:
// most genus slots, then most wings, then the highest pet count.
const LocalPlayerBonuses* best_entry_of_name(const DataStorage& s, const CharIdentity& identity) {
    const LocalPlayerBonuses* best = nullptr;
    // Tuples compare left to right: 10 genus slots with 2 wings outrank 9 slots with 20 wings. On
    // a full tie the entry met first in key order stays, because only a strictly higher rank
    // replaces it.
    auto rank = [](const LocalPlayerBonuses& b) { return std::make_tuple(b.genus.size(), b.wings.size(), b.pet_count); };
    for (const auto& [key, entry] : s.bonuses_by_character) {
        const CharIdentity& other = entry.identity;
        if (other.server_id != identity.server_id || other.nickname != identity.nickname) continue;
        // A job id of 0 on either side counts as unknown and fits any job.
        if (identity.job_id != 0 && other.job_id != 0 && other.job_id != identity.job_id) continue;
        if (!best || rank(entry) > rank(*best)) best = &entry;
    }
    return best;
}

// Captures are held, not merged, while no own character is known or its
// last own-character packet is older than the login window.
bool awaiting_own_character(const DataStorage& s, int64_t now) {
    return !s.own_identity || saturating_sub(now, s.last_own_char_ms) > kLoginWindowMs;
}

void mark_equipped_wing(LocalPlayerBonuses& b) {
    // Id 0 means the equipped wing is not known, so the flags stay as they are. With an id, the
    // flag is set on the matching wing and cleared on the others.
    if (b.equipped_wing_id == 0) return;
    for (WingEntry& wing : b.wings) wing.equipped = wing.wing_id == b.equipped_wing_id;
}

}  // namespace

// The limit itself still counts as inside, and so does a held time later than now, whose
// difference is negative.
bool held_within_login_window(int64_t held_ms, int64_t now_ms) {
    return saturating_sub(now_ms, held_ms) <= kLoginWindowMs;
}

bool is_keyed(const CharIdentity& identity) { return identity.server_id != 0 && !identity.nickname.empty(); }

// The job id is part of the key, so one name on one server has a separate cache entry per job,
// such as "1001:Name:3" and "1001:Name:4".
std::optional<std::string> stable_character_key(const CharIdentity& identity) {
    if (!is_keyed(identity)) return std::nullopt;
    return fmt::format("{}:{}:{}", identity.server_id, identity.nickname, identity.job_id);
}

// When both sides have a server and a nickname, the keys alone decide and char_no is ignored.
// Otherwise only an equal, non-zero char_no makes a match, so two identities without any of these
// are never the same.
bool same_character(const CharIdentity& a, const CharIdentity& b) {
    if (is_keyed(a) && is_keyed(b)) return stable_character_key(a) == stable_character_key(b);
    return a.char_no != 0 && a.char_no == b.char_no;
}

// Folds the earlier set into the new capture, which keeps its own identity. Captures can be
// partial, so a missing or lower value does not erase a better earlier one. The caller has to make
// sure that both sets belong to the same character, since nothing here compares identities.
void build_bonus_maps(const LocalPlayerBonuses& previous, LocalPlayerBonuses& capture) {
    if (!previous.genus.empty()) {
        std::map<std::pair<std::string, uint8_t>, GenusSlot> kept;
        auto offer = [&](const GenusSlot& slot) {
            auto [it, added] = kept.try_emplace({slot.genus_type, slot.slot}, slot);
            if (added) return;
            const GenusSlot& held = it->second;
            // Grade decides first, then value. Against a held slot of grade 3 and value 10, grade
            // 3 with value 12 wins and grade 2 with value 99 loses; on a tie the earlier slot
            // stays, as it was offered first.
            if (slot.grade > held.grade || (slot.grade == held.grade && slot.value > held.value)) it->second = slot;
        };
        for (const GenusSlot& slot : previous.genus) offer(slot);
        for (const GenusSlot& slot : capture.genus) offer(slot);
        capture.genus.clear();
        for (auto& [key, slot] : kept) capture.genus.push_back(std::move(slot));
    }

    // Count and effects move as a pair, so the effects always belong to the count beside them.
    // With equal counts the capture's own effects stay.
    if (previous.pet_count > capture.pet_count) {
        capture.pet_count = previous.pet_count;
        capture.pet_effects = previous.pet_effects;
    }

    for (uint32_t id : previous.farming_pet_ids) {
        if (std::find(capture.farming_pet_ids.begin(), capture.farming_pet_ids.end(), id) ==
            capture.farming_pet_ids.end()) {
            capture.farming_pet_ids.push_back(id);
        }
    }

    // Earlier pet souls are carried over only while no pet has gained a level since. A pet going
    // from level 2 to 3 leaves the souls unset rather than stale; a newly listed pet counts as a
    // gain only if its level is above 0.
    if (!capture.pet_souls) {
        bool newer = false;
        if (capture.owned_pets) {
            for (const OwnedPet& pet : *capture.owned_pets) {
                uint8_t before = 0;
                if (previous.owned_pets) {
                    for (const OwnedPet& old : *previous.owned_pets) {
                        if (old.pet_id == pet.pet_id) before = old.level;
                    }
                } else if (pet.level != 0) {
                    newer = true;
                }
                if (pet.level > before) newer = true;
            }
        }
        if (!newer) capture.pet_souls = previous.pet_souls;
    }

    // Both lists are joined by pet id with the higher level kept: levels 4 and 3 for one pet give
    // 4. A capture without a list takes over the earlier one.
    if (previous.owned_pets) {
        std::map<uint32_t, uint8_t> levels;
        auto offer = [&](const OwnedPet& pet) {
            auto [it, added] = levels.try_emplace(pet.pet_id, pet.level);
            if (!added) it->second = std::max(it->second, pet.level);
        };
        for (const OwnedPet& pet : *previous.owned_pets) offer(pet);
        if (capture.owned_pets) {
            for (const OwnedPet& pet : *capture.owned_pets) offer(pet);
        }
        std::vector<OwnedPet> merged;
        merged.reserve(levels.size());
        for (const auto& [id, level] : levels) merged.push_back(OwnedPet{id, level});
        capture.owned_pets = std::move(merged);
    }

    if (!previous.wings.empty()) {
        std::map<uint32_t, WingEntry> kept;
        auto offer = [&](const WingEntry& wing) {
            auto [it, added] = kept.try_emplace(wing.wing_id, wing);
            // At equal levels the earlier entry stays together with its equipped flag, so the
            // flags have to be set again after the merge.
            if (!added && wing.level > it->second.level) it->second = wing;
        };
        for (const WingEntry& wing : previous.wings) offer(wing);
        for (const WingEntry& wing : capture.wings) offer(wing);
        capture.wings.clear();
        for (auto& [id, wing] : kept) capture.wings.push_back(std::move(wing));
    }

    if (capture.equipped_wing_id == 0) capture.equipped_wing_id = previous.equipped_wing_id;
}

// The caller holds the store's write lock. Updates the set in memory and the character's cache
// entry, and answers a snapshot to be saved once that lock is released, or nullopt when the
// identity has no key to be cached under.
std::optional<BonusesCacheSnapshot> merge_local_bonuses(DataStorage& s, LocalPlayerBonuses capture) {
    if (s.own_bonuses) {
        const CharIdentity& held = s.own_bonuses->identity;
        // Two sets without any identity would fail same_character, yet they are merged as
        // belonging to the same unnamed character.
        const bool both_anonymous =
            held.char_no == 0 && capture.identity.char_no == 0 && !is_keyed(held) && !is_keyed(capture.identity);
        if (both_anonymous || same_character(held, capture.identity)) build_bonus_maps(*s.own_bonuses, capture);
    }
    // The wing id is kept in the store as well, so a capture that lacks it gets the one recorded
    // earlier, and a capture that has it updates the store.
    if (capture.equipped_wing_id != 0) {
        s.equipped_wing_id = capture.equipped_wing_id;
    } else if (s.equipped_wing_id != 0) {
        capture.equipped_wing_id = s.equipped_wing_id;
    }
    mark_equipped_wing(capture);
    // This copy is taken before the cached entry is folded in below, so what only the cache knows
    // goes into the cache entry and not into this set.
    s.own_bonuses = capture;
    auto key = stable_character_key(capture.identity);
    if (!key) return std::nullopt;
    if (auto entry = s.bonuses_by_character.find(*key); entry != s.bonuses_by_character.end()) {
        const LocalPlayerBonuses older = entry->second;
        build_bonus_maps(older, capture);
        // A wing kept from the older entry carries its old flag.
        mark_equipped_wing(capture);
    }
    s.bonuses_by_character.insert_or_assign(*key, std::move(capture));
    BonusesCacheSnapshot snapshot;
    // Numbered under the write lock, so a higher sequence is a later state of the map. The full
    // copy lets the file be written without holding that lock.
    snapshot.sequence = s.bonuses_cache_sequence.fetch_add(1) + 1;
    snapshot.chars.insert(s.bonuses_by_character.begin(), s.bonuses_by_character.end());
    return snapshot;
}

void save_genus_pets_cache(StoreLock& store, const BonusesCacheSnapshot& snapshot) {
    auto& s = store.data;
    // Exclusive, so that two savers cannot put an older snapshot last.
    std::unique_lock lock(s.data_dir.mutex);
    // If snapshot 8 reaches the disk first, 7 is skipped here. A failed write leaves the saved
    // number unchanged.
    if (!s.data_dir.value || snapshot.sequence < s.bonuses_cache_saved) return;
    const std::string text = common::json::to_text(BonusesCacheFile{2, snapshot.chars});
    auto written = common::replace_file_atomically(std::filesystem::path(*s.data_dir.value) / kBonusesFile, text);
    if (!written) {
        LOG_WARN(kTarget, "[CACHE] save failed: {}", written.error());
        return;
    }
    s.bonuses_cache_saved = snapshot.sequence;
}

// Makes the identity the own character, clears what belonged to another one and adopts a capture
// held during login. The checklist lock is released before the store's write lock is taken, and
// both files are written after that one is released.
void switch_bonuses_character(StoreLock& store, CharIdentity identity) {
    if (identity.char_no == 0) return;
    auto& s = store.data;
    {
        std::lock_guard lock(s.checklist.mutex);
        ChecklistState& checklist = s.checklist.value;
        if (checklist.active_key) {
            auto it = checklist.characters.find(*checklist.active_key);
            // Same server and nickname but another job: the active checklist entry is corrected in
            // place and marked dirty.
            if (it != checklist.characters.end() && it->second.server_id == identity.server_id &&
                equal_ignoring_ascii_case(it->second.nickname, identity.nickname) &&
                it->second.job_id != identity.job_id) {
                it->second.job_id = identity.job_id;
                checklist.dirty = true;
            }
        }
    }

    bool unchanged = false;
    std::optional<BonusesCacheSnapshot> snapshot;
    {
        WriteLock lock(store.mutex);
        if (auto key = stable_character_key(identity)) {
            if (auto entry = s.bonuses_by_character.find(*key); entry != s.bonuses_by_character.end()) {
                const uint32_t seen = entry->second.identity.char_no;
                const uint32_t read = identity.char_no;
                if (seen != 0) {
                    // Only bits present in both the cached and the new number are kept. Cached
                    // 0x1234 and read 0x81234 give 0x1234, dropping 0x80000; with no bits in
                    // common the number is used as read.
                    const uint32_t common_bits = seen & read;
                    if (common_bits != 0 && common_bits != read) {
                        LOG_INFO(kTarget,
                                 "[CHAR_NO_CANON] {} read {} but {} was seen before → using {} (session flag bits "
                                 "{:#x} dropped)",
                                 log_text(*key), read, seen, common_bits, read & ~common_bits);
                    }
                    if (common_bits != 0) identity.char_no = common_bits;
                }
            }
        }
        const int64_t now = store_now_ms();
        // Compared after the bits are dropped and before own_identity is overwritten, so a number
        // differing only in dropped bits counts as unchanged.
        unchanged = s.own_identity && *s.own_identity == identity;
        // The old character's wing, bonuses and hidden-cube data must go before the held capture
        // is merged below, or they would be mixed into the new character's set.
        if (!s.own_identity || !same_character(*s.own_identity, identity)) {
            s.equipped_wing_id = 0;
            if (auto dropped = std::exchange(s.own_bonuses, std::nullopt)) {
                LOG_INFO(kTarget,
                         "[BONUSES_SWITCH] own-char names {}:{} — dropping in-memory bonuses of {}:{} ({} genus, {} "
                         "wings, {} pets)",
                         identity.server_id, log_text(identity.nickname), dropped->identity.server_id,
                         log_text(dropped->identity.nickname), dropped->genus.size(), dropped->wings.size(),
                         dropped->pet_count);
            }
            {
                std::lock_guard cube(s.hidden_cube_session.mutex);
                reset_hidden_cube_session(s.hidden_cube_session.value);
            }
            std::unique_lock events(s.world_event_lock);
            std::erase_if(s.world_events, [](const WorldEventSpawn& e) { return e.kind == "hiddenCube"; });
        }
        // Set for a repeated identity too, so each own-character packet restarts the login window.
        s.last_own_char_ms = now;
        s.own_identity = identity;
        {
            std::optional<std::string> key;
            // Without a regional server and a nickname the merchant state is rescoped to no key.
            if (is_regional_server(identity.server_id) && !identity.nickname.empty()) {
                key = stable_character_key(identity);
            }
            std::lock_guard skins(s.merchant_skin_cache.mutex);
            rescope_merchant_state(s.merchant_skin_cache.value, std::move(key), now);
        }
        if (!unchanged) s.identity_generation += 1;

        // The exchange empties the holding place whatever happens next, so a capture is adopted at
        // most once.
        if (auto pending = std::exchange(s.pending_login_bonuses, std::nullopt)) {
            const int64_t age = saturating_sub(now, pending->first);
            LocalPlayerBonuses& capture = pending->second;
            if (age > kLoginWindowMs) {
                log_dropped_pending(capture, age);
            } else if (!is_empty_capture(capture)) {
                LOG_INFO(kTarget,
                         "[BONUSES_PENDING] adopted by own-char {}:{} — {} genus, {} wings, {} pets (held {} ms)",
                         identity.server_id, log_text(identity.nickname), capture.genus.size(), capture.wings.size(),
                         capture.pet_count, age);
                // The capture was held without a known owner, so it gets the identity before the
                // merge looks for a match and a cache key.
                capture.identity = identity;
                snapshot = merge_local_bonuses(s, std::move(capture));
            }
        }
    }
    if (snapshot) save_genus_pets_cache(store, *snapshot);
    if (unchanged) return;
    // The shared lock keeps the data folder from being changed during the write; the bonuses saver
    // has already released its exclusive lock on the same mutex.
    std::shared_lock dir(s.data_dir.mutex);
    if (!s.data_dir.value) return;
    // The store already holds the identity: a failed write only costs the next start's.
    const auto identity_path = std::filesystem::path(*s.data_dir.value) / kIdentityFile;
    if (auto written = common::replace_file_atomically(identity_path, common::json::to_text(identity)); !written) {
        LOG_WARN(kTarget, "[CACHE] could not write {}: {}", identity_path.string(), written.error());
    }
}

// Merges a capture at once when the own character was named recently, and otherwise holds it for
// switch_bonuses_character to adopt.
void hold_pending_bonuses(StoreLock& store, LocalPlayerBonuses capture) {
    auto& s = store.data;
    std::optional<BonusesCacheSnapshot> snapshot;
    {
        WriteLock lock(store.mutex);
        const int64_t now = store_now_ms();
        const int64_t since_own_char = saturating_sub(now, s.last_own_char_ms);
        if (awaiting_own_character(s, now)) {
            if (auto held = std::exchange(s.pending_login_bonuses, std::nullopt)) {
                const int64_t age = saturating_sub(now, held->first);
                if (age > kLoginWindowMs) {
                    log_dropped_pending(held->second, age);
                } else {
                    // Partial captures of one login add up in the newest one, including a wing id
                    // held by record_equipped_wing.
                    build_bonus_maps(held->second, capture);
                }
            }
            LOG_INFO(kTarget,
                     "[BONUSES_PENDING] login capture held until own-char names the character: {} genus, {} wings, {} "
                     "pets (last own-char {} s ago)",
                     capture.genus.size(), capture.wings.size(), capture.pet_count,
                     s.own_identity ? since_own_char / 1000 : int64_t{-1});
            // The held time restarts with each capture, so the window is counted from the latest
            // one.
            s.pending_login_bonuses = std::make_pair(now, std::move(capture));
            return;
        }

        // The identity is set here, because awaiting_own_character answers true without one.
        capture.identity = *s.own_identity;
        std::optional<LocalPlayerBonuses> previous;
        // The set in memory comes before the cache, which is consulted only when this session has
        // none.
        if (s.own_bonuses) {
            previous = s.own_bonuses;
        } else if (auto key = stable_character_key(capture.identity)) {
            if (auto entry = s.bonuses_by_character.find(*key); entry != s.bonuses_by_character.end()) {
                previous = entry->second;
            } else if (const LocalPlayerBonuses* best = best_entry_of_name(s, capture.identity)) {
                previous = *best;
            }
        }
        if (previous && same_character(previous->identity, capture.identity)) build_bonus_maps(*previous, capture);
        snapshot = merge_local_bonuses(s, std::move(capture));
    }
    if (snapshot) save_genus_pets_cache(store, *snapshot);
}

void record_equipped_wing(StoreLock& store, uint32_t wing_id) {
    auto& s = store.data;
    std::optional<BonusesCacheSnapshot> snapshot;
    {
        WriteLock lock(store.mutex);
        const int64_t now = store_now_ms();
        if (awaiting_own_character(s, now)) {
            auto& pending = s.pending_login_bonuses;
            // An expired capture is replaced by an empty one so that the wing is not attached to
            // old data. One still inside the window keeps its contents and its held time.
            if (!pending || !held_within_login_window(pending->first, now)) {
                if (pending) log_dropped_pending(pending->second, saturating_sub(now, pending->first));
                pending = std::make_pair(now, LocalPlayerBonuses{});
            }
            pending->second.equipped_wing_id = wing_id;
            return;
        }
        // Stored even when there are no bonuses yet; merge_local_bonuses gives the id to the next
        // capture that lacks one.
        s.equipped_wing_id = wing_id;
        if (s.own_bonuses) {
            // Merging a changed copy reuses the usual path, which sets the wing flags again and
            // updates the cache entry.
            LocalPlayerBonuses change = *s.own_bonuses;
            change.equipped_wing_id = wing_id;
            snapshot = merge_local_bonuses(s, std::move(change));
        }
    }
    if (snapshot) save_genus_pets_cache(store, *snapshot);
}

}  // namespace store
