#pragma once
// Windowed copies of the fight tables for the combat analysis: what happened
// at or after a start time.

#include <cstdint>
#include <memory>
#include <vector>

#include "store/data_storage.h"

namespace store {

int64_t recent_damage_of(const HashMap<EntityId, TargetFight>& fights, EntityId actor);
HashMap<EntityId, TargetFight> target_damage_since(StoreLock& store, int64_t start_ms, bool one_target,
                                                   EntityId target);
// The fights a caller's windows rebuilt from the ledger, kept from call to
// call: while a fight's ledger keeps its stamp and the window its start, a
// call reads only the hits appended since. A call forgets the fights it did
// not rebuild.
class KeptRebuilds {
public:
    KeptRebuilds();
    ~KeptRebuilds();
    KeptRebuilds(const KeptRebuilds&) = delete;
    KeptRebuilds& operator=(const KeptRebuilds&) = delete;
    size_t size() const;

    struct Fights;
    std::unique_ptr<Fights> fights;
};
// As above over every fight, where the caller knows the fights last hit
// since `start_ms` (`among`, in any order; the others are looked at no more):
// the same table, its fights taken in the order a walk over every fight
// takes them. With `kept`, the fights begun before the start come from it
// (the same rows, in tables of the same seeds), and those begun since share
// the rows of the copy it made of them while the fight's rows keep their
// stamp (so the copies handed out keep one stamp too).
// With `spare`, the table's entries are made in the memory of its nodes.
HashMap<EntityId, TargetFight> target_damage_since(StoreLock& store, int64_t start_ms,
                                                   const std::vector<EntityId>& among, KeptRebuilds* kept = nullptr,
                                                   HashMap<EntityId, TargetFight>::SpareNodes* spare = nullptr);
// A digest of all that `target_damage_since(store, start_ms, true, target)`
// reads, where the fight lies whole in the window (or outside it): while it
// stays, that call gives the same table, rows in the same order. 0 where the
// call would rebuild the fight from the ledger (a table of a seed of its
// own) or filter it by side (the PvP focus).
uint64_t target_window_inputs(StoreLock& store, int64_t start_ms, EntityId target);

}  // namespace store
