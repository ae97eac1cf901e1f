#pragma once
// The artifact war's real start, when the artifact-siege tracker knows it,
// for the world-event schedule.

#include <cstdint>
#include <optional>

namespace world {

// The start the tracker knows for the server's next war at `now_ms`; none
// without a server id or a known war ahead. Holds the tracker's lock for
// this one question.
std::optional<int64_t> known_artifact_war_start(std::optional<uint16_t> server_id, int64_t now_ms);

}  // namespace world
