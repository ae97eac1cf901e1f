#include "store/decode_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "epoch_support.h"
#include "hit_support.h"
#include "store/bosses.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/registry.h"

namespace store {
namespace {

// The unlocked reads must answer as the locking ones they stand for, for
// every kind of entity a hit can name.
TEST(DecodeView, AnswersAsTheLockingReads) {
    enum Kind { Unknown, Player, NamedOnly, PlayerWithMobCode, Summon, Mob };
    const std::vector<Kind> kinds = {Unknown, Player, NamedOnly, PlayerWithMobCode, Summon, Mob};
    StoreHandle handle = new_data_storage();
    DataStorage& s = handle->data;
    // Ids 0 and 1 are kept aside by the id tables: they are entities too.
    const std::vector<EntityId> ids = {0, 1, 1200, 5000, 70'000, 4'000'000};
    std::vector<EntityId> all;
    EntityId next = 100;
    for (Kind kind : kinds) {
        for (int copy = 0; copy < 2; ++copy) {
            const EntityId id = next++;
            all.push_back(id);
            switch (kind) {
                case Player:
                    s.players.insert(id);
                    break;
                case NamedOnly:
                    s.nicknames[id] = "Name";
                    break;
                case PlayerWithMobCode:
                    s.players.insert(id);
                    s.mob_codes[id] = 2'000'100;
                    break;
                case Summon:
                    s.summons.insert(id);
                    break;
                case Mob:
                    s.mob_codes[id] = 2'000'200;
                    s.max_hp[id] = 5'000'000;
                    break;
                case Unknown:
                    break;
            }
        }
    }
    s.players.insert(0);
    s.max_hp[1] = 77;
    all.insert(all.end(), ids.begin(), ids.end());

    const auto player_not_mob = [&](EntityId e) { return is_player(*handle, e) && !has_mob_code(*handle, e); };
    for (EntityId target : all) {
        EXPECT_EQ(max_hp_in(s, target), max_hp_of(*handle, target)) << target;
        for (EntityId actor : all) {
            const bool expected =
                player_not_mob(target) && (player_not_mob(actor) || is_summon_entity(*handle, actor));
            EXPECT_EQ(is_pvp_pair(s, actor, target), expected) << actor << " on " << target;
        }
    }
}

// The decoder asks about the next hit's pair from the facts the last hit
// read: a change since then must show.
TEST(DecodeView, PvpPairSeesChangesSinceTheLastHit) {
    StoreHandle handle = new_data_storage();
    DataStorage& s = handle->data;
    s.players.insert(1u);
    record_hit(*handle, hit(1, 2, 10, kT0), false);
    EXPECT_FALSE(is_pvp_pair(s, 1, 2));
    s.nicknames[2] = "Foe";
    EXPECT_TRUE(is_pvp_pair(s, 1, 2));
    record_hit(*handle, hit(1, 2, 10, kT0 + 1), false);
    s.mob_codes[1] = 2'000'100;
    EXPECT_FALSE(is_pvp_pair(s, 1, 2));
    s.summons.insert(1u);
    EXPECT_TRUE(is_pvp_pair(s, 1, 2));
}

}  // namespace
}  // namespace store
