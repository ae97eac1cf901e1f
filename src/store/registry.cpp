// The entity registry: NPC names, mobs, summons and owners, party rosters.

#include "store/registry.h"

#include <algorithm>

#include "logging/logger.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/internal.h"

namespace store {

using namespace internal;

// ---------------------------------------------------------------------------
// Names of NPC codes.

std::string npc_name_of(const NpcNameTable& table, MobCode code) {
    // The name table has a mutex of its own, apart from the store's. The name is returned as a
    // copy, so it outlives the lock; an unknown code gives an empty string.
    std::shared_lock lock(table.mutex);
    auto it = table.npcs.find(code);
    return it == table.npcs.end() ? std::string() : it->second.name;
}

bool npc_is_boss(const NpcNameTable& table, MobCode code) {
    std::shared_lock lock(table.mutex);
    auto it = table.npcs.find(code);
    return it != table.npcs.end() && it->second.is_boss;
}

// ---------------------------------------------------------------------------
// Mobs.

bool append_mob(StoreLock& store, EntityId entity, MobCode code, bool trusted) {
    // Read as signed, zero and codes with the top bit set are refused: 0x80000000 becomes
    // -2147483648.
    if (static_cast<int32_t>(code) <= 0) return false;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // A nickname marks a player. This comes before `trusted` is looked at, so even a trusted code
    // cannot turn a named entity into a mob.
    if (const std::string* name = s.nicknames.get(entity)) {
        LOG_TRACE(kTarget, "[MOB_REJECT] entity={} mob_code={}: has nickname '{}', not a mob", signed_id(entity),
                  code, log_text(*name));
        return false;
    }
    const MobCode* own = s.mob_codes.get(entity);
    // Four cases skip the scan below: the entity already has this code, the code was finalized,
    // the caller is trusted, or the store holds no mob codes yet.
    bool accept = (own && *own == code) || s.finalized_mob_codes.contains(code) || trusted || s.mob_codes.empty();
    if (!accept) {
        bool blocked = false;
        // An untrusted code is refused while another entity with the same code is a fight target
        // and not marked dead or killed. If entity 20 is being fought with code 500, an untrusted
        // 500 for entity 31 is refused; once 20 is marked dead, it no longer blocks.
        for (const auto& [other, other_code] : s.mob_codes) {
            if (other != entity && other_code == code && s.target_fights.contains(other) &&
                !s.has_any(other, kFlagDead | kFlagConfirmedKill)) {
                blocked = true;
                break;
            }
        }
        if (blocked) {
            EntityId owner = 0;
            for (const auto& [other, other_code] : s.mob_codes) {
                if (other != entity && other_code == code && s.target_fights.contains(other)) {
                    owner = other;
                    break;
                }
            }
            LOG_TRACE(kTarget, "[MOB_SCAN] rejected mob_code={} for entity={}: already owned by active combat target {}",
                      code, signed_id(entity), signed_id(owner));
            return false;
        }
    }
    s.mob_codes[entity] = code;
    // An accepted mob cannot stay in the player set.
    s.players.erase(entity);
    return true;
}

bool recycle_dead_mob(StoreLock& store, EntityId entity, MobCode old_code, MobCode new_code) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (old_code == new_code) return false;
    // The caller's old_code may be out of date by now, so it is compared again under the write
    // lock. A mismatch leaves everything as it is.
    if (const MobCode* code = s.mob_codes.get(entity); !code || *code != old_code) return false;
    // Death needs a recorded HP of exactly 0; an entity without an HP entry is not recycled.
    auto hp = s.current_hp.find(entity);
    if (hp == s.current_hp.end() || hp->second != 0) return false;

    // State kept under this id must go, or the next NPC to use the id would inherit the old one's
    // fight, HP and boss marks. new_code is not stored here: the entity is left without a code
    // until the caller records one.
    s.target_fights.erase(entity);
    remove_hit_ledger(s, entity);
    s.forget(entity, kHasMobCode | kFlagDead | kFlagConfirmedKill | kFlagBoss);
    s.max_hp.erase(entity);
    s.current_hp.erase(entity);
    s.hp_streaks.erase(entity);
    s.boss_reset_candidates.erase(entity);
    s.battle_state.erase(entity);
    s.death_time_ms.erase(entity);
    s.boss_mob_codes.erase(entity);
    s.boss_registered_ms.erase(entity);
    s.entity_names.erase(entity);
    clear_deaths(s);
    LOG_INFO(kTarget, "[MOB_RECYCLE] entity={} old_code={} new_code={} dead NPC state cleared", signed_id(entity),
             old_code, new_code);
    return true;
}

// Overwrites without the tests of append_mob, and leaves the player set alone.
void set_mob_code(StoreLock& store, EntityId entity, MobCode code) {
    WriteLock lock(store.mutex);
    store.data.mob_codes[entity] = code;
}

std::optional<MobCode> mob_code_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.mob_codes, entity);
}

bool has_mob_code(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.mob_codes.contains(entity);
}

// The NPC entities are the ones a creation message named as an NPC; an id
// the game reused for a player that carries a nickname is no NPC any more.
bool is_npc_entity(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.entity_names.contains(entity) && !store.data.nicknames.contains(entity);
}

// The window is open at its end: a code finalized at 10000 counts as recent at 12999 but not at
// 13000. The clock is read before the lock, so a stamp written during the wait can lie after
// `now`; the difference is then negative and still counts as recent.
bool mob_code_recently_finalized(StoreLock& store, MobCode code) {
    int64_t now = store_now_ms();
    ReadLock lock(store.mutex);
    auto it = store.data.finalized_mob_codes.find(code);
    return it != store.data.finalized_mob_codes.end() && now - it->second < 3000;
}

std::optional<std::string> spawn_name_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.entity_names, entity);
}

void set_entity_name(StoreLock& store, EntityId entity, std::string name) {
    WriteLock lock(store.mutex);
    store.data.entity_names[entity] = std::move(name);
}

// ---------------------------------------------------------------------------
// Summons and owners.

namespace {

// The entity becomes a summon of `owner`, no longer a player.
void make_summon(DataStorage& s, EntityId summon, EntityId owner) {
    // Replaces an earlier owner without repairing what was credited to it. link_summon_owner and
    // bind_spirit_to_master do that repair before they call this.
    s.summons.insert(summon);
    s.forget(summon, kFlagPlayer);
    s.summon_owner[summon] = owner;
}

}  // namespace

bool drop_owner(DataStorage& s, EntityId entity) {
    const EntityId* owner = s.summon_owner.get(entity);
    if (!owner) return false;
    // Copied because the pointer leads into the table and must not be used after the erase. The
    // repair then runs with the link already gone.
    const EntityId previous = *owner;
    s.summon_owner.erase(entity);
    repair_identity_attribution(s, entity, previous);
    return true;
}

void link_summon_owner(StoreLock& store, EntityId entity, EntityId owner) {
    if (!is_valid_entity(entity) || entity == owner) return;
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // Masking both bits and comparing with one tests two things at once: the entity must have a
    // mob code and must not have a nickname.
    if ((s.facts(entity) & (kHasNickname | kHasMobCode)) != kHasMobCode) return;
    // Refuses a link that would close a loop: when 5 already resolves to 9, 9 cannot become a
    // summon of 5.
    if (resolve_owner_chain(owner, s.summon_owner) == entity) return;
    // A change of owner is repaired first, while the earlier owner can still be read; make_summon
    // overwrites it.
    if (const EntityId* earlier = s.summon_owner.get(entity); earlier && *earlier != owner) {
        repair_identity_attribution(s, entity, *earlier);
    }
    // unlink_summon acts only on entities in this set, so this entry is what lets the link be
    // undone later.
    s.summon_candidates.insert(entity);
    make_summon(s, entity, owner);
    s.identity_generation += 1;
    purge_friendly_combat(s);
}

void unlink_summon(StoreLock& store, EntityId entity) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // The erase doubles as the test: an entity that is not a candidate keeps its owner and its
    // summon mark.
    if (s.summon_candidates.erase(entity) == 0) return;
    drop_owner(s, entity);
    s.summons.erase(entity);
    s.identity_generation += 1;
}

void link_confirmed_summon(StoreLock& store, EntityId summon, EntityId owner) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // Fewer tests than in force_link: a mob code, a class conflict or a running fight does not
    // stop a confirmed link. The parameters here are summon, then owner, the reverse of
    // link_summon and force_link, and both have the same type, so a swap still compiles.
    if (summon == owner || has_nickname(s, summon)) return;
    LOG_TRACE(kTarget, "Summon confirmed (5F 00): {} owned by {}", signed_id(summon), signed_id(owner));
    make_summon(s, summon, owner);
    purge_friendly_combat(s);
}

namespace {

// A conflict needs two known classes that differ; a missing or unknown class on either side is
// none.
bool classes_conflict(const DataStorage& s, EntityId a, EntityId b) {
    const ClassIndex* ca = s.class_by_entity.get(a);
    const ClassIndex* cb = s.class_by_entity.get(b);
    return ca && cb && *ca != kUnknownClass && *cb != kUnknownClass && *ca != *cb;
}

}  // namespace

void link_summon(StoreLock& store, EntityId owner, EntityId summon) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // The weakest of the links: it yields to a nickname, a player mark or a hostile mark on the
    // summon, and refuses an owner that is a mob or has an owner itself.
    if (s.has_any(summon, kHasNickname | kFlagPlayer | kFlagHostileTarget) || s.has_any(owner, kHasOwner | kHasMobCode) ||
        classes_conflict(s, summon, owner)) {
        return;
    }
    LOG_TRACE(kTarget, "Summon linked: {} owned by {}", signed_id(summon), signed_id(owner));
    // Records the owner alone. Unlike make_summon, it does not add the entity to `summons`, so
    // is_summon_entity can be false while has_summon_owner is true.
    s.summon_owner[summon] = owner;
}

void force_link(StoreLock& store, EntityId owner, EntityId summon) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (has_nickname(s, summon)) return;
    if (s.mob_codes.contains(owner)) {
        LOG_TRACE(kTarget, "force_link rejected: owner {} is a mob", signed_id(owner));
        return;
    }
    // Not being a mob is not enough; the owner needs a player mark or a nickname of its own.
    if (!s.has_any(owner, kFlagPlayer | kHasNickname)) {
        LOG_TRACE(kTarget, "force_link rejected: owner {} is not a known player", signed_id(owner));
        return;
    }
    // An entity that is being fought as a target must not turn into someone's summon.
    if (s.target_fights.contains(summon)) {
        LOG_TRACE(kTarget, "force_link rejected: summon_id {} is a damage target", signed_id(summon));
        return;
    }
    if (classes_conflict(s, summon, owner)) return;
    make_summon(s, summon, owner);
    purge_friendly_combat(s);
    LOG_TRACE(kTarget, "Force-linked unnamed phantom: {} owned by {}", signed_id(summon), signed_id(owner));
}

void bind_spirit_to_master(DataStorage& s, EntityId spirit, EntityId master, std::string_view reason) {
    // The held link is dropped even when the next test refuses the binding. The caller holds the
    // write lock.
    s.held_spirit_links.erase(spirit);
    if (spirit == master || has_nickname(s, spirit)) return;
    // A different owner is repaired before it is replaced. The same owner with the summon mark
    // already set leaves nothing to do. The same owner without the mark, as link_summon leaves it,
    // goes on to be completed, with no generation step because the owner does not change.
    if (const EntityId* owner = s.summon_owner.get(spirit)) {
        if (*owner != master) {
            repair_identity_attribution(s, spirit, *owner);
            s.identity_generation += 1;
        } else if (s.summons.contains(spirit)) {
            return;
        }
    } else {
        s.identity_generation += 1;
    }
    s.spirits.erase(spirit);
    make_summon(s, spirit, master);
    purge_friendly_combat(s);
    LOG_INFO(kTarget, "[SPIRIT_NPC] entity={} bound to master {} ({})", signed_id(spirit), signed_id(master), reason);
}

bool is_summon_entity(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.summons.contains(entity);
}

bool has_summon_owner(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return store.data.summon_owner.contains(entity);
}

std::optional<EntityId> summon_owner_of(StoreLock& store, EntityId entity) {
    ReadLock lock(store.mutex);
    return find_copy(store.data.summon_owner, entity);
}

namespace {

// These two overloads give both kinds of owner table one look-up form, so follow_owners is written
// once.
const EntityId* owner_in(const HashMap<EntityId, EntityId>& owners, EntityId id) {
    auto found = owners.find(id);
    return found == owners.end() ? nullptr : &found->second;
}
const EntityId* owner_in(const EntityFieldMap<OwnerField>& owners, EntityId id) { return owners.get(id); }

// Climbs from owner to owner and returns the last one reached. With 7 owned by 5 and 5 by 3,
// entity 7 gives 3. The climb ends at an entity with no owner, before an owner whose signed id is
// not positive, at a repeat, or after 16 moves.
template <class Owners>
EntityId follow_owners(EntityId entity, const Owners& owners) {
    if (signed_id(entity) <= 0) return entity;
    // Most entities own themselves: one look-up answers, without the walk.
    const EntityId* first = owner_in(owners, entity);
    if (!first || signed_id(*first) <= 0) return entity;
    constexpr int kMaxMoves = 16;
    // The loop makes at most 15 passes and adds one id in each, so with the start no more than 16
    // of the 17 places are filled.
    EntityId visited[kMaxMoves + 1];
    visited[0] = entity;
    int count = 1;
    EntityId current = *first;
    for (int moves = 1;; ++moves) {
        // A repeat means a loop in the table: with 7 owned by 5 and 5 by 7, the climb from 7 comes
        // back to 7 and returns it.
        if (std::find(visited, visited + count, current) != visited + count) return current;
        visited[count++] = current;
        const EntityId* next = owner_in(owners, current);
        if (!next || signed_id(*next) <= 0) return current;
        current = *next;
        if (moves + 1 == kMaxMoves) return current;
    }
}

}  // namespace

EntityId follow_owner_chain(EntityId entity, const HashMap<EntityId, EntityId>& owners) {
    return follow_owners(entity, owners);
}
EntityId follow_owner_chain(EntityId entity, const EntityFieldMap<OwnerField>& owners) {
    return follow_owners(entity, owners);
}

// ---------------------------------------------------------------------------
// Copies for the combat processor and the views.

HashMap<EntityId, EntityId> summon_owner_copy(StoreLock& store) {
    // A copy lets the caller follow owners without the lock; links made later do not show in it.
    ReadLock lock(store.mutex);
    return store.data.summon_owner;
}

HashMap<EntityId, MobCode> mob_code_table_copy(StoreLock& store) {
    ReadLock lock(store.mutex);
    return store.data.mob_codes;
}

// ---------------------------------------------------------------------------
// Party rosters, force and party room.

void record_party_roster(StoreLock& store, uint64_t key, const std::vector<std::string>& nicknames) {
    int64_t now = store_now_ms();
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // While PvP hits are pending, a roster counts as activity. The max keeps the time from moving
    // backwards.
    if (!s.pvp_pending_hits.empty()) s.latest_hit_ms = std::max(s.latest_hit_ms, now);

    std::optional<std::string> own_name;
    // The local player's nickname comes first, then the own character's name. With neither, the
    // steps that look for the own name below are skipped.
    if (s.local_player_id) {
        own_name = find_copy(s.nicknames, static_cast<EntityId>(static_cast<int32_t>(*s.local_player_id)));
    }
    if (!own_name) own_name = s.own_char_name;

    auto contains = [](const std::vector<std::string>& list, std::string_view name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };

    // Has to be worked out before the erase below, which removes the entry it reads.
    bool earlier_held_own = false;
    if (!s.party_rosters.empty()) {
        if (own_name) {
            for (const auto& entry : s.party_rosters) {
                if (entry.key == key && contains(entry.nicknames, *own_name)) earlier_held_own = true;
            }
        }
        // A name belongs to one roster at a time, so the new list replaces the entry with its key
        // and also any entry that shares a name: a stored {a, b} goes when {b, c} arrives under
        // another key.
        std::erase_if(s.party_rosters, [&](const PartyRosterEntry& entry) {
            if (entry.key == key) return true;
            return std::any_of(entry.nicknames.begin(), entry.nicknames.end(),
                               [&](const std::string& name) { return contains(nicknames, name); });
        });
    }

    bool distinct = true;
    for (size_t i = 0; i < nicknames.size() && distinct; ++i) {
        for (size_t j = i + 1; j < nicknames.size(); ++j) {
            if (nicknames[i] == nicknames[j]) {
                distinct = false;
                break;
            }
        }
    }
    // Only lists of one to five different names are kept. The removal above has already happened,
    // so an empty list simply deletes the roster of its key.
    bool stored = !nicknames.empty() && nicknames.size() <= 5 && distinct;
    if (stored) push_bounded(s.party_rosters, PartyRosterEntry{now, key, nicknames}, kPartyRosterLimit);

    if (stored && own_name && contains(nicknames, *own_name)) {
        if (s.force_roster) {
            // The force roster survives only if one of its parties has this key; otherwise it
            // describes a force the own party is not in.
            bool carries_key = std::any_of(s.force_roster->parties.begin(), s.force_roster->parties.end(),
                                           [&](const ForceParty& party) { return party.party_id == key; });
            if (!carries_key) s.force_roster.reset();
        }
        s.bound_party_names.clear();
        for (const auto& name : nicknames) s.bound_party_names.insert(name);
        s.live_party.clear();
    } else if (earlier_held_own) {
        // The own name stood under this key before, and the new list lacks it or was not kept, so
        // no party is bound any more.
        s.bound_party_names.clear();
        s.live_party.clear();
    }
    // Counts up even when the list was not stored, since older rosters may have been removed.
    s.identity_generation += 1;
}

void set_room_member_online(StoreLock& store, uint64_t member_id, bool online) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    if (s.party_room) {
        for (auto& member : s.party_room->members) {
            // No early exit: each row with this id is set.
            if (member.member_id == member_id) member.online = online;
        }
    }
    s.identity_generation += 1;
}

void clear_party_room(StoreLock& store) {
    WriteLock lock(store.mutex);
    auto& s = store.data;
    // Without a room nothing changes, so the generation stays too; set_room_member_online, in
    // contrast, raises it even when no member matched.
    if (!s.party_room) return;
    s.party_room.reset();
    s.identity_generation += 1;
}


}  // namespace store
