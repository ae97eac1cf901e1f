/*
 * Packs the settings check, the target lookup, the wait and the status store into one job and runs
 * it as a coroutine on the blocking pool, so the caller returns at once.
 */
#include "app/upload_retry.h"

#include <asio/co_spawn.hpp>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/upload_wiring.h"
#include "common/panic_hook.h"
#include "common/runtime.h"
#include "config/settings.h"
#include "services/fight_upload.h"

namespace app {

void retry_pending_uploads(AppHandle& app, std::filesystem::path data_folder,
                           std::shared_ptr<i18n::NameTables> language_tables) {
    // The callbacks keep this bare pointer, so the app must outlive the task.
    AppHandle* handle = &app;
    services::PendingRetryJob job{
        std::move(data_folder), std::move(language_tables),
        [handle]() -> std::optional<std::string> {
            // Read at each call; missing state and an unset key both give nullopt.
            auto state = handle->state<AppState>();
            if (!state || !state->settings) return std::nullopt;
            return state->settings->get_setting("vavUzuve.uploadEnabled");
        },
        [handle](std::string_view fight_id) { return upload_target(*handle, fight_id); },
        history::steady_timer_wait(),
        status_store_on_writer(app)};
    asio::co_spawn(app.runtime().blocking_pool(), services::retry_pending_uploads(std::move(job)),
                   [](std::exception_ptr error) {
                       if (error) common::report_exception(error);
                   });
}

}  // namespace app
