/*
 * Checks that the recent hit log holds one entry per target, its last hit, ordered by time and
 * then by sequence number.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "store/hits.h"
#include "store/position_state.h"

namespace store {
namespace {

constexpr int64_t kLogT0 = 1'800'000'000'000;

HitPacket logged_hit(EntityId actor, EntityId target, int64_t at_ms, uint64_t seq) {
    HitPacket p;
    p.actor_id = actor;
    p.target_id = target;
    p.amount = 100;
    p.at_ms = at_ms;
    p.seq = seq;
    p.skill_code = 11'010'000;
    return p;
}

TEST(RecentHitLog, LastHitPerTargetInLogOrderSinceTheBound) {
    StoreHandle handle = new_data_storage();
    record_hit(*handle, logged_hit(1, 500, kLogT0, 1), false);
    record_hit(*handle, logged_hit(1, 501, kLogT0 + 2'000, 2), false);
    record_hit(*handle, logged_hit(1, 500, kLogT0 + 3'000, 4), false);
    record_hit(*handle, logged_hit(1, 502, kLogT0 + 3'000, 3), false);  // same time, recorded earlier
    // Target 500 was hit with seq 1 and seq 4, so only 4 is listed. 502 and 500 share a time, and
    // seq 3 sorts before seq 4 although its record_hit call came second.
    EXPECT_EQ(recent_hit_log(*handle), (std::vector<HitLogEntry>{{kLogT0 + 2'000, 501, 2},
                                                                 {kLogT0 + 3'000, 502, 3},
                                                                 {kLogT0 + 3'000, 500, 4}}));

    // A summon's target counts as its owner; entries before the later of the
    // map visit and the arena match are left out.
    {
        std::unique_lock lock(handle->mutex);
        handle->data.summon_owner[502] = 9;
        handle->data.map_visit = MapVisit{7, kLogT0 + 1'000};
    }
    EXPECT_EQ(recent_hit_log(*handle), (std::vector<HitLogEntry>{{kLogT0 + 2'000, 501, 2},
                                                                 {kLogT0 + 3'000, 9, 3},
                                                                 {kLogT0 + 3'000, 500, 4}}));
    {
        std::unique_lock lock(handle->mutex);
        handle->data.pvp_match = PvpMatch{kLogT0 + 2'500, {}, 1, {}, {}};
    }
    // Both bounds are set now and the later one, kLogT0 + 2'500, rules: the hit on 501 at + 2'000
    // falls out, and the two at + 3'000 stay.
    EXPECT_EQ(recent_hit_log(*handle).size(), 2u);
}

}  // namespace
}  // namespace store
