/*
 * Accepts fight records for two upload routes and sends nothing: one writes a status into the
 * saved history and logs the fight, the other checks a setting and a caller-owned set of ids and
 * then only logs.
 */
#include "app/fight_upload.h"

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/startup_files.h"
#include "config/settings.h"
#include "history/fight_history.h"
#include "logging/logger.h"

namespace app {

void start_fight_upload(history::FightRecord record, std::shared_ptr<services::HttpClient>, AppHandle&,
                        const std::filesystem::path& history_folder) {
    // The payload and the upload task belong to the web services; until
    // they exist the fight only waits as "pending".
    history::FightHistory history(history_folder);
    history::update_upload_status(history, record.id, "pending");
    LOG_INFO(kRootTarget, "[UPLOAD] starting upload: boss={} duration={}ms actors={} is_final={}", record.boss_name,
             record.duration_ms, record.actors.size(), record.is_final ? "true" : "false");
}

void queue_partner_upload(const history::FightRecord& record, std::shared_ptr<services::HttpClient>, AppHandle& app,
                          std::set<std::string>& partner_upload_ids) {
    auto state = app.state<AppState>();
    if (!state || !state->settings) return;
    if (state->settings->get_setting("vavUzuve.zintUploadEnabled") != "true") return;
    // insert answers false when the id is already in the set, so a repeated fight stops here. The
    // setting is checked first, so a fight turned away while it is off leaves no id behind and can
    // still pass later.
    if (!partner_upload_ids.insert(record.id).second) return;
    LOG_INFO(kRootTarget, "[PARTNER_UPLOAD] fight={} queued; no partner upload service yet", record.id);
}

}  // namespace app
