#include "app/npcap_notice.h"

#include "app/app_handle.h"
#include "common/runtime.h"

namespace app {
namespace {

asio::awaitable<void> npcap_notice_task(AppHandle* app) {
    co_await common::sleep_ms(2000);
    app->emit("npcap-missing", "null");
}

}  // namespace

void notify_npcap_missing(AppHandle& app) {
    // The handle lives as long as the process: the shell owns it until exit.
    app.runtime().spawn(npcap_notice_task(&app));
}

}  // namespace app
