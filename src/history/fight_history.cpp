#include "history/fight_history.h"

namespace history {

Result<FightRecord> parse_fight_record_value(const common::json::Json&) {
    return fail("Not implemented: parse_fight_record_value");
}

Status save_fight_record(FightHistory&, const FightRecord&) { return fail("Not implemented: save_fight_record"); }

}  // namespace history
