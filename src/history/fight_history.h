#pragma once
// The fight history: saved fights, their replay files and the summary index.
// Only the calls the command table routes here exist so far; each answers an
// error until the history is built.

#include "common/json.h"
#include "common/result.h"

namespace history {

// The history store (folder, index and cache) held by the application state.
class FightHistory {};

// One saved fight.
struct FightRecord {};

// Reads one record from a JSON value the pages handed in.
Result<FightRecord> parse_fight_record_value(const common::json::Json& value);

// Stores one record: merged with a stored record of the same id, record and
// replay files written, index updated.
Status save_fight_record(FightHistory& history, const FightRecord& record);

}  // namespace history
