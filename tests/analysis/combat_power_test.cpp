/*
 * Checks which stored reading of combat power or gear score is used for an entity. Readings sit in
 * several tables, by entity, by name and server, by name alone and in the party room, and the
 * tests add or change them step by step so that the answer shows which table takes precedence. The
 * age of a pending reading is tested with an overridden clock, and answers kept between passes are
 * compared with a lookup that keeps none.
 */
#include "analysis/combat_power.h"

#include <gtest/gtest.h>

#include <functional>

#include "actor_ids_support.h"
#include "common/clock.h"

namespace analysis {
namespace {


class CombatPower : public ::testing::Test {
protected:
    store::DataStorage& s() { return store->data; }
    void own_character() {
        s().local_player_id = kLocal;
        s().own_char_name = "Me";
        s().nicknames[kLocal] = "Me";
        s().combat_power_owner_name = "Me";
        s().own_combat_power = 5000;
    }
    store::StoreHandle store = store::new_data_storage();
};

TEST_F(CombatPower, OwnCacheWinsAndAPendingReadingCountsAfterTwoSeconds) {
    own_character();
    s().combat_power_by_entity[kLocal] = 1;
    s().pending_own_combat_power = std::make_pair(uint64_t{7000}, int64_t{100'000});
    struct Case {
        int64_t now;
        bool hold;
        int64_t expected;
    };
    // The pending reading is from 100000: at 101999 it is 1999 ms old and ignored, at 102000 it
    // counts. In the last case the marker holds it back though it is 400 seconds old, and the 5000
    // shows that the earlier lookup did not overwrite the own value.
    for (const Case& c : {Case{101'999, false, 5000}, Case{102'000, false, 7000}, Case{500'000, true, 5000}}) {
        common::NowOverride now(c.now);
        s().combat_power_marker_seen = c.hold;
        EXPECT_EQ(lookup_combat_power(*store, kLocal), c.expected) << c.now;
    }
}

TEST_F(CombatPower, CacheServerMustMatchTheCaller) {
    own_character();
    EXPECT_EQ(cached_name_lookup(s(), "Me", std::nullopt, 0), 5000);
    // A cache without a server matches only a caller without one. Once it has 2001, the caller
    // must give 2001.
    EXPECT_FALSE(cached_name_lookup(s(), "Me", 2001, 0));
    s().combat_power_owner_server = 2001;
    EXPECT_EQ(cached_name_lookup(s(), "Me", 2001, 0), 5000);
    EXPECT_FALSE(cached_name_lookup(s(), "Me", std::nullopt, 0));
    EXPECT_FALSE(cached_name_lookup(s(), "Other", 2001, 0));
}

TEST_F(CombatPower, SourcesInOrderForOtherEntities) {
    s().nicknames[20] = "B";
    s().combat_power_by_entity_named[20] = {"A", std::nullopt, 111};  // recorded for an earlier name
    // Zero is no reading, so the lookup goes on to the next table.
    s().combat_power_by_entity[20] = 0;
    EXPECT_FALSE(lookup_combat_power(*store, 20));
    s().combat_power_by_name["B"] = 222;
    EXPECT_EQ(lookup_combat_power(*store, 20), 222);
    s().combat_power_by_entity[20] = 333;
    EXPECT_EQ(lookup_combat_power(*store, 20), 333);
    // A known server opens the tables that are keyed by server: the party room beats the entity
    // reading, and the table by server and name beats the room.
    s().entity_server[20] = 2001;
    s().party_room_members[{2001, "B"}] = {.gear_score = 44, .combat_power = 444};
    EXPECT_EQ(lookup_combat_power(*store, 20), 444);
    EXPECT_EQ(lookup_gear_score(*store, 20), 44);
    s().combat_power_by_server_name[{2001, "B"}] = 555;
    EXPECT_EQ(lookup_combat_power(*store, 20), 555);
    s().combat_power_by_entity_named[20] = {"B", 2001, 666};
    EXPECT_EQ(lookup_combat_power(*store, 20), 666);
    s().combat_power_by_entity_named[20] = {"B", 2002, 777};  // another server
    EXPECT_EQ(lookup_combat_power(*store, 20), 555);
}

TEST_F(CombatPower, LocalPlayerStopsBeforeTheSecondNameTableButGearScoreGoesOn) {
    s().local_player_id = kLocal;
    s().nicknames[kLocal] = "Me";
    s().party_combat_power_by_name["Me"] = 900;
    s().gear_score_by_name["Me"] = 80;
    // The party table has 900 under this name, but the local player's combat power is not taken
    // from there. The gear score lookup does go on and finds 80 by name.
    EXPECT_FALSE(lookup_combat_power(*store, kLocal));
    EXPECT_EQ(lookup_gear_score(*store, kLocal), 80);
    s().own_combat_power = 1234;
    EXPECT_EQ(lookup_combat_power(*store, kLocal), 1234);
    s().local_player_id = 99;
    EXPECT_EQ(lookup_combat_power(*store, kLocal), 900);
}

TEST_F(CombatPower, ServerOfAnActor) {
    s().local_server_id = 2312;
    EXPECT_EQ(resolve_actor_server(s(), 20, "B"), 2312);  // no tag: the own server
    s().entity_server[20] = 1001;
    EXPECT_EQ(resolve_actor_server(s(), 20, "B"), 1001);
}

// The answers about ambiguous names are kept between passes; each change
// below moves the row's reading, and the kept answers follow it.
TEST_F(CombatPower, KeptNameAnswersFollowTheStore) {
    s().local_server_id = 2312;
    s().nicknames[20] = "B";
    s().combat_power_by_server_name[{2312, "B"}] = 10;
    s().combat_power_by_server_name[{2001, "B"}] = 20;
    NameAmbiguityCache kept;
    struct Step {
        const char* what;
        std::function<void(store::DataStorage&)> change;
        std::optional<int64_t> cp;
    };
    // The steps build on each other and cannot be reordered. The two readings differ by server, 10
    // on the own 2312 and 20 on 2001, so the answer tells which server the name was resolved to,
    // and no answer means that it was ambiguous.
    const Step steps[] = {
        {"one carrier: the own server", [](store::DataStorage&) {}, 10},
        {"a second carrier, the first without a server",
         [](store::DataStorage& d) {
             d.nicknames[21] = "B";
             d.entity_server[21] = 2001;
         },
         std::nullopt},
        {"the second renamed", [](store::DataStorage& d) { d.nicknames[21] = "C"; }, 10},
        {"room members on two servers",
         [](store::DataStorage& d) {
             d.party_room_members[{2001, "B"}] = {};
             d.party_room_members[{2002, "B"}] = {};
         },
         std::nullopt},
        {"one of them gone", [](store::DataStorage& d) { d.party_room_members.erase({2002, "B"}); }, 10},
        {"the first carrier's server", [](store::DataStorage& d) { d.entity_server[20] = 2001; }, 20},
    };
    for (const Step& step : steps) {
        step.change(s());
        EXPECT_EQ(lookup_combat_power_in_pass(*store, 20, &kept), step.cp) << step.what;
        EXPECT_EQ(lookup_combat_power(*store, 20), step.cp) << step.what;
    }
}

}  // namespace
}  // namespace analysis
