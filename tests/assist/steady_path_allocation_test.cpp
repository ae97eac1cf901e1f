// The decoder's steady cases allocate nothing: a skill use of a tracked
// cooldown, a server report for it, and an abnormal already in its seen
// list. Counted by replacing the global operator new in this program.
#include <gtest/gtest.h>

#include <mutex>

#include "assist/combat_assist.h"
#include "counting_new.h"
#include "fixture_support.h"
#include "store/data_storage.h"

namespace assist {
namespace {

TEST(SteadyPath, NoAllocation) {
    auto store = store::new_data_storage();
    {
        std::unique_lock lock(store->mutex);
        store->data.local_player_id = 10;
        store->data.current_target_id = 50;
    }
    {
        std::unique_lock lock(combat_assist_state().mutex);
        combat_assist_state().value = {};
    }
    SharedCombatAssist assist;
    const std::vector<uint32_t> actors{10, 0};
    auto round = [&](int64_t at) {
        start_skill_cooldown(assist, 10, 11'010'000, 20'000, true, 1, at);
        apply_server_cooldowns(assist, actors, 11'010'000, 19'000, at);
        apply_abnormal_to_assist(*store, 10, 3, 13, 77, at, 60'000);     // a buff on the local player
        apply_abnormal_to_assist(*store, 50, 4, 17, 10, at, 60'000);     // its debuff on its target
        apply_abnormal_to_assist(*store, 50, 5, 18, 77, at, 60'000);     // a third party's on the target
        remember_skill_abnormal(combat_assist_state(), 13, 131);
    };
    round(kWallNow);  // first sight: the tables grow
    const uint64_t before = g_counted_allocations.load();
    for (int i = 1; i <= 100; ++i) round(kWallNow + i * 10);
    EXPECT_EQ(g_counted_allocations.load() - before, 0u);
    std::unique_lock lock(combat_assist_state().mutex);
    combat_assist_state().value = {};
}

}  // namespace
}  // namespace assist
