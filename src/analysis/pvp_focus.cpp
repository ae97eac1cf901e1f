/*
 * Switches the store between showing all hits and showing fights that concern the local player,
 * and copies or summarises the per-target fights for a pass. Held hits are taken out under the
 * write lock, sorted into stale, concerning and still waiting, and the concerning ones are
 * recorded after the lock is gone. The scope copy runs under one read lock and takes one of two
 * roads: a walk over the store's fights, or an update of kept notes from the store's change log.
 * Both fill the same digest, whose signature is a sum of per-fight marks and so does not depend on
 * the order of the fights.
 */
#include "analysis/pvp_focus.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "analysis/arith_util.h"
#include "store/local_player.h"

namespace analysis {
namespace {

using store::DataStorage;
using store::EntityId;
using ReadLock = std::shared_lock<store::StoreMutex>;
using WriteLock = std::unique_lock<store::StoreMutex>;

// The local player id is kept sign-extended from 32 bits.
bool same_id(EntityId id, int64_t local) { return static_cast<int64_t>(static_cast<int32_t>(id)) == local; }

// Follows one alias step; an id without an alias stands for itself.
EntityId alias_of(const DataStorage& s, EntityId id) {
    auto it = s.self_aliases.find(id);
    return it == s.self_aliases.end() ? id : it->second;
}

// Tries the actor, its alias, its root owner and the root's alias against the local id, so a
// summon counts through its owner. With no local id known, just the proxy id and the party test
// can answer yes.
bool on_own_side(const DataStorage& s, EntityId actor) {
    const EntityId root = alias_of(s, store::resolve_owner_chain(actor, s.summon_owner));
    const std::optional<EntityId> second = s.self_proxy_id;
    const bool second_match = second && (actor == *second || root == *second);
    if (s.local_player_id) {
        const int64_t local = *s.local_player_id;
        if (same_id(actor, local) || same_id(alias_of(s, actor), local) || same_id(root, local) ||
            same_id(alias_of(s, root), local) || second_match) {
            return true;
        }
    } else if (second_match) {
        return true;
    }
    return store::is_party_member(s, root);
}

bool heals_any(const store::ActorRow& row) {
    return row.self_healing > 0 || row.other_healing > 0 || row.heal_amount > 0 || row.regen > 0;
}

uint64_t mix_bits(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

// Copies the rows with some healing together with the table's stamp, so a caller can later tell
// whether the copy is still current by comparing stamps. A fight without healing gives an entry
// with a stamp and no rows.
FightHealing fight_healing_rows(const store::ActorTable& rows) {
    FightHealing entry;
    entry.stamp = rows.stamp();
    for (const auto& [actor, row] : rows) {
        if (!heals_any(row)) continue;
        entry.rows.push_back({actor, as_i64(row.other_healing), as_i64(row.heal_amount), row.heal_hits});
    }
    return entry;
}

// The target is mixed before the stamp is folded in, so swapping the stamps of two fights changes
// the sum of their marks. Sums wrap in 64 bits, which lets an old mark be subtracted again
// exactly.
uint64_t fight_mark(EntityId target, uint64_t stamp) { return mix_bits(stamp ^ mix_bits(target)); }

const store::IdSet& laid_out(ScopeDigest& digest) {
    if (!digest.order) digest.order.emplace();
    if (!digest.order_filled) {
        // The reservation must come before the inserts and match the one the table would have had,
        // because the walk order depends on the bucket layout as well as on the seed.
        digest.order->reserve(digest.reserved);
        for (EntityId target : digest_targets(digest)) digest.order->insert(target);
        digest.order_filled = true;
    }
    return *digest.order;
}

// With notes behind the digest this takes the store's read lock, so a caller must not hold the
// store's write lock here.
std::vector<EntityId> digest_targets(const ScopeDigest& digest) {
    std::vector<EntityId> targets;
    targets.reserve(digest.all().size());
    if (digest.noted_from) {
        // The notes hold every fight of the store (no filter), in no order:
        // the store's walk gives it.
        ReadLock lock(digest.noted_from->mutex);
        for (const auto& [target, fight] : digest.noted_from->data.target_fights) targets.push_back(target);
    } else {
        for (const ScopeDigest::Fight& fight : digest.fights) targets.push_back(fight.target);
    }
    return targets;
}

void set_pvp_focus(store::StoreLock& store, bool on) {
    WriteLock lock(store.mutex);
    DataStorage& s = store.data;
    if (s.pvp_targets_mode == on) return;
    s.pvp_targets_mode = on;
    replay::apply_replay_wanted_state(s.replay_recorder, s.replay_enabled, on);
    if (on) {
        // Without a known local player nothing can be judged foreign, so the log is kept whole.
        if (s.local_player_id) {
            std::erase_if(s.pvp_hit_log, [&](const store::PvpHitLogEntry& entry) {
                return !store::is_local_player_entity(s, entry.actor) &&
                       !store::is_local_player_entity(s, entry.target);
            });
        }
    }
    // Reached on switching in either direction: activity times and held hits do not carry over
    // from one mode to the other.
    s.pvp_activity_ms.clear();
    s.pvp_pending_hits.clear();
}

// Does nothing and answers 0 while the focus is off or no hits are held.
size_t replay_parked_pvp_hits(store::StoreLock& store) {
    std::vector<store::HitPacket> replay;
    {
        WriteLock lock(store.mutex);
        DataStorage& s = store.data;
        if (!s.pvp_targets_mode || s.pvp_pending_hits.empty()) return 0;
        std::deque<store::HitPacket> held;
        // Swapping the queue out lets the loop push the hits that stay back into the emptied queue
        // without disturbing its own walk.
        held.swap(s.pvp_pending_hits);
        for (auto& hit : held) {
            // With the latest hit at 10000, a hit from 8000 is 2000 ms old and stays in play,
            // while one from 7999 is dropped.
            if (common::saturating_sub<int64_t>(s.latest_hit_ms, hit.at_ms) > kParkedHitMaxAgeMs) continue;
            if (store::is_local_player_entity(s, hit.actor_id) || store::is_local_player_entity(s, hit.target_id)) {
                replay.push_back(std::move(hit));
            } else {
                s.pvp_pending_hits.push_back(std::move(hit));
            }
        }
    }
    for (auto& hit : replay) store::record_hit(store, std::move(hit), false);
    return replay.size();
}

namespace {

// Adds or refreshes one fight while keeping `fights`, `stamps`, `places`, `by_last_hit` and the
// signature in step. The old mark and the old last-hit key must be taken out before the slot is
// overwritten, since both are computed from what the slot holds.
void note_fight(FightNotes& notes, EntityId target, const store::TargetFight& fight) {
    const uint64_t stamp = fight.actors.stamp();
    auto [place, made] = notes.places.try_emplace(target, static_cast<uint32_t>(notes.fights.size()));
    bool placed = false;
    if (made) {
        notes.fights.push_back({target, fight.last_hit_ms, fight.damage, fight.first_hit_ms});
        notes.stamps.push_back(stamp);
    } else {
        const uint32_t at = place->second;
        notes.signature -= fight_mark(target, notes.stamps[at]);
        placed = notes.fights[at].last_hit_ms == fight.last_hit_ms;
        if (!placed) notes.by_last_hit.erase({notes.fights[at].last_hit_ms, target});
        notes.fights[at] = {target, fight.last_hit_ms, fight.damage, fight.first_hit_ms};
        notes.stamps[at] = stamp;
    }
    // A fight just hit is most often the newest: its place is the end.
    if (!placed) notes.by_last_hit.emplace_hint(notes.by_last_hit.end(), fight.last_hit_ms, target);
    notes.signature += fight_mark(target, stamp);
    notes.seen_newest = std::max(notes.seen_newest, stamp);
}

// Removes a fight by moving the last one into its slot: dropping A from A, B, C leaves C, B, and
// C's place becomes 0. An id without notes is ignored, so a fight logged and gone before it was
// ever noted does no harm.
void drop_note(FightNotes& notes, EntityId target) {
    auto place = notes.places.find(target);
    if (place == notes.places.end()) return;
    const uint32_t at = place->second;
    notes.places.erase(place);
    notes.signature -= fight_mark(target, notes.stamps[at]);
    notes.by_last_hit.erase({notes.fights[at].last_hit_ms, target});
    const size_t last = notes.fights.size() - 1;
    if (at != last) {
        notes.fights[at] = notes.fights[last];
        notes.stamps[at] = notes.stamps[last];
        notes.places.find(notes.fights[at].target)->second = at;
    }
    notes.fights.pop_back();
    notes.stamps.pop_back();
}

// Brings the notes to the store's fights (under its read lock) and fills the
// digest from them: the fights logged since the notes' mark are read again,
// or all when the log no longer reaches back. Rows' stamps only grow, so a
// fight with rows newer than `newest_stamp` is one read now, unless the
// healing rows were last brought up to less than the notes had seen.
void digest_from_notes(const DataStorage& s, FightNotes& notes, ScopeDigest& digest) {
    const store::FightTable& table = s.target_fights;
    // Read before the update, because note_fight raises `seen_newest` as it goes.
    const uint64_t seen_before = notes.seen_newest;
    notes.logged.clear();
    const bool whole = !notes.current || !table.changed_since(notes.mark, notes.logged);
    if (whole) {
        notes.fights.clear();
        notes.stamps.clear();
        notes.places.clear();
        notes.by_last_hit.clear();
        notes.signature = 0;
        notes.fights.reserve(table.size());
        notes.stamps.reserve(table.size());
        for (const auto& [target, fight] : table) note_fight(notes, target, fight);
    } else {
        for (EntityId target : notes.logged) {
            if (auto fight = table.find(target); fight != table.end()) {
                note_fight(notes, target, fight->second);
            } else {
                drop_note(notes, target);
            }
        }
    }
    notes.mark = table.mark();
    notes.current = true;
    notes.whole = whole;

    std::vector<EntityId> newer;
    auto take_if_newer = [&](EntityId target) {
        auto place = notes.places.find(target);
        if (place != notes.places.end() && notes.stamps[place->second] > digest.newest_stamp) newer.push_back(target);
    };
    // A caller behind the notes needs the full check. If the notes had seen 50 and the caller
    // stands at 40, a fight stamped 45 is newer to the caller yet need not be in the log just
    // read.
    if (whole || digest.newest_stamp < seen_before) {
        for (const NotedFight& fight : notes.fights) take_if_newer(fight.target);
    } else {
        for (EntityId target : notes.logged) take_if_newer(target);
        // The log can name a fight more than once, and unique removes just neighbouring
        // duplicates, so the ids are sorted first and put in walk order afterwards.
        std::sort(newer.begin(), newer.end());
        newer.erase(std::unique(newer.begin(), newer.end()), newer.end());
    }
    std::sort(newer.begin(), newer.end(),
              [&](EntityId a, EntityId b) { return table.walk_place(a) < table.walk_place(b); });
    for (EntityId target : newer) digest.changed.emplace_back(target, fight_healing_rows(table.at(target).actors));
    digest.signature = notes.signature;
    digest.seen_newest = notes.seen_newest;
}

}  // namespace

// The digest should come in fresh: the walk adds to its signature and appends to its lists without
// clearing them.
ScopeTable scope_entity_table(store::StoreLock& store, bool pvp_filter, ScopeTable::SpareNodes* spare,
                              ScopeDigest* digest) {
    ReadLock lock(store.mutex);
    const DataStorage& s = store.data;
    // Left out, the fights' ids still take the seed the table would have
    // taken, so every table made after keeps its seed and order.
    const bool leave = digest && digest->leave_out;
    std::optional<store::SideHashSeeds> side;
    if (leave) {
        digest->order.emplace();
        side.emplace();
    }
    // Built while the side seeds are in force if the fights are left out, since `order` has
    // already taken the seed meant for this table.
    ScopeTable table;
    side.reset();
    if (digest) digest->fights.reserve(s.target_fights.size());
    if (leave) {
        digest->reserved = s.target_fights.size();
    } else {
        table.reserve(s.target_fights.size());
    }
    const bool filter = pvp_filter && s.pvp_targets_mode;
    if (leave && digest->notes) {
        if (!filter) {
            digest_from_notes(s, *digest->notes, *digest);
            digest->noted_from = &store;
            return table;
        }
        // A filtered pass does not update the notes, so they are marked stale and the next
        // unfiltered pass reads every fight again.
        digest->notes->current = false;
    }
    for (const auto& [target, fight] : s.target_fights) {
        if (filter && !store::is_local_player_entity(s, target)) {
            bool kept = false;
            for (const auto& [actor, row] : fight.actors) {
                if (on_own_side(s, actor)) {
                    kept = true;
                    break;
                }
            }
            // A fight filtered out here reaches neither the table nor the digest, so the signature
            // names just the fights kept.
            if (!kept) continue;
        }
        if (!leave && spare) {
            table.try_emplace_spare(*spare, target, fight);
        } else if (!leave) {
            table.emplace(target, fight);
        }
        if (digest) {
            const uint64_t stamp = fight.actors.stamp();
            digest->signature += fight_mark(target, stamp);
            digest->seen_newest = std::max(digest->seen_newest, stamp);
            if (stamp > digest->newest_stamp) digest->changed.emplace_back(target, fight_healing_rows(fight.actors));
            digest->fights.push_back({target, fight.last_hit_ms, fight.damage, fight.first_hit_ms});
        }
    }
    return table;
}

}  // namespace analysis
