#pragma once
// Copies of the store's party sets, one short read lock each, so that a pass
// can walk its own tables without holding the store.

#include "analysis/name_caches.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/data_storage.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/registry.h"

namespace analysis {

// The party name set, the roster class table's nicknames and the nicknames
// of named entities whose region the store recognises.
store::HashSet<std::string> collect_party_nicknames(store::StoreLock& store);
// The live party set.
store::HashSet<store::EntityId> clone_store_id_list(store::StoreLock& store);
// Named players whose identity flag holds.
store::HashSet<store::EntityId> collect_flagged_player_ids(store::StoreLock& store);

// The names that count as the local party: the party name set, the roster
// class table's nicknames and the nicknames of the party-room members.
store::HashSet<std::string> party_name_set(store::StoreLock& store);
// Named entities the store knows to be outside the local party.
store::HashSet<store::EntityId> known_outsider_ids(store::StoreLock& store);

// An actor's own nickname, else its root owner's, else its id as a signed
// 32-bit decimal.
std::string actor_display_name(store::EntityId actor, const store::HashMap<store::EntityId, std::string>& names,
                               const store::HashMap<store::EntityId, store::EntityId>& owners);

}  // namespace analysis
