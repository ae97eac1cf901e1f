#pragma once
// The fight upload and the partner upload, as the fight save task hands
// records to them. The web services that send them are not built yet: the
// upload is announced and marked "pending" in the history, nothing goes
// over the network.

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "history/fight_record.h"

namespace services {
class HttpClient;
}

namespace app {

class AppHandle;

// Logs "[UPLOAD] starting upload: …" and marks the fight "pending" in the
// history of `history_folder`.
void start_fight_upload(history::FightRecord record, std::shared_ptr<services::HttpClient> client, AppHandle& app,
                        const std::filesystem::path& history_folder);

// Only while "vavUzuve.zintUploadEnabled" is exactly "true", once per fight
// id (the set remembers the ids already handed over).
void queue_partner_upload(const history::FightRecord& record, std::shared_ptr<services::HttpClient> client,
                          AppHandle& app, std::set<std::string>& partner_upload_ids);

}  // namespace app
