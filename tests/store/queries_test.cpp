/*
 * Checks the lookups that tell which entities in a store stand for the local player. The fixture
 * gives each test a fresh store, and the tests write its maps directly instead of going through
 * packets. Within a test the checks build on each other: a lookup is asked again after each
 * change, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include "store/identities.h"
#include "store/queries.h"

namespace store {
namespace {

class QueryTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;

    void full_bar(EntityId entity, int64_t at_ms, size_t auras = 6) {
        for (SkillCode code = 1; code <= auras; ++code) s.self_auras[entity].insert(code);
        s.self_aura_last_ms[entity] = at_ms;
    }
};

TEST_F(QueryTest, MatchesOwnCharacterByNameAndClass) {
    s.class_by_entity[2] = 3;
    EXPECT_TRUE(matches_own_character(s, 1));  // unnamed, class unknown
    EXPECT_TRUE(matches_own_character(s, 2));  // own class unknown

    s.nicknames[3] = "Someone";
    EXPECT_FALSE(matches_own_character(s, 3));  // named, own name unknown

    s.cached_own_name = "Someone";
    s.class_by_name["Someone"] = 4;
    EXPECT_TRUE(matches_own_character(s, 3));
    EXPECT_FALSE(matches_own_character(s, 2));  // class 3 against own class 4
    s.class_by_entity[3] = kUnknownClass;
    EXPECT_TRUE(matches_own_character(s, 3));

    s.own_char_name = "Other";  // the live name goes before the cached one
    EXPECT_FALSE(matches_own_character(s, 3));
}

TEST_F(QueryTest, LocalEntityIdsFromLocalPlayerOrSelfBar) {
    EXPECT_TRUE(local_entity_ids(store).empty());

    full_bar(20, 100);
    full_bar(21, 200);
    full_bar(22, 300, 5);  // too few auras
    full_bar(23, 400);
    s.mob_codes[23] = 1;
    // 20, 21 and 23 have six auras; 23 is out as a mob, and of the other two 21 has the later
    // time, 200 against 100.
    EXPECT_EQ(local_entity_ids(store), std::vector<EntityId>{21});
    EXPECT_EQ(collect_store_entities(store), 21u);

    s.local_player_id = 30;
    s.self_aliases[12] = 30;
    s.self_aliases[40] = 30;
    s.self_aliases[41] = 99;
    // A set local_player_id replaces the choice by self bar, so 21 is gone. The aliases that map
    // to 30 (12 and 40) join it in ascending order, while 41 maps to 99.
    EXPECT_EQ(local_entity_ids(store), (std::vector<EntityId>{12, 30, 40}));

    EXPECT_TRUE(is_self_buff_candidate(s, 20, 6));
    EXPECT_FALSE(is_self_buff_candidate(s, 20, 5));
    s.dead.insert(20);
    EXPECT_FALSE(is_self_buff_candidate(s, 20, 6));
    EXPECT_FALSE(is_self_buff_candidate(s, 23, 9));
}

}  // namespace
}  // namespace store
