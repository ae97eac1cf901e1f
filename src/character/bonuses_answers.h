#pragma once
// The pages' answers about the own character's bonuses: the pet collection
// and the hidden cubes seen on the current map visit.

#include <cstdint>
#include <string>
#include <vector>

#include "store/data_storage.h"
#include "store/pet_map_snapshot.h"

namespace character {

// {"identity","petCount","ownedPets","petSouls","farmingPetIds",
// "pendingIdentity","position"} from the pet mini-map's snapshot.
std::string pet_collection_answer(const store::PetMapSnapshot& snapshot);

struct HiddenCubeTracker {
    bool ready = false;
    std::vector<store::HiddenCubeMarker> cubes;  // nearest first, then by entity
    uint64_t appearance_generation = 0;
};

// The cubes of the session the store is in now, placed from the own
// position when it is fresh at `now_ms`. Takes the store's read lock, then
// the tracker's mutex, never both.
HiddenCubeTracker read_hidden_cube_tracker(store::StoreLock& store, int64_t now_ms);

// {"ready","cubes","appearanceGeneration"}.
std::string hidden_cube_tracker_answer(const HiddenCubeTracker& tracker);

}  // namespace character
