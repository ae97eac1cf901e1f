#pragma once
// The fight save task: every 5 s it writes the queued spiritstone uses into
// the saved fights, completes recently saved fights with identities the
// store learnt since, and saves the boss-fight records of the current
// combat, handing the final ones that pass the checks to the uploads. The
// checks decide only the uploads; every record that is not empty is saved,
// and one whose save failed waits in the task for a later pass.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "history/fight_record.h"
#include "store/data_storage.h"

namespace analysis {
struct DpsCalculator;
}

namespace history {

class FightHistory;

inline constexpr auto kFightSavePeriod = std::chrono::milliseconds(5000);
inline constexpr size_t kRecentFightIdLimit = 512;
// Spiritstone uses waiting for a later pass, bounded like the store's queue.
inline constexpr size_t kWaitingSpiritstoneLimit = store::kSpiritstoneLimit;
// Fights whose save failed, kept for a later pass; past it the oldest goes.
inline constexpr size_t kUnsavedRecordLimit = 64;
inline constexpr std::string_view kUploadEnabledKey = "vavUzuve.uploadEnabled";

// The two calls into the web services; the setup step installs them.
struct UploadCalls {
    // A deep copy of the record; the client, the program and the history
    // folder are bound by the installer.
    std::function<void(FightRecord)> start_fight_upload;
    // Once per fight id for the life of the program: the set is the task's.
    std::function<void(const FightRecord&, std::set<std::string>& partner_upload_ids)> queue_partner_upload;
};

using SnapshotCall = std::function<std::vector<FightRecord>(analysis::DpsCalculator&, bool force)>;

// What a pass reaches; a pass that finds no inputs is skipped.
struct FightSaveInputs {
    std::shared_ptr<store::StoreLock> store;
    std::shared_ptr<FightHistory> history;
    // The calculator behind its mutex: only tried, never waited for.
    std::mutex* calculator_mutex = nullptr;
    std::unique_ptr<analysis::DpsCalculator>* calculator = nullptr;
    // A setting's text, none when absent.
    std::function<std::optional<std::string>(std::string_view key)> setting;
    // True while a packet-log replay runs: its fights are not read half-way.
    std::function<bool()> packet_log_replay_running;
    UploadCalls uploads;
    // `snapshot_boss_fights` unless a test replaces it.
    SnapshotCall snapshot;
};

class FightSaveTask {
public:
    // One pass: spiritstone history, identity backfill when the store's
    // force generation changed, the records whose save failed earlier, then
    // the snapshot when there is damage, no replay runs and the calculator
    // is free.
    void run_pass(const FightSaveInputs& in);
    // The end of the program: the records still waiting and, with
    // `current_fights`, the boss fights of the current combat as they stand
    // (the calculator waited for), saved as one more pass would; none is
    // tried after a save failed. No pass runs after it.
    void run_last_pass(const FightSaveInputs& in, bool current_fights);
    bool ended() const { return ended_; }
    // Beside a replay: once one save failed, no later pass tries another
    // (each would wait out the lock's bound); what follows waits with it.
    void try_saves_once() { retry_failed_ = false; }

    void write_spiritstone_history(const FightSaveInputs& in);
    void backfill_recent_fights(const FightSaveInputs& in);
    // `wait_for_calculator`: the calculator's lock is waited for, not only tried.
    void save_snapshot(const FightSaveInputs& in, bool wait_for_calculator = false);
    // Tries the records whose save failed again, oldest first, until one
    // fails again.
    void save_unsaved(const FightSaveInputs& in);
    // After a backfill save: uploads a final record that was held back only
    // by missing identities.
    void deferred_upload(const FightSaveInputs& in, const FightRecord& record);

    const std::deque<std::string>& recent_fight_ids() const { return recent_fight_ids_; }
    const std::set<std::string>& partner_upload_ids() const { return partner_upload_ids_; }
    uint64_t last_force_generation() const { return last_force_generation_; }
    // Final records handed to the history so far (saved or not): each one
    // ends a fight, whose working memory has just been freed.
    uint64_t final_records() const { return final_records_; }
    const std::deque<store::SpiritstoneUse>& waiting_spiritstones() const { return waiting_spiritstones_; }
    // Records the snapshot produced whose save failed (another process
    // holding the history's lock, a full disk), oldest first. Each is tried
    // again on every later pass until it is written; only then is it
    // remembered, checked and handed to the uploads.
    const std::vector<FightRecord>& unsaved_records() const { return unsaved_; }
    const std::string& last_save_error() const { return last_save_error_; }
    // Takes over the unsaved records of another task (a replay's, which
    // ends) and why they are unsaved: saved by this task's later passes as
    // they are, neither remembered for the backfill nor checked for the
    // uploads.
    void adopt_unsaved(std::vector<FightRecord> records, std::string why = {});
    // Gives the unsaved records up, to a task that outlives this one.
    std::vector<FightRecord> take_unsaved();
    // Keeps each id once; at the limit the oldest goes.
    void remember_fight(const std::string& id);

private:
    // The save of one snapshot record and, once written, what follows it;
    // false when the save failed and the record waits in `unsaved_`.
    bool save_record(const FightSaveInputs& in, FightRecord record, bool upload_enabled);
    void check_and_upload(const FightSaveInputs& in, FightRecord& record, bool upload_enabled);
    void drop_past_limit();

    std::deque<std::string> recent_fight_ids_;
    std::set<std::string> partner_upload_ids_;
    uint64_t last_force_generation_ = UINT64_MAX;
    uint64_t final_records_ = 0;
    std::deque<store::SpiritstoneUse> waiting_spiritstones_;
    std::vector<FightRecord> unsaved_;
    std::set<std::string> adopted_ids_;  // of unsaved records another task produced
    std::string last_save_error_;
    bool retry_failed_ = true;
    bool history_failed_ = false;  // a save of this task failed (kept while !retry_failed_)
    bool ended_ = false;
};

// The upload switch: off only for the exact text "false".
bool uploads_enabled(const std::optional<std::string>& setting);
// ratio × 100 rounded to the nearest whole number, a half to the even one.
int64_t coverage_percent(double ratio);

// Waits the given time; a test replaces it with its own clock.
using FightSaveWait = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
// A freshly armed steady timer on the caller's executor for every wait.
FightSaveWait steady_timer_wait();

// The wait after a pass that left a killed boss's new pull held (the
// calculator was busy): the pull waits for the next pass.
inline constexpr auto kKillSaveRetry = std::chrono::milliseconds(250);

// The loop's wait, cut short from any thread: a killed boss's new pull
// waits for a pass (store::attach_kill_saves).
struct FightSaveWake {
    // Asks for a pass at once; it only posts to the loop's executor.
    std::function<void()> request;
    // As steady_timer_wait, ending early once a pass was asked for.
    FightSaveWait wait;
};
FightSaveWake waking_timer_wait();

// The loop: wait 5 s, find the inputs (none: skip), run a pass, then
// `after_pass` when given; forever. After a pass that left a new pull held,
// the wait is kKillSaveRetry.
asio::awaitable<void> run_fight_save_loop(std::shared_ptr<FightSaveTask> task,
                                          std::function<std::optional<FightSaveInputs>()> find_inputs,
                                          FightSaveWait wait, std::function<void()> after_pass = {});

}  // namespace history
