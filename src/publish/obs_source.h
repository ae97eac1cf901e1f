#pragma once
// The local streaming page's state: the document the page fetches, the page
// server while it runs, and the display choices the program's pages set.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace analysis {
struct DpsSnapshot;
}
namespace capture {
class PingTracker;
}
namespace store {
struct StoreLock;
struct AccountResourcesSnapshot;
}  // namespace store

namespace publish {

// The running page server (stop flag and server thread), obs_server.cpp.
struct ObsServer;

// How the page draws the meter; kept in memory only. Field order is the
// order of the array form `set_obs_display` accepts.
struct Display {
    std::string mode = "rdps";  // "dps", "rdps" or "hps"
    std::string stat = "gs";    // "none", "cp" or "gs"
    uint64_t limit = 8;         // 5..30
    bool pinOwn = false;
    bool descending = true;
    uint32_t rowHeight = 36;    // 20..60

    bool operator==(const Display&) const = default;
};

// Unknown mode/stat texts become the defaults; limit and rowHeight clamped.
Display normalise_display(Display raw);

// The document text, shared with the server thread. A request copies the
// pointer under the lock, never the text.
struct ObsSnapshotText {
    mutable std::shared_mutex lock;
    std::shared_ptr<const std::string> text = std::make_shared<const std::string>("{}");

    std::shared_ptr<const std::string> copy() const;
    void replace(std::string text);
};

struct ObsSourceState {
    std::shared_ptr<ObsSnapshotText> snapshot = std::make_shared<ObsSnapshotText>();

    std::mutex server_lock;
    std::unique_ptr<ObsServer> server;  // none while the page server is stopped

    mutable std::shared_mutex display_lock;
    Display display;

    ObsSourceState();
    ~ObsSourceState();
    ObsSourceState(const ObsSourceState&) = delete;
    ObsSourceState& operator=(const ObsSourceState&) = delete;
};

// The document for one meter snapshot: keys in byte order at every level,
// rows by dps (highest first, stable), totals over every row.
std::string build_obs_snapshot_text(const analysis::DpsSnapshot& snapshot, const Display& display,
                                    std::optional<uint32_t> ping_ms, const store::AccountResourcesSnapshot& resources);

// One tick's refresh: nothing in PvP target mode or while the server is
// stopped. `ping` and `store` may be null (no ping, no resources).
void refresh_obs_snapshot(ObsSourceState& obs, const analysis::DpsSnapshot& snapshot, capture::PingTracker* ping,
                          store::StoreLock* store);

}  // namespace publish
