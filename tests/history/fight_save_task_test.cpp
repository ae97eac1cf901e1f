/*
 * Runs the periodic save pass against a real history folder in a temporary directory, with the
 * snapshot, settings and upload calls replaced by recording hooks. A pass takes records from the
 * snapshot, rejects empty ones, saves the rest, and offers an upload for those final records that
 * get through the checks on kill, local name, coverage and capture. It also retries failed saves,
 * attaches queued spiritstone uses to saved fights and fills in names learned later. The task
 * keeps state between passes, so the order of passes inside a test matters. The last tests drive
 * the coroutine loop around the pass with a wait function that returns at once.
 */
#include "history/fight_save_task.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "analysis/dps_calculator.h"
#include "capture/capture_continuity.h"
#include "common/folder_lock.h"
#include "history/fight_history.h"
#include "i18n/lookup.h"
#include "logging/logger.h"
#include "replay/replay_event.h"
#include "store/hits.h"
#include "file_limit_support.h"
#include "record_support.h"

namespace history {
namespace {

namespace fs = std::filesystem;
using fixture::actor;
using fixture::FileSizeLimit;

// Other times in the tests are millisecond offsets from this start. kLocal is both the store's
// local player id and the id of the first actor row.
constexpr int64_t kRecordStart = 1'700'000'000'000;
constexpr int32_t kLocal = 10;

// A final record of a killed boss with a named local row, damage equal to
// the boss's max HP: it passes every check.
FightRecord good_record(std::string id = "auto_900_1", int64_t start = kRecordStart) {
    FightRecord r;
    r.id = std::move(id);
    r.boss_name = "Boss";
    r.target_id = 900;
    r.start_time_ms = start;
    r.duration_ms = 60'000;
    r.total_damage = 1000;
    r.is_final = true;
    r.details.boss_killed_ms = start + 60'000;
    r.details.max_hp = 1000;
    // Separate from total_damage above: the empty-record check looks at total_damage, while the
    // coverage checks divide this value by max_hp.
    r.details.total_target_damage = 1000;
    r.actors = {actor(kLocal, "Ab"), actor(11, "Cd")};
    return r;
}

// Each test gets its own folder, store and task, and runs passes on its own thread. The hooks
// write into the vectors below, so a test can read what a pass asked for right after it returns.
class FightSaveTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Random digits keep test processes that run at the same time out of each other's folders.
        data_ = fs::temp_directory_path() / ("fight_save_task_test_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(data_);
        history_ = open_fight_history(data_);
        calc_ = analysis::new_dps_calculator(store_, std::make_shared<i18n::NameTables>(),
                                             std::make_shared<store::NpcNameTable>(), nullptr);
        store_->data.local_player_id = kLocal;
        // A pass takes no snapshot while this is zero, so most tests need it set.
        store_->data.damage_generation = 1;
        // The loss log belongs to the process and not to this fixture, so it is cleared before and
        // after each test to keep one test's gap from blocking another's upload.
        capture::reset_capture_loss_log();

        in_.store = store_;
        in_.history = history_;
        in_.calculator_mutex = &calc_mutex_;
        // The address of the owning pointer is passed, not the calculator itself, so a calculator
        // created by a second SetUp call is picked up through the same field.
        in_.calculator = &calc_;
        in_.setting = [this](std::string_view key) -> std::optional<std::string> {
            auto found = settings_.find(std::string(key));
            // An absent setting and an empty one must stay apart here, because the upload tests
            // cover both.
            if (found == settings_.end()) return std::nullopt;
            return found->second;
        };
        in_.packet_log_replay_running = [this] { return replay_running_; };
        in_.uploads.start_fight_upload = [this](FightRecord record) { uploads_.push_back(record.id); };
        in_.uploads.queue_partner_upload = [this](const FightRecord& record, std::set<std::string>& ids) {
            partner_.push_back(record.id);
            // The set belongs to the task and lives on between passes; partner_upload_ids() shows
            // what was added here.
            ids.insert(record.id);
        };
        // Returns the same records on each call until pass_with changes them. The list of force
        // flags doubles as a count of the snapshots taken.
        in_.snapshot = [this](analysis::DpsCalculator&, bool force) {
            forces_.push_back(force);
            return next_records_;
        };
    }
    void TearDown() override {
        capture::reset_capture_loss_log();
        std::error_code ec;
        // With the error code overload, a folder that can't be removed doesn't throw out of the
        // teardown.
        fs::remove_all(data_, ec);
    }

    void pass_with(std::vector<FightRecord> records) {
        next_records_ = std::move(records);
        task_.run_pass(in_);
    }
    std::optional<FightRecord> stored(const std::string& id) {
        // A missing record and one that can't be read both come back as empty, so
        // EXPECT_FALSE(stored(id)) covers either.
        auto r = read_fight_record(*history_, id);
        if (!r) return std::nullopt;
        return *r;
    }

    fs::path data_;
    store::StoreHandle store_ = store::new_data_storage();
    std::shared_ptr<FightHistory> history_;
    // in_ holds raw pointers to this mutex and to calc_, so both have to outlive any pass made
    // with it.
    std::mutex calc_mutex_;
    std::unique_ptr<analysis::DpsCalculator> calc_;
    std::map<std::string, std::string> settings_;
    bool replay_running_ = false;
    std::vector<std::string> uploads_;
    std::vector<std::string> partner_;
    std::vector<bool> forces_;
    std::vector<FightRecord> next_records_;
    FightSaveInputs in_;
    FightSaveTask task_;
};

TEST_F(FightSaveTaskTest, RejectsEmptyRecordsInOrderAndSavesTheRest) {
    struct Case {
        const char* name;
        size_t actors;
        int32_t damage;
        bool final_flag;
        int64_t duration;
        const char* reason;  // nullptr: saved
    };
    // The first row breaks several rules at once, with no actors, no damage and no duration, and
    // must report only the first. The last row shows that a zero duration matters for final
    // records alone.
    const Case cases[] = {
        {"no actors wins over no damage", 0, 0, true, 0, "no actors"},
        {"zero damage", 2, 0, true, 1000, "zero total damage"},
        {"final without duration", 2, 5, true, 0, "final record with no duration"},
        {"live without duration is saved", 2, 5, false, 0, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FightRecord r = good_record("case_" + std::to_string(n++));
        // Shrinking drops rows from the end, so the local player's row stays unless the count is
        // zero.
        r.actors.resize(c.actors);
        r.total_damage = c.damage;
        r.is_final = c.final_flag;
        r.duration_ms = c.duration;
        logging::LogCapture log;
        pass_with({r});
        // The snapshot line is logged once for each record, even for one that is rejected
        // afterwards.
        EXPECT_EQ(log.matching("[SNAPSHOT] boss=Boss is_final=" + std::string(c.final_flag ? "true" : "false") +
                               " upload_enabled=true actors=" + std::to_string(c.actors))
                      .size(),
                  1u);
        if (c.reason) {
            // The text can say final=true outright because the rejected rows in the table are all
            // final.
            const std::string line = "[RECORD_REJECT] Boss — " + std::string(c.reason) +
                                     " (final=true actors=" + std::to_string(c.actors) +
                                     " damage=" + std::to_string(c.damage) + " duration=" +
                                     std::to_string(c.duration) + "ms) — not saved, not uploaded";
            EXPECT_EQ(log.matching(line).size(), 1u) << line;
            EXPECT_FALSE(stored(r.id));
        } else {
            EXPECT_TRUE(log.matching("[RECORD_REJECT]").empty());
            EXPECT_TRUE(stored(r.id));
        }
    }
    // The one record that got saved is live, so nothing is uploaded and the final count stays at
    // zero, although its id is remembered.
    EXPECT_TRUE(uploads_.empty());
    EXPECT_EQ(task_.recent_fight_ids().size(), 1u);
    EXPECT_EQ(task_.final_records(), 0u);
}

TEST_F(FightSaveTaskTest, LiveRecordsAreSavedAndReplacedButNeverUploaded) {
    FightRecord live = good_record();
    live.is_final = false;
    live.details.boss_killed_ms.reset();
    live.total_damage = 500;
    pass_with({live});
    // The id is unchanged, so this save replaces the first one: the damage goes from 500 to 800
    // and the history still lists one fight.
    live.total_damage = 800;
    pass_with({live});
    auto saved = stored(live.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->total_damage, 800);
    EXPECT_EQ(list_fights(*history_).size(), 1u);
    EXPECT_EQ(task_.recent_fight_ids(), std::deque<std::string>{live.id});

    // A live record whose boss is dead already is still not uploaded.
    live.details.boss_killed_ms = kRecordStart + 1;
    pass_with({live});
    EXPECT_TRUE(uploads_.empty());
    EXPECT_TRUE(partner_.empty());
    EXPECT_EQ(task_.final_records(), 0u);

    // The final record replaces it and is uploaded.
    pass_with({good_record()});
    EXPECT_TRUE(stored(live.id)->is_final);
    EXPECT_EQ(task_.final_records(), 1u);
    // Four saves under one id give a single upload, made by the one final record.
    EXPECT_EQ(uploads_, std::vector<std::string>{live.id});
}

TEST_F(FightSaveTaskTest, UploadsAreOffOnlyForTheExactTextFalseAndThePartnerUploadIsAlwaysOffered) {
    struct Case {
        std::optional<std::string> setting;
        bool upload;
    };
    // Only the last row turns uploads off. A different case, a trailing space, "0" and empty text
    // all leave them on, so the comparison must not trim or fold case.
    const Case cases[] = {{std::nullopt, true}, {"true", true}, {"False", true}, {"FALSE", true},
                          {"0", true},          {"", true},     {"false ", true}, {"false", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(absent)"));
        settings_.clear();
        if (c.setting) settings_["vavUzuve.uploadEnabled"] = *c.setting;
        uploads_.clear();
        partner_.clear();
        // A fresh id per row keeps an earlier row's fight from affecting whether this one is
        // offered.
        const std::string id = "upload_" + std::to_string(n++);
        pass_with({good_record(id)});
        EXPECT_EQ(uploads_.size(), c.upload ? 1u : 0u);
        // The partner hook is called in the row with uploads off as well; whether to send is not
        // decided by this setting.
        EXPECT_EQ(partner_, std::vector<std::string>{id});
        EXPECT_EQ(uploads_enabled(c.setting), c.upload);
    }
    // The ids build up over the whole table because the same task runs all the rows.
    EXPECT_EQ(task_.partner_upload_ids().size(), std::size(cases));
}

TEST_F(FightSaveTaskTest, AMissingOrUnnamedLocalRowHoldsTheUploadBack) {
    struct Case {
        const char* name;
        std::string local_name;
        bool upload_enabled;
        bool warned;
    };
    // A name made of digits counts as no name, just like an empty one. With uploads off the upload
    // is held back as well, but without a warning.
    const Case cases[] = {
        {"digits only", "123", true, true},
        {"empty", "", true, true},
        {"uploads off: no warning", "", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings_["vavUzuve.uploadEnabled"] = c.upload_enabled ? "true" : "false";
        FightRecord r = good_record("local_" + std::to_string(n++));
        r.actors[0].nickname = c.local_name;
        logging::LogCapture log;
        partner_.clear();
        pass_with({r});
        EXPECT_EQ(log.matching("[UPLOAD_SKIP] Boss — local player row missing or unnamed (local_player_id=10, actors=2)")
                      .size(),
                  c.warned ? 1u : 0u);
        // Unlike the upload setting, an unnamed local row also stops the partner upload. The
        // record itself is still saved.
        EXPECT_TRUE(partner_.empty());
        EXPECT_TRUE(stored(r.id));
    }
    EXPECT_TRUE(uploads_.empty());
}

TEST_F(FightSaveTaskTest, CoverageAtAndPastEachLimit) {
    struct Case {
        int64_t damage;
        int64_t max_hp;
        bool killed;
        bool upload;
        std::string line;  // empty: neither coverage line
    };
    // Damage of 1500 on 1000 HP is 150% and still uploads; 1510 is 151% and doesn't. At the low
    // end 90% is silent, while 89% logs a line but uploads anyway. With max HP 0 there is no ratio
    // to check. The unkilled boss at 50% gets no coverage line, because the missing kill already
    // rules out the upload.
    const Case cases[] = {
        {1500, 1000, true, true, ""},
        {1510, 1000, true, false, "[UPLOAD_SKIP] Boss — damage 1510 is 151% of max HP 1000 (double counted?)"},
        {544, 256, true, false, "[UPLOAD_SKIP] Boss — damage 544 is 212% of max HP 256 (double counted?)"},
        {900, 1000, true, true, ""},
        {890, 1000, true, true,
         "[COVERAGE] Boss — killed with only 89% of max HP 1000 recorded (partial view or split fight)"},
        {224, 256, true, true,
         "[COVERAGE] Boss — killed with only 88% of max HP 256 recorded (partial view or split fight)"},
        {288, 256, true, true, ""},
        {10, 0, true, true, ""},
        {500, 1000, false, false, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.damage) + "/" + std::to_string(c.max_hp));
        FightRecord r = good_record("coverage_" + std::to_string(n++));
        r.details.total_target_damage = c.damage;
        r.details.max_hp = c.max_hp;
        if (!c.killed) r.details.boss_killed_ms.reset();
        uploads_.clear();
        logging::LogCapture log;
        pass_with({r});
        EXPECT_EQ(uploads_.size(), c.upload ? 1u : 0u);
        // Both coverage messages contain this text, so one search finds either of them and also
        // shows when there is none.
        const auto lines = log.matching("% of max HP");
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0]);
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        }
    }
    // Halves round to the even number: 12.5 gives 12 and 13.5 gives 14. This is why 544 of 256, or
    // 212.5%, is logged as 212%, and 224 of 256, or 87.5%, as 88%.
    EXPECT_EQ(coverage_percent(0.125), 12);
    EXPECT_EQ(coverage_percent(0.135), 14);
    EXPECT_EQ(coverage_percent(2.125), 212);
    EXPECT_EQ(coverage_percent(0.875), 88);
}

TEST_F(FightSaveTaskTest, ACaptureGapSkipsTheUploadAndABoundedOneIsReported) {
    // One second after the start puts the loss inside the fight's 60 seconds. A parse panic blocks
    // the upload even with zero missing bytes.
    capture::record_capture_loss(kRecordStart + 1000, capture::kLossParsePanic, 0, 0.0);
    logging::LogCapture log;
    pass_with({good_record("gap")});
    EXPECT_EQ(log.matching("[UPLOAD_SKIP] Boss — capture not continuous (unsupported-capture-loss:parse-panic, "
                           "losses=1, missing=0B)")
                  .size(),
              1u);
    EXPECT_TRUE(uploads_.empty());
    EXPECT_TRUE(stored("gap"));

    // Both fights cover the same time, so the first loss would count against the second fight too
    // if it stayed in the log.
    capture::reset_capture_loss_log();
    capture::record_capture_loss(kRecordStart + 1000, capture::kLossTcpSequenceGap, 100, 3000.0);
    pass_with({good_record("bounded")});
    EXPECT_EQ(log.matching("[CAPTURE_OK] Boss — bounded-sequence-gap-recovered (losses=1, missing=100B)").size(), 1u);
    // A bounded gap is reported but doesn't hold the upload back.
    EXPECT_EQ(uploads_, std::vector<std::string>{"bounded"});
}

TEST_F(FightSaveTaskTest, ABusyCalculatorIsSkippedWithoutWaitingAndKeepsItsRequest) {
    calc_->snapshot_requested = true;
    std::mutex step;
    // Taken before the thread starts, so the thread stops at its second lock and keeps the
    // calculator mutex until this one is released.
    std::unique_lock hold(step);
    std::thread holder([&] {
        std::lock_guard busy(calc_mutex_);
        std::lock_guard wait(step);  // until the test lets go
    });
    // Wait until the other thread holds the calculator.
    while (calc_mutex_.try_lock()) {
        // Getting the lock means the other thread doesn't have it yet, so it is given back at once
        // for that thread to take.
        calc_mutex_.unlock();
        std::this_thread::yield();
    }
    // If the pass waited for the calculator, the test would hang here, since the holder is
    // released only further down.
    pass_with({good_record()});
    EXPECT_TRUE(forces_.empty());
    EXPECT_TRUE(calc_->snapshot_requested);
    hold.unlock();
    // Joining makes sure the calculator mutex is free before the next pass, which would otherwise
    // skip again.
    holder.join();

    pass_with({good_record()});
    // The request left over from the skipped pass now reaches the snapshot as force = true, and
    // only then is the flag cleared.
    EXPECT_EQ(forces_, std::vector<bool>{true});
    EXPECT_FALSE(calc_->snapshot_requested);
}

TEST_F(FightSaveTaskTest, NoSnapshotWithoutDamageOrWhileAPacketLogReplayRuns) {
    store_->data.damage_generation = 0;
    pass_with({good_record()});
    // Restored before the replay check, so that the running replay is the one thing blocking the
    // second pass.
    store_->data.damage_generation = 1;
    replay_running_ = true;
    pass_with({good_record()});
    EXPECT_TRUE(forces_.empty());
    EXPECT_FALSE(stored(good_record().id));
    replay_running_ = false;
    pass_with({good_record()});
    EXPECT_EQ(forces_.size(), 1u);
}

TEST_F(FightSaveTaskTest, AThrowingSnapshotIsLoggedAndTheNextPassRuns) {
    int calls = 0;
    in_.snapshot = [&](analysis::DpsCalculator&, bool) -> std::vector<FightRecord> {
        ++calls;
        // The first call throws a standard exception, whose text is logged. The second throws an
        // int, which has no text and is logged as an unknown panic.
        if (calls == 1) throw std::runtime_error("boom");
        if (calls == 2) throw 42;
        return {good_record()};
    };
    logging::LogCapture log;
    task_.run_pass(in_);
    task_.run_pass(in_);
    EXPECT_EQ(log.matching("[SNAPSHOT_PANIC] snapshot_boss_fights panicked: boom").size(), 1u);
    EXPECT_EQ(log.matching("[SNAPSHOT_PANIC] snapshot_boss_fights panicked: unknown panic").size(), 1u);
    // The calculator lock has to be released when the snapshot throws; if it stayed held, later
    // passes would skip as if the calculator were busy.
    EXPECT_TRUE(calc_mutex_.try_lock());
    calc_mutex_.unlock();
    task_.run_pass(in_);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(stored(good_record().id));
}

TEST_F(FightSaveTaskTest, TheRecentIdsKeepEachIdOnceAndThe513thEvictsTheOldest) {
    // The first pass backfills (over no ids yet); unreadable ids would leave.
    pass_with({});
    // The ids id_0 to id_511 fill the list exactly to its bound of 512.
    for (int i = 0; i < 512; ++i) task_.remember_fight("id_" + std::to_string(i));
    // Remembering a known id neither adds a second entry nor moves the first one to the back.
    task_.remember_fight("id_5");
    EXPECT_EQ(task_.recent_fight_ids().size(), 512u);
    EXPECT_EQ(task_.recent_fight_ids().front(), "id_0");
    // The 513th distinct id arrives through a real save and pushes out id_0, leaving id_1 as the
    // oldest.
    pass_with({good_record("id_512")});
    EXPECT_EQ(task_.recent_fight_ids().size(), 512u);
    EXPECT_EQ(task_.recent_fight_ids().front(), "id_1");
    EXPECT_EQ(task_.recent_fight_ids().back(), "id_512");
}

// A fight whose save failed is kept, replay and all, and tried again on
// every later pass until it is written; only then is it remembered, checked
// and uploaded, once. Two causes: another process holding the history's
// lock past the bound, and a write that fails.
TEST_F(FightSaveTaskTest, AFightWhoseSaveFailedIsSavedOnALaterPassAndOnlyThenUploaded) {
    // Builds a new record with its own replay object on each call, so the two rounds share
    // nothing. The single event lets the test see that the replay survived the wait.
    const auto fight = [] {
        FightRecord r = good_record();
        r.captured_replay = std::make_shared<replay::ReplayData>();
        r.captured_replay->end_ms = kRecordStart + 60'000;
        r.captured_replay->events = {replay::DeathEvent{kRecordStart + 500, kLocal}};
        return r;
    };
    for (const bool lock_held : {true, false}) {
        SCOPED_TRACE(lock_held ? "history locked by another process" : "write failing");
        if (!lock_held) {
            // The second round needs an empty folder and a task with no memory of the first;
            // otherwise the fight would already be stored and remembered.
            TearDown();
            SetUp();
            task_ = FightSaveTask();
            uploads_.clear();
        }
        // Set after SetUp, which may have opened a new history. The short bound makes a save
        // against the held lock fail quickly.
        history_->set_lock_wait(std::chrono::milliseconds(20));
        logging::LogCapture log;
        {
            auto held = common::FolderLock::try_acquire(history_->folder());
            ASSERT_TRUE(held && held->held());
            // Both this limit and the held lock end with the block, so the pass after it finds the
            // history writable again.
            std::optional<FileSizeLimit> limit;
            if (!lock_held) {
                // Lets go of the lock in this round, so that the save gets as far as writing and
                // fails there.
                held.reset();
                limit.emplace(16);
            }
            pass_with({fight()});
            // Brings no new records, so the second failure logged below comes from retrying the
            // waiting one.
            pass_with({});
            EXPECT_FALSE(stored("auto_900_1"));
            ASSERT_EQ(task_.unsaved_records().size(), 1u);
            EXPECT_TRUE(uploads_.empty());
            EXPECT_TRUE(task_.recent_fight_ids().empty());
        }
        EXPECT_EQ(log.matching("[RECORD_SAVE] auto_900_1: ").size(), 2u);
        pass_with({});
        auto saved = stored("auto_900_1");
        ASSERT_TRUE(saved);
        EXPECT_TRUE(saved->is_final);
        // The replay was written together with the late record, so waiting didn't lose it.
        EXPECT_EQ(read_fight_replay(*history_, "auto_900_1")->events.size(), 1u);
        EXPECT_TRUE(task_.unsaved_records().empty());
        EXPECT_EQ(uploads_, std::vector<std::string>{"auto_900_1"});
        EXPECT_EQ(task_.recent_fight_ids().size(), 1u);
        pass_with({});
        // A further pass has nothing left to save, and the upload isn't repeated.
        EXPECT_EQ(uploads_.size(), 1u);
    }
}

// While the history stays unwritable, a later record of a waiting fight
// takes its place, and the fights wait in order within a bound.
TEST_F(FightSaveTaskTest, WaitingFightsAreReplacedByTheirLaterRecordsAndBounded) {
    // With no waiting at all, the many failing saves in this test cost almost no time.
    history_->set_lock_wait(std::chrono::milliseconds(0));
    auto held = common::FolderLock::try_acquire(history_->folder());
    ASSERT_TRUE(held && held->held());
    FightRecord live = good_record("auto_900_1");
    live.is_final = false;
    pass_with({live});
    // The final record takes the live one's slot at the front and the new fight goes behind it,
    // giving two waiting records and not three.
    pass_with({good_record("auto_900_1"), good_record("auto_901_2")});
    ASSERT_EQ(task_.unsaved_records().size(), 2u);
    EXPECT_TRUE(task_.unsaved_records()[0].is_final);
    for (size_t i = 0; i < kUnsavedRecordLimit; ++i) pass_with({good_record("more_" + std::to_string(i))});
    ASSERT_EQ(task_.unsaved_records().size(), kUnsavedRecordLimit);
    // The two earlier fights and the new ones make two more than the bound, so the two oldest are
    // dropped and the list runs from more_0 to more_63.
    EXPECT_EQ(task_.unsaved_records().front().id, "more_0");
    EXPECT_EQ(task_.unsaved_records().back().id, "more_63");
}

// Tests how queued uses find their fight. The fights are saved straight to the history, so the
// task has not seen them before.
class SpiritstoneTest : public FightSaveTaskTest {
protected:
    // Two saved fights over the same time, the newer starting later, each
    // listing the actor and carrying a spiritstone list and a replay.
    void SetUp() override {
        FightSaveTaskTest::SetUp();
        // Keeps the pass from taking a snapshot, so the saved fights change only through the
        // queued uses.
        store_->data.damage_generation = 0;
        // The older fight covers seconds 0 to 60 and the newer one 10 to 70, so a time between 10
        // and 60 fits both.
        for (auto [id, start] : {std::pair{"older", kRecordStart}, std::pair{"newer", kRecordStart + 10'000}}) {
            FightRecord r = good_record(id, start);
            // An empty list can take uses; an absent one makes the task pass the fight over.
            r.spiritstone_events = std::vector<SpiritstoneEvent>{};
            r.captured_replay = std::make_shared<replay::ReplayData>();
            r.captured_replay->end_ms = start + 60'000;
            ASSERT_TRUE(save_fight_record(*history_, r));
        }
    }
    void queue_use(int64_t at_ms, std::optional<int64_t> death = std::nullopt, store::EntityId who = 11) {
        store::SpiritstoneUse use;
        use.entity = who;
        use.at_ms = at_ms;
        // The store keeps the death as a flag and a time, so a missing death is sent as false with
        // time 0.
        use.had_death = death.has_value();
        use.death_ms = death.value_or(0);
        store_->data.pending_spiritstone_uses.push_back(use);
    }
    size_t replay_spiritstones(const std::string& id) {
        auto replay = read_fight_replay(*history_, id);
        if (!replay) return 0;
        size_t n = 0;
        // Only events of this one kind count. The other kinds in the replay variant are ignored,
        // and a replay that can't be read counts as zero.
        for (const auto& e : replay->events) n += std::holds_alternative<replay::SpiritstoneEvent>(e) ? 1 : 0;
        return n;
    }
};

TEST_F(SpiritstoneTest, AUseLandsOnceInTheNewestMatchingFightAndItsReplay) {
    queue_use(kRecordStart + 20'000);
    queue_use(kRecordStart + 20'000);  // the same use again
    task_.run_pass(in_);
    // The use at second 20 fits both fights and goes to the one that started later. The identical
    // second use adds nothing, either to the record or to the replay.
    EXPECT_EQ(stored("newer")->spiritstone_events->size(), 1u);
    EXPECT_EQ(replay_spiritstones("newer"), 1u);
    EXPECT_TRUE(stored("older")->spiritstone_events->empty());
    EXPECT_EQ(replay_spiritstones("older"), 0u);
    EXPECT_TRUE(store_->data.pending_spiritstone_uses.empty());

    // The death time decides the fight: before the newer one started.
    queue_use(kRecordStart + 20'000, kRecordStart + 5'000);
    // An actor neither fight lists, and a time in neither fight, are dropped.
    queue_use(kRecordStart + 20'000, std::nullopt, 99);
    // Second 500 is past the end of both fights at 60 and 70.
    queue_use(kRecordStart + 500'000);
    task_.run_pass(in_);
    // The death at second 5 fits only the older fight, although the use itself at second 20 fits
    // both. The newer fight keeps its single event, and the dropped uses aren't left waiting.
    ASSERT_EQ(stored("older")->spiritstone_events->size(), 1u);
    EXPECT_EQ(stored("older")->spiritstone_events->front().death_at_ms, kRecordStart + 5'000);
    EXPECT_EQ(stored("newer")->spiritstone_events->size(), 1u);
    EXPECT_TRUE(task_.waiting_spiritstones().empty());
}

TEST_F(SpiritstoneTest, AFightWithoutASpiritstoneListPassesTheUseToTheNextOne) {
    FightRecord newer = *stored("newer");
    newer.spiritstone_events.reset();
    ASSERT_TRUE(save_fight_record(*history_, newer));
    // The time still falls inside the newer fight, so only its absent list sends the use on to the
    // older one.
    queue_use(kRecordStart + 20'000);
    task_.run_pass(in_);
    EXPECT_FALSE(stored("newer")->spiritstone_events);
    EXPECT_EQ(stored("older")->spiritstone_events->size(), 1u);
}

TEST_F(SpiritstoneTest, UsesWhoseSaveFailedWaitForTheNextPass) {
    queue_use(kRecordStart + 20'000);
    // One millisecond apart is enough to make this a different use and not a repeat.
    queue_use(kRecordStart + 20'001);
    logging::LogCapture log;
    {
        FileSizeLimit limit(16);
        task_.run_pass(in_);
    }
    // Both uses belong to one fight and fail in one save, so there is one log line while two uses
    // wait.
    EXPECT_EQ(log.matching("[SPIRITSTONE_HISTORY] ").size(), 1u);
    EXPECT_EQ(task_.waiting_spiritstones().size(), 2u);
    EXPECT_TRUE(stored("newer")->spiritstone_events->empty());

    // A new use joins the two waiting ones, and all three end up in the record and in its replay.
    queue_use(kRecordStart + 20'002);
    task_.run_pass(in_);
    EXPECT_TRUE(task_.waiting_spiritstones().empty());
    const auto events = *stored("newer")->spiritstone_events;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(replay_spiritstones("newer"), 3u);
}

TEST_F(SpiritstoneTest, TheWaitingUsesAreBoundedOldestDropped) {
    FileSizeLimit limit(16);
    // Three uses too many, at offsets 0, 1 and 2, are the ones dropped, so the oldest still
    // waiting is at offset 3.
    for (size_t i = 0; i < kWaitingSpiritstoneLimit + 3; ++i) {
        queue_use(kRecordStart + 20'000 + static_cast<int64_t>(i));
    }
    task_.run_pass(in_);
    ASSERT_EQ(task_.waiting_spiritstones().size(), kWaitingSpiritstoneLimit);
    EXPECT_EQ(task_.waiting_spiritstones().front().at_ms, kRecordStart + 20'003);
}

// Tests filling in names learned after a fight was saved, and the upload that becomes possible
// once the local row has a name.
class BackfillTest : public FightSaveTaskTest {
protected:
    // A final record saved with the local row still unnamed: held back.
    void SetUp() override {
        FightSaveTaskTest::SetUp();
        // The target and first hit agree with the saved record's target_id and start_time_ms.
        store_->data.target_fights[900].first_hit_ms = kRecordStart;
        store_->data.damage_generation = 0;
        FightRecord r = good_record();
        // Digits only, so the row counts as unnamed until the store provides a real name.
        r.actors[0].nickname = "10";
        ASSERT_TRUE(save_fight_record(*history_, r));
        // The backfill goes over the remembered ids, and a record saved directly isn't among them
        // unless added here.
        task_.remember_fight(r.id);
        // The store learns the name.
        store_->data.players.insert(kLocal);
        store_->data.nicknames[kLocal] = "Ab";
        store_->data.players.insert(11);
        store_->data.nicknames[11] = "Cd";
    }
};

TEST_F(BackfillTest, ABackfilledFinalRecordIsUploadedOnceOnlyWithAnEmptyStatus) {
    task_.run_pass(in_);
    EXPECT_EQ(stored("auto_900_1")->actors[0].nickname, "Ab");
    EXPECT_EQ(uploads_, std::vector<std::string>{"auto_900_1"});
    EXPECT_EQ(partner_, std::vector<std::string>{"auto_900_1"});
    // A backfill that succeeded notes the store's force generation, so the next pass does nothing
    // until that number changes.
    EXPECT_EQ(task_.last_force_generation(), 0u);

    // Nothing new: no backfill, no second upload.
    task_.run_pass(in_);
    EXPECT_EQ(uploads_.size(), 1u);

    // A later change of the record with a status set is not uploaded again.
    update_upload_status(*history_, "auto_900_1", "pending");
    store_->data.nicknames[11] = "Ef";
    // Read after the status change, so that saving it back keeps the "pending" status with the
    // record.
    FightRecord r = *stored("auto_900_1");
    r.actors[1].nickname = "11";
    ASSERT_TRUE(save_fight_record(*history_, r));
    // Raising the generation makes the next pass backfill again. The name is filled in, but the
    // status is no longer empty, so no upload follows.
    store_->data.force_generation = 1;
    task_.run_pass(in_);
    EXPECT_EQ(stored("auto_900_1")->actors[1].nickname, "Ef");
    EXPECT_EQ(uploads_.size(), 1u);
}

TEST_F(BackfillTest, AFailedSaveIsRetriedOnTheNextPass) {
    logging::LogCapture log;
    {
        FileSizeLimit limit(16);
        task_.run_pass(in_);
    }
    EXPECT_EQ(log.matching("[IDENTITY_BACKFILL] save failed: auto_900_1: ").size(), 1u);
    // The largest value means that no generation has been completed, so the next pass tries again
    // although nothing in the store changed.
    EXPECT_EQ(task_.last_force_generation(), UINT64_MAX);
    EXPECT_TRUE(uploads_.empty());
    task_.run_pass(in_);
    EXPECT_EQ(stored("auto_900_1")->actors[0].nickname, "Ab");
    EXPECT_EQ(uploads_.size(), 1u);
}

TEST_F(BackfillTest, AnUnreadableFightLeavesTheRecentIds) {
    // No record exists under this id, so reading it during the backfill fails and the id is
    // dropped, while the readable one stays.
    task_.remember_fight("gone");
    task_.run_pass(in_);
    EXPECT_EQ(task_.recent_fight_ids(), std::deque<std::string>{"auto_900_1"});
}

TEST(FightSaveLoop, WaitsAFreshPeriodBeforeEveryPassAndSkipsWithoutInputs) {
    asio::io_context context;
    std::vector<std::chrono::milliseconds> waits;
    int lookups = 0;
    FightSaveWait wait = [&](std::chrono::milliseconds period) -> asio::awaitable<void> {
        waits.push_back(period);
        // Stopping at the fourth wait leaves three finished rounds, hence three lookups against
        // four recorded waits.
        if (waits.size() > 3) context.stop();
        // Goes through the context once, so the wait really suspends and a stopped context doesn't
        // resume the loop.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    auto task = std::make_shared<FightSaveTask>();
    asio::co_spawn(context,
                   run_fight_save_loop(task,
                                       [&]() -> std::optional<FightSaveInputs> {
                                           ++lookups;
                                           // At each lookup the waits are already level with the
                                           // count including this one, which shows that the wait
                                           // comes before the pass, the first included.
                                           EXPECT_EQ(waits.size(), static_cast<size_t>(lookups));
                                           return std::nullopt;
                                       },
                                       wait),
                   asio::detached);
    context.run();
    EXPECT_EQ(lookups, 3);
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(4, kFightSavePeriod));
}

// A pass asked for ends the wait at once, whether asked before the wait or
// during it; a pass that leaves a killed boss's new pull held (its kill not
// taken) is followed after kKillSaveRetry, not a whole period.
TEST(FightSaveLoop, AnAskedPassEndsTheWaitAndAHeldPullIsTriedAgainSoon) {
    for (const bool asked_first : {true, false}) {
        SCOPED_TRACE(asked_first ? "asked before the wait" : "asked during the wait");
        asio::io_context context;
        FightSaveWake wake = waking_timer_wait();
        bool ended = false;
        if (asked_first) wake.request();
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
            // An hour is far longer than the 30 seconds the context may run, so ended becomes true
            // only if the request cut the wait short.
            co_await wake.wait(std::chrono::hours(1));
            ended = true;
        }, asio::detached);
        // Posted, so that the running context makes the request, and not the test before the
        // context starts.
        if (!asked_first) asio::post(context, [&] { wake.request(); });
        context.run_for(std::chrono::seconds(30));
        EXPECT_TRUE(ended);
    }

    asio::io_context context;
    std::vector<std::chrono::milliseconds> waits;
    FightSaveWait wait = [&](std::chrono::milliseconds period) -> asio::awaitable<void> {
        waits.push_back(period);
        if (waits.size() > 2) context.stop();
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    FightSaveInputs in;
    in.store = store::new_data_storage();
    // One held hit that no pass takes is enough to make the loop choose the short wait after each
    // pass.
    in.store->data.held_repull_hits.emplace_back();
    asio::co_spawn(context, run_fight_save_loop(std::make_shared<FightSaveTask>(), [&] { return std::optional(in); }, wait),
                   asio::detached);
    context.run();
    // The first wait is a full period because no pass has yet looked at the store; the next two
    // follow passes that left the hit held.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{kFightSavePeriod, kKillSaveRetry, kKillSaveRetry}));
}

}  // namespace
}  // namespace history
