#include "app/fight_save_wiring.h"

#include <malloc.h>

#include <chrono>
#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/upload_wiring.h"
#include "app/packet_log_replay.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/panic_hook.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "logging/logger.h"
#include "history/boss_snapshot.h"
#include "history/fight_history.h"
#include "store/classify.h"
#include "store/hits.h"

namespace app {

std::optional<history::FightSaveInputs> fight_save_inputs(AppHandle& app) {
    auto state = app.state<AppState>();
    if (!state || !state->store || !state->history) return std::nullopt;
    history::FightSaveInputs in;
    in.store = state->store;
    in.history = state->history;
    in.calculator_mutex = &state->calculator.mutex;
    in.calculator = &state->calculator.value;
    std::weak_ptr<config::Settings> settings = state->settings;
    in.setting = [settings](std::string_view key) -> std::optional<std::string> {
        auto held = settings.lock();
        if (!held) return std::nullopt;
        return held->get_setting(key);
    };
    in.packet_log_replay_running = packet_log_replay_running;
    AppHandle* handle = &app;
    const std::filesystem::path history_folder = state->history->folder();
    auto client = state->web_client;
    in.uploads.start_fight_upload = [client, handle, history_folder](history::FightRecord record) {
        start_fight_upload(std::move(record), client, *handle, history_folder);
    };
    in.uploads.queue_partner_upload = [client, handle](const history::FightRecord& record,
                                                       std::set<std::string>& ids) {
        queue_partner_upload(record, client, *handle, ids);
    };
    in.snapshot = history::snapshot_boss_fights;
    return in;
}

namespace {

constexpr std::string_view kFightSaveWiringLog = "movrix_dps_lib::fight_save";

// What the pages were last told of the fights the live task holds unwritten.
struct UnsavedFightsNote {
    std::mutex mutex;
    size_t waiting = 0;
    std::string reason;
};

std::string unsaved_text(size_t waiting, const std::string& reason) {
    return common::json::Json{{"waiting", waiting}, {"reason", reason}}.dump(
        -1, ' ', false, common::json::Json::error_handler_t::replace);
}

// On the writer thread, which owns the task: the pages hear of a change.
void tell_unsaved(AppHandle& app, const history::FightSaveTask& task) {
    auto note = app.state<UnsavedFightsNote>();
    if (!note) return;
    const size_t waiting = task.unsaved_records().size();
    const std::string reason = waiting == 0 ? std::string() : task.last_save_error();
    {
        std::lock_guard lock(note->mutex);
        if (note->waiting == waiting && note->reason == reason) return;
        note->waiting = waiting;
        note->reason = reason;
    }
    app.emit(kHistoryUnsavedEvent, unsaved_text(waiting, reason));
}

void manage_task(AppHandle& app, const std::shared_ptr<history::FightSaveTask>& task) {
    app.manage(task);
    app.manage(std::make_shared<UnsavedFightsNote>());
}

}  // namespace

void finalise_fight(AppHandle& app) {
    auto task = std::make_shared<history::FightSaveTask>();
    manage_task(app, task);
    AppHandle* handle = &app;
    history::FightSaveWake wake = history::waking_timer_wait();
    // A killed boss pulled again before a pass took its fight waits for a
    // pass, asked for at once: its new pull would replace the kill's fight.
    std::shared_ptr<store::StoreLock> attached;
    if (auto state = app.state<AppState>(); state && state->store) {
        store::attach_kill_saves(*state->store, wake.request);
        attached = state->store;
    }
    // A fight's working copies are freed once its final record is saved,
    // but the allocator keeps the pages; give them back on the next pass,
    // on this pool and off the feed's path.
    auto inputs = [handle, task, trimmed = uint64_t{0}, attached, request = wake.request]() mutable {
        if (task->final_records() != trimmed) {
            trimmed = task->final_records();
            malloc_trim(0);
        }
        auto in = fight_save_inputs(*handle);
        if (in && in->store != attached) {
            store::attach_kill_saves(*in->store, request);
            attached = in->store;
        }
        return in;
    };
    // On the writer thread: a pass writes history files and may wait for a
    // lock another process holds, which must not take a thread of the
    // blocking pool from the pages' commands.
    asio::co_spawn(app.runtime().writer(),
                   history::run_fight_save_loop(task, std::move(inputs), std::move(wake.wait),
                                                [handle, task] { tell_unsaved(*handle, *task); }),
                   [](std::exception_ptr error) {
                       if (error) common::report_exception(error);
                   });
}

void tell_unsaved_fights(AppHandle& app) {
    if (auto task = app.state<history::FightSaveTask>()) tell_unsaved(app, *task);
}

void keep_unwritten_fights(AppHandle& app) { manage_task(app, std::make_shared<history::FightSaveTask>()); }

Result<std::string> get_history_unsaved(const CommandCall& call) {
    auto note = call.app.state<UnsavedFightsNote>();
    if (!note) return unsaved_text(0, "");
    std::lock_guard lock(note->mutex);
    return unsaved_text(note->waiting, note->reason);
}

void run_on_writer(AppHandle& app, const std::function<void()>& job) {
    auto& writer = app.runtime().writer();
    if (writer.get_executor().running_in_this_thread()) {
        job();
        return;
    }
    std::promise<void> done;
    asio::post(writer, [&job, &done] {
        try {
            job();
        } catch (...) {
            common::report_exception(std::current_exception());
        }
        done.set_value();
    });
    done.get_future().wait();
}

bool hand_unsaved_fights_over(AppHandle& app, std::vector<history::FightRecord> records, std::string why) {
    auto task = app.state<history::FightSaveTask>();
    if (!task) return false;
    // The live task is touched only on the writer thread, between its
    // passes; taken over before this returns, so the pages hear of them.
    run_on_writer(app, [&] {
        task->adopt_unsaved(std::move(records), std::move(why));
        tell_unsaved(app, *task);
    });
    return true;
}

LastFightSaves::LastFightSaves(AppHandle& app, bool current_fights, std::chrono::milliseconds bound)
    : done_(std::make_shared<std::promise<std::vector<UnwrittenFight>>>()), left_(done_->get_future()) {
    auto task = app.state<history::FightSaveTask>();
    auto state = app.state<AppState>();
    if (!task || !state || !state->history) return;
    // A pass or a command waiting for another process's lock ends now, so
    // that the writer thread comes to the last pass at once.
    state->history->stop_lock_waits();
    AppHandle* handle = &app;
    asio::post(app.runtime().writer(), [handle, task, current_fights, bound, done = done_] {
        std::vector<UnwrittenFight> left;
        try {
            if (auto in = fight_save_inputs(*handle)) {
                // The last saves wait their own bound, whatever stopped.
                auto last = std::make_shared<history::FightHistory>(*in->history);
                last->set_lock_wait(bound);
                last->keep_waiting_after_stop();
                in->history = std::move(last);
                in->uploads = {};
                task->run_last_pass(*in, current_fights);
            }
            tell_unsaved(*handle, *task);
            for (const auto& record : task->unsaved_records()) {
                left.push_back({record.id, record.boss_name, task->last_save_error()});
            }
        } catch (...) {
            common::report_exception(std::current_exception());
        }
        done->set_value(std::move(left));
    });
    started_ = true;
}

std::vector<UnwrittenFight> LastFightSaves::finish() {
    if (!started_) return {};
    started_ = false;
    // Past its lock's bound the pass only writes this process's files; a
    // file system that hangs is not waited for without end.
    if (left_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        LOG_ERROR(kFightSaveWiringLog, "[FIGHT_SAVE] the program ends while fights are still being written");
        return {};
    }
    std::vector<UnwrittenFight> left = left_.get();
    for (const auto& fight : left) {
        LOG_ERROR(kFightSaveWiringLog, "[FIGHT_SAVE] fight {} ({}) not saved: {}", fight.id, fight.boss_name,
                  fight.reason);
    }
    return left;
}

CaptureClockSaves::CaptureClockSaves(AppHandle& app) : inputs_([&app] { return fight_save_inputs(app); }) {}

void CaptureClockSaves::advance_to(int64_t capture_ms) {
    // Once per time of the recording: its packets of one time come together.
    if (last_check_ms_ && capture_ms <= *last_check_ms_) return;
    last_check_ms_ = capture_ms;
    auto inputs = inputs_();
    if (!inputs) return;
    // One pass for the kills noted since the last, once a killed boss
    // stands again: its next hit replaces the kill's fight.
    const uint64_t kills = store::fight_kills_noted(*inputs->store);
    if (kills == kills_saved_ || !store::killed_boss_standing_again(*inputs->store)) return;
    kills_saved_ = kills;
    pass(*inputs, capture_ms);
}

void CaptureClockSaves::finish() {
    if (auto inputs = inputs_()) pass(*inputs, std::nullopt);
}

void CaptureClockSaves::pass(const history::FightSaveInputs& inputs, std::optional<int64_t> at_ms) {
    const auto run = [&] {
        // The recording's time on the thread that runs the pass.
        std::optional<common::NowOverride> now;
        if (at_ms) now.emplace(*at_ms);
        task_.run_pass(inputs);
    };
    if (run_) {
        run_(run);
    } else {
        run();
    }
}

}  // namespace app
