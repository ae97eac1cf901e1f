// Hours into a session, a hit on a known target by a known actor allocates
// nothing, however many entities the session has seen: counted by replacing
// the global operator new in this program.
#include <gtest/gtest.h>

#include <string>

#include "counting_new.h"
#include "hit_support.h"
#include "store/bosses.h"
#include "store/data_storage.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/local_player.h"

namespace store {
namespace {

constexpr EntityId kOwn = 3001;
constexpr EntityId kSteadyBoss = 80'000;
constexpr int64_t kStart = 1'700'000'000'000;

// A long grind's store: its hit ledger full, a party of named players, a
// thousand mobs seen and killed, bosses behind it, two at low HP and alive
// (one of them fought a minute ago), and a boss to fight.
void grind_behind(StoreLock& store) {
    set_local_player_id(store, kOwn);
    for (EntityId p = kOwn; p < kOwn + 24; ++p) bind_nickname_locked(store, p, "Member" + std::to_string(p));
    std::unique_lock lock(store.mutex);
    auto& s = store.data;
    s.hit_ledger_len = kHitLedgerLimit;
    for (EntityId mob = 100'000; mob < 101'000; ++mob) {
        s.mob_codes[mob] = 2'100'001;
        s.hostile_targets.insert(mob);
        s.dead.insert(mob);
    }
    for (EntityId boss = kSteadyBoss - 10; boss <= kSteadyBoss; ++boss) {
        s.bosses.insert(boss);
        if (boss < kSteadyBoss - 2) s.dead.insert(boss);
        s.max_hp[boss] = 1'000'000;
        s.current_hp[boss] = boss == kSteadyBoss ? 1'000'000 : 50'000;
    }
}

TEST(SteadyHit, PlayersOnABossAllocateNothing) {
    auto store = new_data_storage();
    grind_behind(*store);
    uint64_t seq = 0;
    HitPacket earlier = hit(kOwn + 1, kSteadyBoss - 1, 1'000, kStart - 60'000);
    earlier.seq = ++seq;
    record_hit(*store, std::move(earlier), true);
    {
        std::unique_lock lock(store->mutex);
        store->data.current_hp[kSteadyBoss - 1] = 50'000;
    }
    auto round = [&](int64_t at) {
        for (EntityId p = kOwn; p < kOwn + 24; ++p) {
            HitPacket packet = hit(p, kSteadyBoss, 1'000 + static_cast<int32_t>(p % 7), at, kGladiatorSkill + p % 3 * 10);
            packet.seq = ++seq;
            record_hit(*store, std::move(packet), true);
        }
        HitPacket mob = hit(kOwn, 100'999, 500, at);  // a hit on a mob between them
        mob.seq = ++seq;
        record_hit(*store, std::move(mob), true);
    };
    // The first rounds make the rows and the skills, and grow each skill's
    // list of samples (doubling) past what the counted rounds add to it.
    for (int i = 0; i < 600; ++i) round(kStart + i * 100);
    const uint64_t before = g_counted_allocations.load();
    for (int i = 600; i < 1'000; ++i) round(kStart + i * 100);
    EXPECT_EQ(g_counted_allocations.load() - before, 0u);
    std::shared_lock lock(store->mutex);
    // The party moved on from the one it fought; the other was never fought.
    EXPECT_TRUE(store->data.dead.contains(kSteadyBoss - 1));
    EXPECT_TRUE(store->data.confirmed_kills.contains(kSteadyBoss - 1));
    EXPECT_FALSE(store->data.dead.contains(kSteadyBoss - 2));
    EXPECT_FALSE(store->data.dead.contains(kSteadyBoss));
}

}  // namespace
}  // namespace store
