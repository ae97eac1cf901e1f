#pragma once
// Fights whose upload did not go through are sent again after a start.

#include <filesystem>
#include <memory>

namespace i18n {
struct NameTables;
}

namespace app {

class AppHandle;

// Starts the task that, when uploads are allowed, sends again the fights of
// the history index still waiting for their upload.
void retry_pending_uploads(AppHandle& app, std::filesystem::path data_folder,
                           std::shared_ptr<i18n::NameTables> language_tables);

}  // namespace app
