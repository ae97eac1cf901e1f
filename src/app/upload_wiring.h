#pragma once
// The fight upload and the partner upload, as the fight save task hands
// records to them, and the two page commands about uploads. Nothing is sent
// until the service address and the token (or partner key) are set.

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <optional>
#include <string_view>

#include "common/result.h"
#include "history/fight_record.h"
#include "services/fight_upload.h"

namespace services {
class HttpClient;
}

namespace app {

class AppHandle;

inline constexpr std::string_view kPartnerEnabledKey = "vavUzuve.zintUploadEnabled";

// The uploads' status writes, queued on the run time's writer thread.
services::StatusStore status_store_on_writer(AppHandle& app);

// Logs "[UPLOAD] starting upload: …", marks the fight "pending" in the
// history of `history_folder` and starts the upload task; with no service
// set, marks it "off" and sends nothing.
void start_fight_upload(history::FightRecord record, std::shared_ptr<services::HttpClient> client, AppHandle& app,
                        const std::filesystem::path& history_folder);

// Only while "vavUzuve.zintUploadEnabled" is exactly "true", once per fight
// id (the set remembers the ids already handed over), starts the one
// partner request.
void queue_partner_upload(const history::FightRecord& record, std::shared_ptr<services::HttpClient> client,
                          AppHandle& app, std::set<std::string>& partner_upload_ids);

// The fights request's address and token from the settings; none (logged)
// when they are not set or the token would go over plain http.
std::optional<services::UploadTarget> upload_target(AppHandle& app, std::string_view fight_id);

// A page's outcome of its own upload, stored as given; null.
Result<std::string> report_upload_result(AppHandle& app, std::string_view fight_id, std::string_view status);

// The stored fight's upload document, pretty, as "debug_upload_payload.json"
// in the data folder; answers its path.
Result<std::string> debug_export_upload_payload(AppHandle& app, std::string_view fight_id);

}  // namespace app
