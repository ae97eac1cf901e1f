#pragma once
// The own position between exact fixes: each entity that appears at the edge
// of the player's view (or vanishes beyond it) is a circle around the player;
// when enough circles agree, the player's position is fitted to them.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace store {
struct DataStorage;
struct ViewObservation;
}  // namespace store

namespace protocol {

inline constexpr double kViewEdgeAppearRadius = 55.0;
inline constexpr double kViewEdgeVanishRadius = 65.0;

// Adds the observation (replacing the entity's earlier one, dropping those
// older than 4 s) and refines the own position when the fit allows. The
// caller holds the store's write lock.
void record_view_edge(store::DataStorage& store, uint32_t entity, float x, float y, float z, double radius,
                      int64_t now_ms);

// Damped Gauss-Newton fit of a point to the observation circles, in units of
// 100 game units, from (start_x, start_y). None when too few circles agree or
// the geometry is degenerate (strict: also without the damping).
std::optional<std::pair<double, double>> fit_view_edge_position(const std::deque<store::ViewObservation>& observations,
                                                                double start_x, double start_y, bool strict);

}  // namespace protocol
