/*
 * Turns a saved fight record into upload jobs and runs them on the blocking pool, away from the
 * calling thread. The payload, address and token are fixed when a job is built, while the
 * callbacks inside it go back to the app handle for events, later status writes and a further
 * background retry. The jobs and callbacks hold the handle as a bare pointer, so the app must
 * outlive them. The two page commands work on stored fights and answer with JSON text.
 */
#include "app/upload_wiring.h"

#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/startup_files.h"
#include "common/json.h"
#include "common/panic_hook.h"
#include "common/runtime.h"
#include "common/text_form.h"
#include "config/settings.h"
#include "history/fight_history.h"
#include "logging/logger.h"
#include "services/fight_upload.h"
#include "services/upload_payload.h"

namespace app {

namespace {

void report_failure(std::exception_ptr error) {
    if (error) common::report_exception(error);
}

// Without state or loaded tables it gives an empty set rather than null, which lets callers
// dereference the result unchecked.
std::shared_ptr<i18n::NameTables> name_tables_of(const std::shared_ptr<AppState>& state) {
    if (state && state->language_tables) return state->language_tables;
    return std::make_shared<i18n::NameTables>();
}

}  // namespace

services::StatusStore status_store_on_writer(AppHandle& app) {
    AppHandle* handle = &app;
    return [handle](const std::filesystem::path& history_dir, std::string_view fight_id, std::string_view status) {
        // The views may point at text that is gone by the time the writer thread runs this, hence
        // the copies of the path, id and status.
        handle->runtime().spawn_writing([history_dir, id = std::string(fight_id), text = std::string(status)] {
            history::update_upload_status(history::FightHistory(history_dir), id, text);
        });
    };
}

std::optional<services::UploadTarget> upload_target(AppHandle& app, std::string_view fight_id) {
    auto state = app.state<AppState>();
    if (!state || !state->settings) return std::nullopt;
    // An unset address becomes an empty string and an unset token the default one;
    // fight_upload_target then decides whether that makes a target.
    const std::string base = state->settings->get_setting(config::kServiceBaseUrlKey).value_or("");
    const std::string token = state->settings->get_setting(config::kUploadTokenKey).value_or(config::kDefaultUploadToken);
    return services::fight_upload_target(base, token, fight_id);
}

void start_background_retry(AppHandle& app, services::BackgroundRetryJob job) {
    asio::co_spawn(app.runtime().blocking_pool(), services::retry_upload_in_background(std::move(job)),
                   report_failure);
}

void start_fight_upload(history::FightRecord record, std::shared_ptr<services::HttpClient>, AppHandle& app,
                        const std::filesystem::path& history_folder) {
    LOG_INFO(kRootTarget, "[UPLOAD] starting upload: boss={} duration={}ms actors={} is_final={}", record.boss_name,
             record.duration_ms, record.actors.size(), record.is_final ? "true" : "false");
    auto tables = name_tables_of(app.state<AppState>());
    // Built here because the tables are moved into the job further down and must not be read after
    // that.
    std::string payload = services::upload_payload_text(services::build_upload_payload(record, *tables));
    // With no service set nothing will send the fight: it says "off", never
    // "pending", and the start-up retry leaves it alone.
    auto target = upload_target(app, record.id);
    // Written directly and before the task is spawned, so this first status cannot land on top of
    // one that the task reports later.
    history::update_upload_status(history::FightHistory(history_folder), record.id, target ? "pending" : "off");
    if (!target) return;
    AppHandle* handle = &app;
    services::UploadJob job{history_folder,
                            record.id,
                            std::move(payload),
                            std::move(tables),
                            std::move(*target),
                            history::steady_timer_wait(),
                            [handle](std::string_view event, std::string_view text) { handle->emit(event, text); },
                            [handle](services::BackgroundRetryJob retry) {
                                start_background_retry(*handle, std::move(retry));
                            },
                            status_store_on_writer(app)};
    // On the blocking pool: each attempt blocks a thread for its request.
    asio::co_spawn(app.runtime().blocking_pool(), services::upload_fight(std::move(job)), report_failure);
}

void queue_partner_upload(const history::FightRecord& record, std::shared_ptr<services::HttpClient>, AppHandle& app,
                          std::set<std::string>& partner_upload_ids) {
    auto state = app.state<AppState>();
    if (!state || !state->settings) return;
    // Tested before the id is remembered: a fight that arrives while the setting is off does not
    // use up its one turn.
    if (state->settings->get_setting(kPartnerEnabledKey) != "true") return;
    // The insert reports false for an id already in the set, so a second save of the same fight
    // ends here.
    if (!partner_upload_ids.insert(record.id).second) return;

    const auto tables = name_tables_of(state);
    // getenv needs a terminated string, which a string_view does not promise; the temporary lives
    // until the call is done. The result is null when the variable is not set.
    const char* variable = std::getenv(std::string(services::kPartnerKeyVariable).c_str());
    services::PartnerUploadJob job{
        record.id,
        services::upload_payload_text(services::build_upload_payload(record, *tables)),
        state->settings->get_setting(services::kPartnerBaseUrlKey).value_or(""),
        services::choose_partner_key(variable, state->settings->get_setting(services::kPartnerKeyKey).value_or("")),
        [handle = &app] {
            // Looks the setting up again whenever the job asks, so switching it off after queueing
            // is still noticed.
            auto now = handle->state<AppState>();
            return now && now->settings && now->settings->get_setting(kPartnerEnabledKey) == "true";
        }};
    asio::post(app.runtime().blocking_pool(), [job = std::move(job)] { services::upload_fight_to_partner(job); });
}

Result<std::string> report_upload_result(AppHandle& app, std::string_view fight_id, std::string_view status) {
    // The id comes from a page, so its form is checked before it reaches the log or the history.
    if (!history::is_valid_fight_id(fight_id)) return fail(std::string(history::kInvalidFightId));
    LOG_INFO(kRootTarget, "[UPLOAD] frontend reported: fight={} status={}", fight_id,
             common::json::Json(common::utf8_lossy(status)).dump());
    auto state = app.state<AppState>();
    // Without state nothing is stored, yet the page still gets the "null" answer.
    if (state) history::update_upload_status(history::FightHistory(state->data_folder / "history"), fight_id, status);
    return std::string("null");
}

Result<std::string> debug_export_upload_payload(AppHandle& app, std::string_view fight_id) {
    auto state = app.state<AppState>();
    auto history = app.state<history::FightHistory>();
    // Both the app state and the managed history are needed: one gives the tables and the output
    // folder, the other the record.
    if (!state || !history) return fail(std::string("state not managed"));
    auto record = history::read_fight_record(*history, fight_id);
    if (!record) return fail(record.error());
    auto path = services::export_upload_payload(*record, *name_tables_of(state), state->data_folder);
    if (!path) return fail(path.error());
    return common::json::Json(common::utf8_lossy(path->string())).dump();
}

}  // namespace app
