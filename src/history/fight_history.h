#pragma once
// The fight history: saved fights, their replay files and the summary index.
// Only the calls the command table routes here exist so far; each answers an
// error until the history is built.

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "history/fight_record.h"

namespace history {

// The history store (folder, index and cache) held by the application state.
class FightHistory {
public:
    FightHistory() = default;
    explicit FightHistory(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // The folder "history" of the data folder.
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// The history of the folder "history" in the data folder, which is created
// when missing. Never fails: a folder that cannot be created shows later,
// when saving into it fails.
std::shared_ptr<FightHistory> open_fight_history(const std::filesystem::path& data_folder);

// Stores one record: merged with a stored record of the same id, record and
// replay files written, index updated.
Status save_fight_record(FightHistory& history, const FightRecord& record);

}  // namespace history
