#include "app/upload_retry.h"

namespace app {

void retry_pending_uploads(AppHandle&, std::filesystem::path, std::shared_ptr<i18n::NameTables>) {
    // Fight uploads are not built yet, so no fight waits for one.
}

}  // namespace app
