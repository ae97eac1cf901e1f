#pragma once
// Hands unnamed summon-like actors of one target (spirits whose summon link
// was never seen, effects installed on the ground) to the single named player
// of their class who hit the same target.

#include <unordered_map>

#include "analysis/mob_code_lookup.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/data_storage.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/registry.h"

namespace analysis {

using store::ActorTable;
using NameTable = store::HashMap<store::EntityId, std::string>;
using OwnerMap = store::HashMap<store::EntityId, store::EntityId>;
using AttributionMap = store::HashMap<store::EntityId, store::EntityId>;

// Per owner asked about, the class its name has among the classes by name
// (kNoClass for none, or no real nickname): what the attribution reads of
// the names and those classes. Holds while both stand; the caller keeps it
// only that long.
using OwnerNameClasses = std::unordered_map<store::EntityId, store::ClassIndex>;

// The class tables are the caller's copies; the store is read under one read
// lock taken here. The result holds only for this one target. With
// `name_classes`, each owner's name class is taken from it or added.
AttributionMap infer_summon_owners_by_class(store::StoreLock& store, const ActorTable& actors, const NameTable& names,
                                            const OwnerMap& summon_owners,
                                            const store::HashMap<store::EntityId, store::ClassIndex>& class_by_entity,
                                            const store::HashMap<std::string, store::ClassIndex>& class_by_name,
                                            const MobCodeLookup& mob_codes, OwnerNameClasses* name_classes = nullptr);
// As above, the classes by entity read from the store under that lock.
AttributionMap infer_summon_owners_by_class(store::StoreLock& store, const ActorTable& actors, const NameTable& names,
                                            const OwnerMap& summon_owners,
                                            const store::HashMap<std::string, store::ClassIndex>& class_by_name,
                                            const MobCodeLookup& mob_codes);
// As above, under the store's read lock the caller holds (`s` is its data);
// with `name_classes`, each owner's name class is taken from it or added.
AttributionMap infer_summon_owners_by_class_locked(const store::DataStorage& s, const ActorTable& actors,
                                                   const NameTable& names, const OwnerMap& summon_owners,
                                                   const store::HashMap<std::string, store::ClassIndex>& class_by_name,
                                                   const MobCodeLookup& mob_codes,
                                                   OwnerNameClasses* name_classes = nullptr);

// Not empty and not made of ASCII digits only.
bool is_real_nickname(std::string_view nickname);

}  // namespace analysis
