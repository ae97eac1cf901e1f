#pragma once
// Tells the pages, shortly after start, that packet capture is unavailable.

namespace app {

class AppHandle;

// Starts a task that waits 2 s, then emits "npcap-missing" (null) to every
// page. Returns at once.
void notify_npcap_missing(AppHandle& app);

}  // namespace app
