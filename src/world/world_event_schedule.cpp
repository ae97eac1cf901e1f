/*
 * Looks up a server's war start in the shared artifact-siege tracker, locking it before its
 * entries are read.
 */
#include "world/world_event_schedule.h"

#include <mutex>

#include "store/artifact_siege.h"

namespace world {

std::optional<int64_t> known_artifact_war_start(std::optional<uint16_t> server_id, int64_t now_ms) {
    if (!server_id) return std::nullopt;
    auto& tracker = store::artifact_siege_tracker();
    std::lock_guard lock(tracker.lock);
    // The start counts only when known is true.
    const auto [known, start] = store::artifact_war_known(tracker.entries, *server_id, now_ms);
    if (!known) return std::nullopt;
    return start;
}

}  // namespace world
