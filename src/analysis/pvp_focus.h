#pragma once
// The PvP focus: while the meter shows player-versus-player combat, the store
// holds back hits that do not involve the local player; these operations
// switch the focus, feed back held hits that turned out to concern the local
// player, and copy the per-target table a pass works on.

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "store/bosses.h"
#include "store/classify.h"
#include "store/data_storage.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/registry.h"

namespace analysis {

using ScopeTable = store::HashMap<store::EntityId, store::TargetFight>;

inline constexpr int64_t kParkedHitMaxAgeMs = 2000;

// Switches the store's PvP focus under the store's write lock; setting the
// value it already has changes nothing.
void set_pvp_focus(store::StoreLock& store, bool on);

// Re-examines the held PvP hits: drops those too old, records again those
// that now involve a local-player entity (after the lock is released, not
// offered to the replay recorder again) and keeps the rest in order. Answers
// how many hits were recorded again.
size_t replay_parked_pvp_hits(store::StoreLock& store);

// A fight's rows that healed, as they stood at the rows' stamp.
struct FightHealing {
    struct Row {
        store::EntityId actor = 0;
        int64_t other = 0;
        int64_t raw = 0;
        uint32_t hits = 0;
    };
    uint64_t stamp = 0;
    std::vector<Row> rows;
};
FightHealing fight_healing_rows(const store::ActorTable& rows);
// A mix of a fight's id and its rows' stamp; sums of these name a set of
// fights as they stood.
uint64_t fight_mark(store::EntityId target, uint64_t stamp);

// A fight as the walks that need no rows see it.
struct NotedFight {
    store::EntityId target = 0;
    int64_t last_hit_ms = 0;
    int64_t damage = 0;
    int64_t first_hit_ms = 0;
};

// What a calculator keeps of the store's fights between passes, brought up
// to date from the fights the store logged as changed since `mark`: each
// fight's notes and rows' stamp, the sum of their marks and the newest stamp
// seen. `fights` is in no particular order.
struct FightNotes {
    store::FightTable::Mark mark;
    bool current = false;
    // The last update read every fight again (`logged` then names none).
    bool whole = false;
    uint64_t signature = 0;
    uint64_t seen_newest = 0;
    std::vector<NotedFight> fights;
    std::vector<uint64_t> stamps;
    store::IdMap<uint32_t> places;
    std::vector<store::EntityId> logged;
    // The fights by last hit: the walks for the newest stop at the first
    // fight too old to matter instead of reading every fight of the session.
    std::set<std::pair<int64_t, store::EntityId>> by_last_hit;
};

// What the scope's copy saw of the fights on its way, for the walks that
// need no rows: each fight's last hit and damage (in the store's order when
// walked; from the kept notes otherwise), the sum of the fights' marks, and
// the healing rows of those with a stamp newer than `newest_stamp` (set by
// the caller), in the store's order.
struct ScopeDigest {
    // In: the fights are left out of the table (the pass copies those it
    // opens, see `copy_scope_fights`); `order` then takes the seed the table
    // would have taken, and `laid_out` fills it with their ids as the
    // table would hold them, for the walks whose ties follow that order.
    bool leave_out = false;
    std::optional<store::IdSet> order;
    size_t reserved = 0;
    bool order_filled = false;
    // In: with the fights left out and no PvP filter, the notes are brought
    // up to date instead of walking every fight.
    FightNotes* notes = nullptr;
    uint64_t newest_stamp = 0;
    uint64_t signature = 0;
    uint64_t seen_newest = 0;
    std::vector<std::pair<store::EntityId, FightHealing>> changed;
    using Fight = NotedFight;
    std::vector<Fight> fights;
    // Set when the fights came from the notes (and `fights` stayed empty).
    store::StoreLock* noted_from = nullptr;

    const std::vector<Fight>& all() const { return noted_from ? notes->fights : fights; }
};

// The digest's ids laid out as the table's (filled at the first call).
const store::IdSet& laid_out(ScopeDigest& digest);
// The digest's ids in the store's order.
std::vector<store::EntityId> digest_targets(const ScopeDigest& digest);

// A copy of the per-target table under one read lock (the hit arrays are
// shared, not copied). With `pvp_filter` and the focus on, a target that is
// not a local-player entity stays only when one of its actors is on the
// local side. With `spare`, the entries take their memory from it first;
// with `digest`, it is filled for the fights copied.
ScopeTable scope_entity_table(store::StoreLock& store, bool pvp_filter, ScopeTable::SpareNodes* spare = nullptr,
                              ScopeDigest* digest = nullptr);

}  // namespace analysis
