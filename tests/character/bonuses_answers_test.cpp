/*
 * Sets up the data store by hand and compares the JSON answers for the pet collection and the
 * hidden cube tracker with exact text or parsed-out values. The pet tests show which record
 * answers: a pending login hides everything, then the character's own current bonuses come before
 * its cache entry. The cube tests send sightings through the store's update function and read them
 * back relative to the player's position. A cube needs a known player, map and visit before it can
 * be listed, which is why the fixture fills these in first.
 */
#include "character/bonuses_answers.h"

#include <gtest/gtest.h>

#include <string>

#include "store/caches.h"

namespace character {
namespace {

using store::CharIdentity;
using store::LocalPlayerBonuses;

constexpr int64_t kT0 = 1'700'000'000'000;
constexpr uint32_t kMap = 1010;
constexpr uint32_t kGold = 1'200'036;
constexpr uint32_t kRed = 1'201'503;

class BonusesAnswersTest : public testing::Test {
protected:
    store::StoreHandle handle = store::new_data_storage();
    // A reference into the handle, so tests can write store fields directly. It has to be declared
    // after `handle`, because members are initialized in order of declaration.
    store::DataStorage& s = handle->data;
    const CharIdentity me{"Me", 5, 7, 2101};

    std::string pets() { return pet_collection_answer(store::pet_map_snapshot(*handle)); }

    // Soul 999 has no matching owned pet on purpose: the answer lists souls as stored and doesn't
    // filter them by the pets owned.
    LocalPlayerBonuses record(const CharIdentity& who, uint32_t pet) {
        LocalPlayerBonuses b;
        b.identity = who;
        b.pet_count = 1;
        b.owned_pets = std::vector<store::OwnedPet>{{pet, 2}};
        b.pet_souls = std::map<uint32_t, uint32_t>{{pet, 12}, {999, 1}};
        b.farming_pet_ids = {pet};
        return b;
    }
};

TEST_F(BonusesAnswersTest, PetCollectionSources) {
    // A login capture waiting for the character hides everything, even what
    // the cache knows of it.
    s.bonuses_by_character["2101:Me:7"] = record(me, 1004);
    s.own_identity = me;
    // An empty pending record is enough. Identity and position are both set in the store, yet the
    // answer gives null for them until the pending record is gone.
    s.pending_login_bonuses = std::make_pair(kT0, LocalPlayerBonuses{});
    s.current_map = kMap;
    s.own_position = store::OwnPosition{true, 1.5f, 2, 3, kT0, store::PositionSource::Exact};
    EXPECT_EQ(pets(), R"({"identity":null,"petCount":0,"ownedPets":null,"petSouls":null,"farmingPetIds":[],)"
                      R"("pendingIdentity":true,"position":null})");
    s.pending_login_bonuses.reset();

    // The own character: the current bonuses are another character's, so
    // its cache entry answers; the position comes with the current map.
    s.own_bonuses = record(CharIdentity{"Other", 9, 3, 2101}, 1002);
    EXPECT_EQ(pets(), R"({"identity":{"charNo":5,"serverId":2101,"nickname":"Me","jobId":7},"petCount":1,)"
                      R"("ownedPets":[{"petId":1004,"level":2}],"petSouls":{"999":1,"1004":12},"farmingPetIds":[1004],)"
                      R"("pendingIdentity":false,"position":{"mapId":1010,"x":1.5,"y":2.0,"z":3.0,)"
                      R"("seenAtMs":1700000000000,"source":"exact"}})");
    // Its own current bonuses win over the cache.
    s.own_bonuses = record(me, 1001);
    EXPECT_NE(pets().find(R"("ownedPets":[{"petId":1001,"level":2}])"), std::string::npos);

    // No live identity: the remembered one and its cached pets; a record
    // without owned pets answers null for them and its souls, but keeps its
    // farming list.
    s.own_identity.reset();
    s.own_bonuses.reset();
    // Without a current map the position is answered as null, even though own_position still holds
    // coordinates.
    s.current_map.reset();
    s.cached_own_identity = me;
    LocalPlayerBonuses no_list = record(me, 1004);
    no_list.owned_pets.reset();
    no_list.pet_souls.reset();
    s.bonuses_by_character["2101:Me:7"] = no_list;
    EXPECT_EQ(pets(), R"({"identity":{"charNo":5,"serverId":2101,"nickname":"Me","jobId":7},"petCount":1,)"
                      R"("ownedPets":null,"petSouls":null,"farmingPetIds":[1004],"pendingIdentity":false,"position":null})");
}

class CubeTrackerTest : public testing::Test {
protected:
    store::StoreHandle handle = store::new_data_storage();
    store::DataStorage& s = handle->data;

    // A player at the origin, with a visit that began one second before the sightings. Tests may
    // call this again to restore the fields it sets; cubes already reported are left alone.
    void SetUp() override {
        s.local_player_id = 77;
        s.current_map = kMap;
        s.map_visit = store::MapVisit{kMap, kT0 - 1000};
        s.own_position = store::OwnPosition{true, 0, 0, 0, kT0, store::PositionSource::Exact};
    }
    void appear(uint32_t entity, uint32_t code, float x, float y) {
        store::update_hidden_cube_session(*handle, store::ObjectSighting{store::ObjectSighting::Kind::Appear, entity, code, x, y, 0},
                                          kT0);
    }
};

TEST_F(CubeTrackerTest, NotReadyWithoutASession) {
    appear(1, kGold, 100, 0);
    ASSERT_EQ(s.appearance_generation, 1u);
    for (int variant = 0; variant < 2; ++variant) {
        // Restores what the previous variant removed, so each one lacks a single condition. The
        // generation is answered as 0 while not ready, although the store has already counted 1.
        SetUp();
        if (variant == 0) s.local_player_id.reset();  // no identity, no session number
        if (variant == 1) s.current_map = 0;          // map unknown
        const auto tracker = read_hidden_cube_tracker(*handle, kT0);
        EXPECT_EQ(hidden_cube_tracker_answer(tracker), R"({"ready":false,"cubes":[],"appearanceGeneration":0})");
    }
}

// Distances are coordinate units divided by 100 and rounded: 40 gives 0, 60 gives 1 and 150 gives
// 2. Bearings run clockwise from north, which is negative y, so positive x is 90 degrees. Very
// close cubes get no bearing. The object with code 42 isn't listed and doesn't raise the
// generation, which stays at 6.
TEST_F(CubeTrackerTest, DistancesBearingsAndOrder) {
    appear(10, kGold, 0, -40);     // distance 0, no bearing
    appear(11, kRed, 60, 0);       // distance 1, no bearing
    appear(12, kGold, 150, 0);     // distance 2, east
    appear(13, kGold, 0, -1000);   // north
    appear(14, kRed, 0, 1000);     // south
    appear(15, kGold, -1000, 0);   // west
    appear(16, 42, 5, 5);          // no cube
    const auto tracker = read_hidden_cube_tracker(*handle, kT0 + 59'999);
    EXPECT_TRUE(tracker.ready);
    EXPECT_EQ(tracker.appearance_generation, 6u);
    struct Row {
        uint32_t entity;
        std::optional<uint32_t> distance;
        std::optional<float> bearing;
    } expected[] = {{10, 0, std::nullopt}, {11, 1, std::nullopt}, {12, 2, 90.0f},
                    {13, 10, 0.0f},        {14, 10, 180.0f},       {15, 10, 270.0f}};
    // Has to stop the test on a mismatch, since the loop below indexes `cubes` by the rows
    // expected.
    ASSERT_EQ(tracker.cubes.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].entity);
        EXPECT_EQ(tracker.cubes[i].entity, expected[i].entity);
        EXPECT_EQ(tracker.cubes[i].map_id, kMap);
        EXPECT_EQ(tracker.cubes[i].distance, expected[i].distance);
        ASSERT_EQ(tracker.cubes[i].bearing_degrees.has_value(), expected[i].bearing.has_value());
        if (expected[i].bearing) {
            EXPECT_NEAR(*tracker.cubes[i].bearing_degrees, *expected[i].bearing, 1e-3);
        }
    }
    EXPECT_EQ(tracker.cubes[2].color, "gold");
    EXPECT_EQ(tracker.cubes[1].color, "red");
    const std::string answer = hidden_cube_tracker_answer(tracker);
    const std::string first =
        R"({"ready":true,"cubes":[{"entity":10,"object":1200036,"color":"gold","mapId":1010,"distance":0,"bearingDegrees":null},)";
    EXPECT_EQ(answer.rfind(first, 0), 0u) << answer;
    // The expected ending is 28 characters long, so a generation with more digits needs a longer
    // substr.
    EXPECT_EQ(answer.substr(answer.size() - 28), R"(}],"appearanceGeneration":6})") << answer;
    EXPECT_NE(answer.find(R"("distance":2,"bearingDegrees":90.0})"), std::string::npos) << answer;

    // A position 60,000 ms old places nothing: all distances null, the
    // cubes still listed, by entity id.
    const auto stale = read_hidden_cube_tracker(*handle, kT0 + 60'000);
    ASSERT_EQ(stale.cubes.size(), 6u);
    for (size_t i = 0; i < stale.cubes.size(); ++i) {
        EXPECT_EQ(stale.cubes[i].entity, 10 + i);
        EXPECT_FALSE(stale.cubes[i].distance);
        EXPECT_FALSE(stale.cubes[i].bearing_degrees);
    }
}

// Entities 25 and 30 are both at distance 1, so the lower id goes first. Entity 20 has the lowest
// id but is at distance 2 and comes last, which shows that distance is compared before the id.
TEST_F(CubeTrackerTest, EqualDistancesGoByEntity) {
    appear(30, kGold, 0, 100);
    appear(20, kGold, 0, 200);
    appear(25, kGold, 100, 0);
    const auto tracker = read_hidden_cube_tracker(*handle, kT0);
    ASSERT_EQ(tracker.cubes.size(), 3u);
    EXPECT_EQ(tracker.cubes[0].entity, 25u);
    EXPECT_EQ(tracker.cubes[1].entity, 30u);
    EXPECT_EQ(tracker.cubes[2].entity, 20u);
}

TEST_F(CubeTrackerTest, ANewMapVisitEmptiesTheAnswerButNotTheGeneration) {
    appear(1, kGold, 100, 0);
    appear(2, kGold, 200, 0);
    s.current_map = kMap + 1;
    s.map_visit = store::MapVisit{kMap + 1, kT0 + 10};
    auto tracker = read_hidden_cube_tracker(*handle, kT0 + 20);
    EXPECT_TRUE(tracker.ready);
    EXPECT_TRUE(tracker.cubes.empty());
    EXPECT_EQ(tracker.appearance_generation, 2u);
    // The generation keeps counting across visits, 2 + 1 = 3, while the list holds only the cube
    // seen in the new one. A reader can therefore notice a new appearance without comparing lists.
    appear(3, kRed, 100, 0);
    tracker = read_hidden_cube_tracker(*handle, kT0 + 20);
    ASSERT_EQ(tracker.cubes.size(), 1u);
    EXPECT_EQ(tracker.cubes[0].map_id, kMap + 1);
    EXPECT_EQ(tracker.appearance_generation, 3u);
}

}  // namespace
}  // namespace character
