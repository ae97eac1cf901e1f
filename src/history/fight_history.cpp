#include "history/fight_history.h"

#include <sys/stat.h>

namespace history {

std::shared_ptr<FightHistory> open_fight_history(const std::filesystem::path& data_folder) {
    const auto folder = data_folder / "history";
    ::mkdir(folder.c_str(), 0700);
    return std::make_shared<FightHistory>(folder);
}

Result<FightRecord> parse_fight_record_value(const common::json::Json&) {
    return fail("Not implemented: parse_fight_record_value");
}

Status save_fight_record(FightHistory&, const FightRecord&) { return fail("Not implemented: save_fight_record"); }

}  // namespace history
