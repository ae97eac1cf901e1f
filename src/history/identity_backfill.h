#pragma once
// Completes a saved fight's actors with what the combat store learnt after
// the fight was saved: names, classes, server tags and combat power, and the
// record's server and region from the own character.

#include "history/fight_record.h"
#include "store/data_storage.h"

namespace history {

// True when the record changed (the caller saves it). Only a record of the
// fight the store still holds (same target, same first hit) is touched.
// One read lock of the store for the whole run.
bool backfill_fight_identities(store::StoreLock& store, FightRecord& record);

}  // namespace history
