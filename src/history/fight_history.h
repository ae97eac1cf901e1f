#pragma once
// The fight history: saved fights as record files, their replay files and
// the summary index, in the folder "history" of the data folder. Every
// store opened on one folder shares its index cache and one lock held across
// each read-modify-write (save, deletions, status updates), which also
// excludes the other processes writing that folder; reads take none.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "history/fight_record.h"
#include "history/fight_summary.h"

namespace common {
struct LockWaitPolicy;
}

namespace history {

struct FolderState;

// How long a write waits for another process that holds the history's lock
// (meterctl beside the program, one stopped mid-save) before it fails with
// nothing saved.
inline constexpr std::chrono::milliseconds kHistoryLockWait{20'000};

class FightHistory {
public:
    FightHistory() = default;
    explicit FightHistory(std::filesystem::path folder);
    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& index_path() const { return index_path_; }
    FolderState& state() const { return *state_; }
    std::chrono::milliseconds lock_wait() const { return lock_wait_; }
    // Tests shorten it rather than wait the full bound.
    void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ = wait; }
    // The end of the program: every write of this process to the folder
    // that waits for another process's lock stops waiting and fails as
    // busy, and later ones ask once without waiting; except through a
    // store told to go on waiting its own bound (the last saves).
    void stop_lock_waits() const;
    void keep_waiting_after_stop() { heeds_stop_ = false; }
    // How a write of this store waits for the folder's lock.
    common::LockWaitPolicy lock_policy() const;

private:
    std::filesystem::path folder_;
    std::chrono::milliseconds lock_wait_ = kHistoryLockWait;
    bool heeds_stop_ = true;
    std::filesystem::path index_path_;
    std::shared_ptr<FolderState> state_;
};

inline constexpr std::string_view kInvalidFightId = "Invalid fight ID";
// Uncompressed replay texts above this are refused by the reader and the writer.
inline constexpr uint32_t kMaxReplayTextBytes = 536'870'912;
// A fight's replay file is its id followed by this.
inline constexpr std::string_view kReplaySuffix = ".replay.lz4";

// 1 to 160 bytes, each a letter, digit, "_" or "-".
bool is_valid_fight_id(std::string_view id);

// The history of "<data folder>/history" (created 0700). A missing index is
// rebuilt from the record files read as summaries, newest first.
std::shared_ptr<FightHistory> open_fight_history(const std::filesystem::path& data_folder);

// The index, from the cache while the file is unchanged; empty when it is
// missing or does not parse.
std::vector<FightSummary> list_fights(const FightHistory& history);
Status write_fight_index(const FightHistory& history, const std::vector<FightSummary>& fights);
Result<FightRecord> read_fight_record(const FightHistory& history, std::string_view id);
// Sets the record's upload status and the first index entry of the id;
// failures are logged.
void update_upload_status(const FightHistory& history, std::string_view id, std::string_view status);
// Newest first by start time; equal times keep their order.
void sort_fights_newest_first(std::vector<FightSummary>& fights);

// Stores one record (the caller's copy is never changed): merged with the
// earlier record of its id, its captured replay written as the replay file,
// the index updated.
Status save_fight_record(const FightHistory& history, const FightRecord& record);

// Stores a record read from a file as a fight of its own, never replacing a
// saved one: under a new id when its id is taken ("<id>_2", "<id>_3", …),
// without a replay reference unless it brings its replay, with the upload
// status "off". A record equal to one saved under its id or one of those
// (its replay and upload status aside) is that fight again: nothing is
// written. Answers the id it is saved under.
struct ImportedFight {
    std::string id;
    bool already_saved = false;
};
Result<ImportedFight> import_fight_record(const FightHistory& history, const FightRecord& record);

// The replay file of a fight: a 32-bit little-endian length, then one raw
// LZ4 block of the replay's compact JSON.
Status write_fight_replay(const FightHistory& history, std::string_view id, const replay::ReplayData& data);
Result<replay::ReplayData> read_fight_replay(const FightHistory& history, std::string_view id);

// Command bodies: null, or the number of record files removed.
Status delete_fight(const FightHistory& history, std::string_view id);
Result<uint64_t> delete_all_fights(const FightHistory& history);

// A change of the saved fights, told once it is written and the folder's
// locks are given back: `kind` is "save" (a save or an import), "delete",
// "deleteAll" (no id) or "upload" (an upload status that changed).
struct HistoryChange {
    std::string_view kind;
    std::string_view id;
};
using HistoryChangeHook = std::function<void(const HistoryChange&)>;

// Tells `hook` every change that any store of this process makes in the
// folder of `history` (one hook per folder), until the answer is dropped.
std::shared_ptr<void> watch_history_changes(const FightHistory& history, HistoryChangeHook hook);

}  // namespace history
