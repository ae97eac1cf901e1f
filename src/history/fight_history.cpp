#include "history/fight_history.h"

#include <sys/stat.h>

namespace history {

std::shared_ptr<FightHistory> open_fight_history(const std::filesystem::path& data_folder) {
    const auto folder = data_folder / "history";
    ::mkdir(folder.c_str(), 0700);
    return std::make_shared<FightHistory>(folder);
}

Status save_fight_record(FightHistory&, const FightRecord&) { return fail("Not implemented: save_fight_record"); }

}  // namespace history
