#pragma once
// The local streaming page's state: the latest snapshot, the page server
// while it runs, and the display choices.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace app {

// The running page server (stop signal and server thread).
struct ObsServer;

// Serialised with these key names.
struct Display {
    std::string mode = "rdps";
    std::string stat = "gs";
    bool pinOwn = false;
    uint64_t limit = 8;
    bool descending = true;
    uint32_t rowHeight = 36;

    bool operator==(const Display&) const = default;
};

struct ObsSourceState {
    mutable std::shared_mutex snapshot_lock;
    std::shared_ptr<const std::string> snapshot = std::make_shared<const std::string>("{}");

    std::mutex server_lock;
    std::shared_ptr<ObsServer> server;  // none until the page server starts

    mutable std::shared_mutex display_lock;
    Display display;
};

}  // namespace app
