/*
 * Estimates the player's position from entities seen at the edge of view. Each sighting goes into
 * a short ring of recent circles, and every new one triggers an attempt to fit a point to the
 * whole ring. The fit starts from the held position; if that fails, it restarts from a point built
 * out of the ring's medians. A result replaces the held position only if it is finite and within
 * the allowed jump. Exact fixes from other sources take precedence for two seconds.
 */
#include "protocol/decoders/own_position.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/saturating.h"
#include "store/data_storage.h"
#include "store/bosses.h"
#include "store/buffs.h"
#include "store/caches.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/pvp.h"
#include "store/registry.h"

namespace protocol {
namespace {

constexpr int64_t kObservationMaxAgeMs = 4'000;
constexpr int64_t kExactPositionHoldMs = 2'000;
constexpr double kFirstFitMaxJump = 120.0;
// A circle whose edge lies more than this far from the current estimate is left out of that step
// as an outlier.
constexpr double kResidualLimit = 40.0;
constexpr double kDamping = 0.05;
constexpr double kDegenerate = 0.000001;
constexpr double kMinDistance = 0.001;
constexpr double kConverged = 0.05;
constexpr int kFitSteps = 30;

// Total order of doubles, as the medians compare them.
int64_t total_order_key(double v) {
    // Read as signed integers, negative doubles sort backwards, so all their bits but the sign are
    // flipped: -2.0 then comes before -1.0. NaN gets a fixed place too, which keeps the sort's
    // ordering consistent.
    int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// Sorts the array in place, so the x, y and radius arrays no longer line up by index afterwards.
// The count must be at least 1.
double median(std::array<double, store::kViewObservationLimit>& values, size_t count) {
    std::sort(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count),
              [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    if (count % 2 == 1) return values[count / 2];
    return (values[count / 2 - 1] + values[count / 2]) / 2.0;
}

}  // namespace

std::optional<std::pair<double, double>> fit_view_edge_position(const std::deque<store::ViewObservation>& observations,
                                                                double start_x, double start_y, bool strict) {
    double fx = start_x;
    double fy = start_y;
    for (int step = 0; step < kFitSteps; ++step) {
        // The damping on the diagonal keeps the 2x2 system solvable when the circles constrain
        // only one direction.
        double a11 = kDamping, a22 = kDamping, a12 = 0, g1 = 0, g2 = 0;
        int counted = 0;
        for (const auto& o : observations) {
            const double dx = fx - o.x / 100.0;
            const double dy = fy - o.y / 100.0;
            // The floor avoids dividing by zero when the estimate sits on a circle's centre.
            const double d = std::max(std::hypot(dx, dy), kMinDistance);
            const double e = d - o.radius;
            // Written as a negated comparison so that a NaN residual is dropped as well.
            if (!(std::fabs(e) <= kResidualLimit)) continue;
            ++counted;
            const double u = dx / d;
            const double v = dy / d;
            a11 += u * u;
            a22 += v * v;
            a12 += u * v;
            g1 += u * e;
            g2 += v * e;
        }
        // Checked in every step, because moving the estimate changes which circles count; fewer
        // than three end the fit.
        if (counted <= 2) return std::nullopt;
        const double det = a11 * a22 - a12 * a12;
        if (std::fabs(det) < kDegenerate) return std::nullopt;
        // Takes the damping out again to test the circles alone. If all directions were (1, 0),
        // a22 - kDamping and a12 would be 0, the product would vanish and the fit would be
        // refused.
        if (strict && std::fabs((a11 - kDamping) * (a22 - kDamping) - a12 * a12) < kDegenerate) return std::nullopt;
        const double sx = (a22 * g1 - a12 * g2) / det;
        const double sy = (a11 * g2 - a12 * g1) / det;
        fx -= sx;
        fy -= sy;
        if (std::fabs(sx) + std::fabs(sy) < kConverged) return std::pair{fx, fy};
    }
    // Running out of steps still yields the last estimate; the caller's jump limit decides whether
    // it is used.
    return std::pair{fx, fy};
}

void record_view_edge(store::DataStorage& s, uint32_t entity, float x, float y, float z, double radius,
                      int64_t now_ms) {
    auto& ring = s.view_observations;
    // An observation later than now_ms has a negative age and is dropped too; one aged exactly
    // 4,000 ms stays.
    std::erase_if(ring, [&](const store::ViewObservation& o) {
        const int64_t age = common::saturating_sub<int64_t>(now_ms, o.time_ms);
        return o.entity == entity || age < 0 || age > kObservationMaxAgeMs;
    });
    ring.push_back(store::ViewObservation{now_ms, entity, x, y, z, radius});
    while (ring.size() > store::kViewObservationLimit) ring.pop_front();

    auto& own = s.own_position;
    if (!own.present || !s.current_map) return;
    const int64_t age = common::saturating_sub<int64_t>(now_ms, own.time_ms);
    // The new circle is already in the ring, so it can still serve a later fit once the exact
    // position has aged.
    if (own.source != store::PositionSource::ViewEdge && age < kExactPositionHoldMs) return;

    const double nx = own.x / 100.0;
    const double ny = own.y / 100.0;
    double allowed = kFirstFitMaxJump;
    auto fitted = fit_view_edge_position(ring, nx, ny, false);
    if (!fitted) {
        const size_t n = ring.size();
        if (n < 3) return;
        std::array<double, store::kViewObservationLimit> xs, ys, rs;
        for (size_t i = 0; i < n; ++i) {
            xs[i] = ring[i].x / 100.0;
            ys[i] = ring[i].y / 100.0;
            rs[i] = ring[i].radius;
        }
        const double cx = median(xs, n);
        const double cy = median(ys, n);
        const double r = median(rs, n);
        // Starts on the median circle, on the side facing the held position. With centre (100,
        // 100), radius 55 and a held position of (200, 100), the start is (155, 100).
        double sx = cx, sy = cy;
        const double dist = std::hypot(nx - cx, ny - cy);
        if (dist > kMinDistance) {
            sx = cx + (nx - cx) * r / dist;
            sy = cy + (ny - cy) * r / dist;
        }
        fitted = fit_view_edge_position(ring, sx, sy, true);
        if (!fitted) fitted = fit_view_edge_position(ring, cx, cy, true);
        if (!fitted) return;
        const double held = static_cast<double>(std::max<int64_t>(age, 0));
        // The older the held position, the further the player may have moved: 120 is allowed at
        // age 0, 180 at 2,000 ms and 240 at 4,000 ms.
        allowed = (held / 4000.0 + 1.0) * kFirstFitMaxJump;
    }
    const auto [wx, wy] = *fitted;
    if (!std::isfinite(wx) || !std::isfinite(wy)) return;
    if (std::hypot(wx - nx, wy - ny) > allowed) return;
    own.present = true;
    own.x = static_cast<float>(wx * 100.0);
    own.y = static_cast<float>(wy * 100.0);
    own.time_ms = now_ms;
    // Marking the source lets the next sighting refine this position at once, without the
    // two-second hold.
    own.source = store::PositionSource::ViewEdge;
}

}  // namespace protocol
