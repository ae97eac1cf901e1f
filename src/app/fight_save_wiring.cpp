#include "app/fight_save_wiring.h"

#include <malloc.h>

#include <chrono>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/upload_wiring.h"
#include "app/packet_log_replay.h"
#include "common/clock.h"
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

void finalise_fight(AppHandle& app) {
    auto task = std::make_shared<history::FightSaveTask>();
    app.manage(task);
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
                   history::run_fight_save_loop(task, std::move(inputs), std::move(wake.wait)),
                   [](std::exception_ptr error) {
                       if (error) common::report_exception(error);
                   });
}

bool hand_unsaved_fights_over(AppHandle& app, std::vector<history::FightRecord> records) {
    auto task = app.state<history::FightSaveTask>();
    if (!task) return false;
    // The live task is touched only on the writer thread, between its passes.
    asio::post(app.runtime().writer(), [task, records = std::move(records)]() mutable {
        task->adopt_unsaved(std::move(records));
    });
    return true;
}

void report_unsaved_fights_at_exit(AppHandle& app) {
    constexpr std::string_view kLog = "movrix_dps_lib::fight_save";
    auto task = app.state<history::FightSaveTask>();
    if (!task) return;
    // Asked on the writer thread, which owns the task; a pass waiting for
    // another process's lock is not waited for past a second.
    auto ids = std::make_shared<std::promise<std::vector<std::string>>>();
    auto answer = ids->get_future();
    asio::post(app.runtime().writer(), [task, ids] {
        std::vector<std::string> names;
        for (const auto& record : task->unsaved_records()) names.push_back(record.id + " (" + record.boss_name + ")");
        ids->set_value(std::move(names));
    });
    if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        LOG_ERROR(kLog, "[FIGHT_SAVE] the program ends while a save waits for the history lock; "
                        "fights not yet written are lost");
        return;
    }
    for (const auto& id : answer.get()) {
        LOG_ERROR(kLog, "[FIGHT_SAVE] fight {} not saved: the history stayed locked until the program ended", id);
    }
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
    const common::NowOverride now(capture_ms);
    task_.run_pass(*inputs);
}

void CaptureClockSaves::finish() {
    if (auto inputs = inputs_()) task_.run_pass(*inputs);
}

}  // namespace app
