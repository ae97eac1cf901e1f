/*
 * Turns one combat's fights into saved records in passes on a timer. A pass first settles older
 * work (queued spiritstone uses, late identities, records whose save failed), then snapshots the
 * calculator under its lock and writes the new records once the lock is free. Records that fail to
 * save wait in `unsaved_`, and one that is written goes on to the checks that decide its uploads.
 * `history_failed_`, `ended_` and `adopted_ids_` change what later steps do with a record. The
 * rest supplies the waits and the endless coroutine that drives the passes, including a wait that
 * another thread can cut short.
 */
#include "history/fight_save_task.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "analysis/dps_calculator.h"
#include "capture/capture_continuity.h"
#include "common/saturating.h"
#include "history/boss_snapshot.h"
#include "history/capture_coverage.h"
#include "history/fight_history.h"
#include "history/identity_backfill.h"
#include "logging/logger.h"
#include "replay/replay_event.h"
#include "store/bosses.h"
#include "store/force_roster.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/registry.h"

namespace history {
namespace {

constexpr std::string_view kFightSaveTaskLog = "movrix_dps_lib::fight_save";

const char* flag(bool value) { return value ? "true" : "false"; }

// A negative duration counts as zero, so the end is not before the start: start 1000 with duration
// -5 ends at 1000. The saturating sum stops at the limit of int64_t, where a plain one would
// overflow.
int64_t fight_end_ms(int64_t start_ms, int64_t duration_ms) { return common::saturating_add<int64_t>(start_ms, std::max<int64_t>(duration_ms, 0)); }

// At least one character that is not an ASCII digit.
bool has_name_character(std::string_view nickname) {
    // Bytes of a multi-byte UTF-8 letter fall outside '0' to '9' whether char is signed or not, so
    // names in other scripts pass. "123" fails, "12a" passes, and an empty name fails because
    // there is nothing to match.
    return std::any_of(nickname.begin(), nickname.end(), [](char c) { return c < '0' || c > '9'; });
}

bool has_local_row(const FightRecord& record, int64_t local_player_id) {
    return std::any_of(record.actors.begin(), record.actors.end(), [&](const analysis::DetailsActorSummary& actor) {
        return actor.actor_id == local_player_id && has_name_character(actor.nickname);
    });
}

// The "#" form needs its own test: for actor 57 the nickname "#57" contains a non-digit, so
// has_name_character alone would accept it as a name.
bool fully_named(const analysis::DetailsActorSummary& actor) {
    return !actor.nickname.empty() && has_name_character(actor.nickname) &&
           actor.nickname != "#" + std::to_string(actor.actor_id);
}

bool killed(const FightRecord& record) { return record.details.boss_killed_ms.has_value(); }

// Callers must check max_hp >= 1 first, as nothing here guards the division. The casts come before
// it, so the fraction is kept.
double coverage_ratio(const FightRecord& record) {
    return static_cast<double>(record.details.total_target_damage) / static_cast<double>(record.details.max_hp);
}

int64_t local_player_id(store::StoreLock& store) { return store::local_player_id_copy(store).value_or(0); }

// The first reason that applies is the one logged. A record that is not final may still have a
// duration of zero; only a final one is refused for it.
std::optional<std::string_view> reject_reason(const FightRecord& record) {
    if (record.actors.empty()) return "no actors";
    if (record.total_damage < 1) return "zero total damage";
    if (record.is_final && record.duration_ms < 1) return "final record with no duration";
    return std::nullopt;
}

// With no callback installed the setting reads as absent, which uploads_enabled takes as on.
std::optional<std::string> setting_of(const FightSaveInputs& in, std::string_view key) {
    if (!in.setting) return std::nullopt;
    return in.setting(key);
}

// The death time is filled only when `had_death` is set, so a use without a death differs from one
// with a death at 0. That matters because events are compared whole to find duplicates.
SpiritstoneEvent spiritstone_event(const store::SpiritstoneUse& use) {
    SpiritstoneEvent event;
    event.actor_id = static_cast<int32_t>(use.entity);
    event.at_ms = use.at_ms;
    if (use.had_death) event.death_at_ms = use.death_ms;
    return event;
}

}  // namespace

// An empty optional is unequal to any text, so an absent setting leaves uploads on, and so does
// "False" with a capital.
bool uploads_enabled(const std::optional<std::string>& setting) { return setting != "false"; }

int64_t coverage_percent(double ratio) {
    // nearbyint rounds in the current mode, which is to nearest, ties to even.
    const double percent = std::nearbyint(ratio * 100.0);
    // The negated test also catches NaN, which fails both comparisons and gives 0. Converting a
    // double outside the range of int64_t is undefined, so positive infinity becomes the maximum
    // instead. In the normal case a ratio of 1.125 gives 112.5 and then 112.
    if (!(percent > -9.2e18 && percent < 9.2e18)) return percent > 0 ? std::numeric_limits<int64_t>::max() : 0;
    return static_cast<int64_t>(percent);
}

// An id already known keeps its old place and is not moved to the back, so the limit drops ids by
// when they were first remembered.
void FightSaveTask::remember_fight(const std::string& id) {
    if (std::find(recent_fight_ids_.begin(), recent_fight_ids_.end(), id) != recent_fight_ids_.end()) return;
    if (recent_fight_ids_.size() >= kRecentFightIdLimit) recent_fight_ids_.pop_front();
    recent_fight_ids_.push_back(id);
}

void FightSaveTask::run_pass(const FightSaveInputs& in) {
    if (!in.store || !in.history || ended_) return;
    // Tried once only: after a failure no step writes again, and the
    // snapshot's records wait with the others.
    const bool writes = retry_failed_ || !history_failed_;
    if (writes) write_spiritstone_history(in);
    if (writes && store::force_generation(*in.store) != last_force_generation_) backfill_recent_fights(in);
    // Runs before the snapshot so that older records are written first. If one still fails,
    // `unsaved_` is not empty and save_snapshot queues its new records behind it without trying
    // them.
    if (writes) save_unsaved(in);
    if (in.store->data.damage_generation.load(std::memory_order_relaxed) == 0) return;
    // A replay's fights are saved by the replay itself, once it has read them all.
    if (in.packet_log_replay_running && in.packet_log_replay_running()) return;
    save_snapshot(in);
}

void FightSaveTask::run_last_pass(const FightSaveInputs& in, bool current_fights) {
    if (!in.store || !in.history || ended_) return;
    // Set before the saves, which silences the warnings that promise a next pass, and makes any
    // further call of either pass function return at once.
    ended_ = true;
    save_unsaved(in);
    if (!current_fights || in.store->data.damage_generation.load(std::memory_order_relaxed) == 0) return;
    if (in.packet_log_replay_running && in.packet_log_replay_running()) return;
    save_snapshot(in, true);
}

// Each use is matched to a saved fight by time and actor, and the fight is then written again with
// the event added. A use leaves the queue only after its turn is complete, so a failed save finds
// it still at the front on a later pass.
void FightSaveTask::write_spiritstone_history(const FightSaveInputs& in) {
    // Uses that could not be written earlier go first: they are the older ones.
    for (auto& use : store::take_pending_spiritstone_uses(*in.store)) {
        waiting_spiritstones_.push_back(use);
        if (waiting_spiritstones_.size() > kWaitingSpiritstoneLimit) waiting_spiritstones_.pop_front();
    }
    if (waiting_spiritstones_.empty()) return;
    std::vector<FightSummary> fights = list_fights(*in.history);
    // Where the time spans of two fights overlap, the newer one is tried first and wins if it
    // lists the actor.
    sort_fights_newest_first(fights);

    while (!waiting_spiritstones_.empty()) {
        const SpiritstoneEvent event = spiritstone_event(waiting_spiritstones_.front());
        // The death time decides the fight when there is one, otherwise the time of use. Both ends
        // count: a fight starting at 10000 with duration 60000 takes times from 10000 to 70000.
        const int64_t t = event.death_at_ms.value_or(event.at_ms);
        for (const FightSummary& summary : fights) {
            if (t < summary.start_time_ms || t > fight_end_ms(summary.start_time_ms, summary.duration_ms)) continue;
            auto record = read_fight_record(*in.history, summary.id);
            if (!record) continue;
            const bool lists_actor = std::any_of(record->actors.begin(), record->actors.end(),
                                                 [&](const auto& actor) { return actor.actor_id == event.actor_id; });
            // A record that holds no event list at all is passed over, which is different from one
            // whose list is empty.
            if (!lists_actor || !record->spiritstone_events) continue;
            auto& events = *record->spiritstone_events;
            // The event is already in the record, so nothing is written; the break leads to the
            // pop below and the use is done.
            if (std::find(events.begin(), events.end(), event) != events.end()) break;
            events.push_back(event);
            // The event goes into the replay too when one can be read, so that record and replay
            // agree. Without a replay the record alone gets it.
            if (auto replay = read_fight_replay(*in.history, summary.id)) {
                replay->events.emplace_back(replay::SpiritstoneEvent{event.at_ms, event.actor_id, event.death_at_ms});
                record->captured_replay = std::make_shared<replay::ReplayData>(std::move(*replay));
            }
            if (auto saved = save_fight_record(*in.history, *record); !saved) {
                // This use and the ones after it wait for the next pass.
                history_failed_ = true;
                LOG_WARN(kFightSaveTaskLog, "[SPIRITSTONE_HISTORY] {}", saved.error());
                return;
            }
            break;
        }
        // Reached by uses that were written, were already there or matched no fight, so each of
        // these is looked up just once.
        waiting_spiritstones_.pop_front();
    }
}

void FightSaveTask::backfill_recent_fights(const FightSaveInputs& in) {
    // Noted before the records are read, so a change of the store during the loop still shows as a
    // new generation on the next pass.
    last_force_generation_ = store::force_generation(*in.store);
    // The loop walks a copy because it erases ids of unreadable records from the member itself.
    const std::deque<std::string> ids = recent_fight_ids_;
    for (const std::string& id : ids) {
        auto record = read_fight_record(*in.history, id);
        if (!record) {
            std::erase(recent_fight_ids_, id);
            continue;
        }
        if (!backfill_fight_identities(*in.store, *record)) continue;
        if (auto saved = save_fight_record(*in.history, *record); !saved) {
            history_failed_ = true;
            LOG_WARN(kFightSaveTaskLog, "[IDENTITY_BACKFILL] save failed: {}: {}", id, saved.error());
            // Puts back the starting value, which differs from any ordinary generation, so a later
            // pass runs the backfill again even if the store has not changed.
            last_force_generation_ = UINT64_MAX;
            return;
        }
        deferred_upload(in, *record);
    }
}

// Repeats the upload checks on a record read back from the history, more strictly than
// check_and_upload: each actor must be named, not just the local player, and damage may reach 110%
// of max HP instead of 150%. With max HP 1000000, damage of 1120000 is refused here but would pass
// there.
void FightSaveTask::deferred_upload(const FightSaveInputs& in, const FightRecord& record) {
    const int64_t local_id = local_player_id(*in.store);
    if (!record.is_final || !killed(record) || record.actors.empty()) return;
    if (!std::all_of(record.actors.begin(), record.actors.end(), fully_named)) return;
    if (!has_local_row(record, local_id)) return;
    if (record.total_damage < 1 || record.duration_ms < 1) return;
    if (record.details.max_hp >= 1 && coverage_ratio(record) > 1.1) return;
    const auto verdict = capture::assess_capture_continuity(record.start_time_ms,
                                                            fight_end_ms(record.start_time_ms, record.duration_ms));
    if (!verdict.continuous) return;
    // A status already on the record keeps the fight upload from starting again. The partner call
    // below depends on neither that status nor the setting; the id set it receives is there to
    // prevent repeats.
    if (record.upload_status.empty() && uploads_enabled(setting_of(in, kUploadEnabledKey)) &&
        in.uploads.start_fight_upload) {
        in.uploads.start_fight_upload(clone_fight_record(record));
    }
    if (in.uploads.queue_partner_upload) in.uploads.queue_partner_upload(record, partner_upload_ids_);
}

void FightSaveTask::save_snapshot(const FightSaveInputs& in, bool wait_for_calculator) {
    if (in.calculator_mutex == nullptr || in.calculator == nullptr) return;
    std::vector<FightRecord> records;
    {
        // Created unlocked so that one object serves both ways of locking. The block around it
        // ends before the records are saved, so slow file work does not hold up the calculator's
        // other users.
        std::unique_lock lock(*in.calculator_mutex, std::defer_lock);
        if (wait_for_calculator) {
            lock.lock();
        } else {
            (void)lock.try_lock();
        }
        // The pointer to the calculator is read only once the lock is held. When the lock is busy,
        // `snapshot_requested` is left as it is and the request stays for a later pass.
        if (!lock.owns_lock() || !*in.calculator) return;
        analysis::DpsCalculator& calc = **in.calculator;
        const bool force = calc.snapshot_requested;
        calc.snapshot_requested = false;
        // The kills seen before the snapshot are in its records (a killed
        // boss's is final); a new pull held for them may go ahead after it.
        const std::vector<store::FightKillSeen> kills = store::kills_not_taken(*in.store);
        bool panicked = true;
        try {
            records = in.snapshot ? in.snapshot(calc, force) : snapshot_boss_fights(calc, force);
            panicked = false;
        } catch (const std::exception& e) {
            LOG_ERROR(kFightSaveTaskLog, "[SNAPSHOT_PANIC] snapshot_boss_fights panicked: {}", e.what());
        } catch (...) {
            LOG_ERROR(kFightSaveTaskLog, "[SNAPSHOT_PANIC] snapshot_boss_fights panicked: unknown panic");
        }
        // Also runs when the snapshot threw, so the kills listed above are taken either way; the
        // early return for a failure has to come after this.
        store::take_kills(*in.store, kills);
        if (panicked) return;
    }

    const bool upload_enabled = uploads_enabled(setting_of(in, kUploadEnabledKey));
    // Once a save failed in this pass the rest wait with it: the history
    // is busy or unwritable, and each try could wait out the lock's bound.
    bool history_failing = !unsaved_.empty() || (!retry_failed_ && history_failed_);
    for (FightRecord& record : records) {
        export_capture_coverage(*in.store, record);
        const size_t actors = record.actors.size();
        LOG_INFO(kFightSaveTaskLog, "[SNAPSHOT] boss={} is_final={} upload_enabled={} actors={}", record.boss_name,
                 flag(record.is_final), flag(upload_enabled), actors);
        if (auto reason = reject_reason(record)) {
            LOG_WARN(kFightSaveTaskLog,
                     "[RECORD_REJECT] {} — {} (final={} actors={} damage={} duration={}ms) — not saved, not uploaded",
                     record.boss_name, *reason, flag(record.is_final), actors, record.total_damage, record.duration_ms);
            continue;
        }
        if (record.is_final) ++final_records_;
        // A later record of a fight replaces its earlier one waiting here.
        std::erase_if(unsaved_, [&](const FightRecord& waiting) { return waiting.id == record.id; });
        // The record now comes from this task's own snapshot, so it loses the adopted mark of an
        // earlier one with the same id and will be checked for the uploads.
        adopted_ids_.erase(record.id);
        if (history_failing) {
            // At the end nothing comes next: what is left is named once.
            if (!ended_) {
                LOG_WARN(kFightSaveTaskLog, "[RECORD_SAVE] {}: waits for the next pass: {}", record.id,
                         last_save_error_);
            }
            unsaved_.push_back(std::move(record));
            continue;
        }
        // save_record has already queued the record if it failed; the flag makes the remaining
        // ones in this loop wait behind it, which keeps the order.
        history_failing = !save_record(in, std::move(record), upload_enabled);
    }
    drop_past_limit();
}

// Callers may go past the limit while they add and trim once at the end: with 66 waiting, the two
// at the front go. Their adopted marks go too, or a later record with such an id would skip its
// checks.
void FightSaveTask::drop_past_limit() {
    while (unsaved_.size() > kUnsavedRecordLimit) {
        LOG_ERROR(kFightSaveTaskLog, "[RECORD_SAVE] {} dropped unsaved: {} fights wait already", unsaved_.front().id,
                  kUnsavedRecordLimit);
        adopted_ids_.erase(unsaved_.front().id);
        unsaved_.erase(unsaved_.begin());
    }
}

std::vector<FightRecord> FightSaveTask::take_unsaved() {
    // The marks are not handed over with the records; adopt_unsaved sets them afresh in the task
    // that receives them.
    adopted_ids_.clear();
    return std::exchange(unsaved_, {});
}

// An incoming record replaces a waiting one with the same id and joins at the back. An empty `why`
// leaves the last error as it was.
void FightSaveTask::adopt_unsaved(std::vector<FightRecord> records, std::string why) {
    if (!records.empty() && !why.empty()) last_save_error_ = std::move(why);
    for (FightRecord& record : records) {
        std::erase_if(unsaved_, [&](const FightRecord& waiting) { return waiting.id == record.id; });
        adopted_ids_.insert(record.id);
        unsaved_.push_back(std::move(record));
    }
    drop_past_limit();
}

void FightSaveTask::save_unsaved(const FightSaveInputs& in) {
    if (unsaved_.empty()) return;
    const bool upload_enabled = uploads_enabled(setting_of(in, kUploadEnabledKey));
    // Emptied first because save_record puts a failing record back into `unsaved_`. If B fails
    // among A, B and C, B is queued there and the loop below adds C, so the order stays B, C.
    std::vector<FightRecord> waiting = std::move(unsaved_);
    unsaved_.clear();
    for (size_t i = 0; i < waiting.size(); ++i) {
        const std::string id = waiting[i].id;
        if (!save_record(in, std::move(waiting[i]), upload_enabled)) {
            for (size_t j = i + 1; j < waiting.size(); ++j) unsaved_.push_back(std::move(waiting[j]));
            return;
        }
        LOG_INFO(kFightSaveTaskLog, "[RECORD_SAVE] {} saved on a later pass", id);
    }
}

bool FightSaveTask::save_record(const FightSaveInputs& in, FightRecord record, bool upload_enabled) {
    if (auto saved = save_fight_record(*in.history, record); !saved) {
        // Kept whole, replay included, until a pass writes it: the boss is
        // not snapshotted again, so nothing else would.
        if (!ended_) {
            LOG_WARN(kFightSaveTaskLog, "[RECORD_SAVE] {}: {}; tried again on the next pass", record.id,
                     saved.error());
        }
        // Kept for the records that are queued later without a try of their own, whose warnings
        // quote it.
        last_save_error_ = saved.error();
        history_failed_ = true;
        unsaved_.push_back(std::move(record));
        return false;
    }
    // erase returns 1 for an adopted record, which is then done, and 0 for one of this task's own,
    // which goes on to the checks. The mark is used up only after a successful save.
    if (adopted_ids_.erase(record.id) == 0) check_and_upload(in, record, upload_enabled);
    return true;
}

void FightSaveTask::check_and_upload(const FightSaveInputs& in, FightRecord& record, bool upload_enabled) {
    // The record is written by now, so the replay and window are released here; otherwise the deep
    // copy made for the upload would carry them along.
    record.captured_replay.reset();
    record.capture_window.reset();
    // Comes before the checks on purpose of order: a fight that fails them for lack of a name must
    // still be known to the backfill, which can upload it later.
    remember_fight(record.id);
    const size_t actors = record.actors.size();

    const int64_t local_id = local_player_id(*in.store);
    const bool local_named = has_local_row(record, local_id);
    const bool was_killed = killed(record);
    if (upload_enabled && record.is_final && was_killed && !local_named) {
        LOG_WARN(kFightSaveTaskLog,
                 "[UPLOAD_SKIP] {} — local player row missing or unnamed (local_player_id={}, actors={})",
                 record.boss_name, local_id, actors);
    }
    // Stays false for a record that is not final or has no kill, since continuity is judged only
    // for those that could be uploaded.
    bool capture_ok = false;
    if (record.is_final && was_killed) {
        const auto verdict = capture::assess_capture_continuity(record.start_time_ms,
                                                                fight_end_ms(record.start_time_ms, record.duration_ms));
        if (!verdict.continuous) {
            LOG_WARN(kFightSaveTaskLog, "[UPLOAD_SKIP] {} — capture not continuous ({}, losses={}, missing={}B)",
                     record.boss_name, verdict.reason, verdict.loss_count, verdict.missing_bytes);
        } else if (verdict.loss_count > 0) {
            LOG_INFO(kFightSaveTaskLog, "[CAPTURE_OK] {} — {} (losses={}, missing={}B)", record.boss_name,
                     verdict.reason, verdict.loss_count, verdict.missing_bytes);
        }
        capture_ok = verdict.continuous;
    }
    // Without a known max HP there is nothing to compare, and the check passes. Only a ratio above
    // 1.5 blocks the upload; a kill at 0.85 is logged and goes on.
    bool coverage_ok = true;
    if (record.details.max_hp >= 1) {
        const double ratio = coverage_ratio(record);
        if (ratio > 1.5) {
            LOG_WARN(kFightSaveTaskLog, "[UPLOAD_SKIP] {} — damage {} is {}% of max HP {} (double counted?)",
                     record.boss_name, record.details.total_target_damage, coverage_percent(ratio),
                     record.details.max_hp);
            coverage_ok = false;
        } else if (ratio < 0.9 && was_killed) {
            LOG_INFO(kFightSaveTaskLog,
                     "[COVERAGE] {} — killed with only {}% of max HP {} recorded (partial view or split fight)",
                     record.boss_name, coverage_percent(ratio), record.details.max_hp);
        }
    }
    if (record.is_final && local_named && capture_ok && coverage_ok && was_killed) {
        if (upload_enabled && in.uploads.start_fight_upload) {
            in.uploads.start_fight_upload(clone_fight_record(record));
        }
        // Outside the test of `upload_enabled`, so the partner upload is queued even when the
        // fight upload is switched off.
        if (in.uploads.queue_partner_upload) in.uploads.queue_partner_upload(record, partner_upload_ids_);
    }
}

// The timer lives in the coroutine's frame for the length of one wait. With plain use_awaitable a
// cancelled wait throws out of the co_await.
FightSaveWait steady_timer_wait() {
    return [](std::chrono::milliseconds period) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, period);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

namespace {

// What the wake shares between the loop's executor and its askers.
struct WakeState {
    // Guards the three members below, which request reads and changes from other threads.
    std::mutex mutex;
    std::optional<asio::any_io_executor> executor;  // once the loop first waited
    bool requested = false;
    asio::steady_timer* timer = nullptr;  // while the loop waits; its executor's only
};

}  // namespace

// Both functions hold the same state through a shared_ptr, so it lives as long as either of them.
// A request sets `requested`, and the wait that sees it or is ended by it clears it again.
FightSaveWake waking_timer_wait() {
    auto state = std::make_shared<WakeState>();
    FightSaveWake wake;
    wake.request = [state] {
        std::lock_guard lock(state->mutex);
        // Further requests before the flag is cleared add nothing, so one cancel at most is posted
        // for them together.
        if (state->requested) return;
        state->requested = true;
        // Before the first wait there is no executor to post to; the flag alone is enough, because
        // that wait finds it set and returns at once.
        if (!state->executor) return;
        // A steady timer may not be used from two threads at once, so the cancel is sent to the
        // loop's executor. By the time it runs the wait may be over, hence the null check.
        asio::post(*state->executor, [state] {
            std::lock_guard held(state->mutex);
            if (state->timer) state->timer->cancel();
        });
    };
    wake.wait = [state](std::chrono::milliseconds period) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, period);
        {
            // The lock ends with this block, before the co_await. Held across the suspension, it
            // would block request and the posted cancel that is meant to end the wait.
            std::lock_guard lock(state->mutex);
            if (!state->executor) state->executor = timer.get_executor();
            if (state->requested) {
                state->requested = false;
                co_return;
            }
            state->timer = &timer;
        }
        asio::error_code ignored;
        // Redirecting the error lets a cancelled wait return normally, like one that ran its time,
        // instead of throwing.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        std::lock_guard lock(state->mutex);
        // `timer` points into this coroutine's frame and must be cleared before the frame goes.
        // Clearing the flag as well loses no request, since the caller runs its pass right after
        // this wait.
        state->timer = nullptr;
        state->requested = false;
    };
    return wake;
}

asio::awaitable<void> run_fight_save_loop(std::shared_ptr<FightSaveTask> task,
                                          std::function<std::optional<FightSaveInputs>()> find_inputs,
                                          FightSaveWait wait, std::function<void()> after_pass) {
    auto period = std::chrono::duration_cast<std::chrono::milliseconds>(kFightSavePeriod);
    for (;;) {
        co_await wait(period);
        // Fetched anew each round and released at its end, so the loop does not keep the store or
        // the history alive while it waits.
        auto inputs = find_inputs();
        // Leaves `period` unchanged, so after a pass that set 250 ms the short wait repeats until
        // inputs are found again.
        if (!inputs) continue;
        task->run_pass(*inputs);
        if (after_pass) after_pass();
        const bool held = inputs->store && store::held_repull_hits(*inputs->store) > 0;
        // Worked out after each pass: with one hit still held the next wait is 250 ms, and once
        // none is held it returns to 5000 ms.
        period = held ? kKillSaveRetry : std::chrono::duration_cast<std::chrono::milliseconds>(kFightSavePeriod);
    }
}

}  // namespace history
