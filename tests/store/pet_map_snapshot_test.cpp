/*
 * Checks how stored state is reduced to a pet map snapshot and how that snapshot becomes JSON
 * text. The first test changes one storage step by step, so later expectations rely on earlier
 * assignments. The second builds a snapshot by hand and exercises the serializer alone.
 */
#include <gtest/gtest.h>

#include <limits>

#include "store/data_storage.h"
#include "store/pet_map_snapshot.h"

namespace store {
namespace {

CharIdentity arin() { return CharIdentity{"Arin", 77, 3, 2012}; }

TEST(PetMapSnapshot, ChoosesIdentityAndPosition) {
    auto handle = new_data_storage();
    auto& s = handle->data;

    // Nothing known yet.
    EXPECT_EQ(serialize_pet_map_snapshot(pet_map_snapshot(*handle)),
              R"({"identity":null,"pendingIdentity":false,"position":null})");

    // The remembered identity stands in for the live one; a position without
    // a current map is not shown.
    s.cached_own_identity = CharIdentity{"Old", 5, 1, 1001};
    // These coordinates are exact in binary, so the JSON comparison below involves no rounding.
    s.own_position = OwnPosition{true, 1.5f, -2.25f, 30.0f, 1'700'000'000'123, PositionSource::ViewEdge};
    auto snap = pet_map_snapshot(*handle);
    ASSERT_TRUE(snap.identity);
    EXPECT_EQ(snap.identity->nickname, "Old");
    EXPECT_FALSE(snap.position);

    // The cached "Old" identity stays set, so this also proves that the live one wins.
    s.own_identity = arin();
    s.current_map = 600010;
    snap = pet_map_snapshot(*handle);
    EXPECT_EQ(snap.identity, arin());
    ASSERT_TRUE(snap.position);
    EXPECT_EQ(snap.position->map_id, 600010u);
    EXPECT_EQ(serialize_pet_map_snapshot(snap),
              R"({"identity":{"charNo":77,"serverId":2012,"nickname":"Arin","jobId":3},"pendingIdentity":false,)"
              R"("position":{"mapId":600010,"x":1.5,"y":-2.25,"z":30.0,"seenAtMs":1700000000123,"source":"viewEdge"}})");

    // A pending login capture hides everything until the character is named.
    s.pending_login_bonuses = std::make_pair(int64_t{1}, LocalPlayerBonuses{});
    // Identity, map and position are all still set, so both nulls come from the pending capture
    // alone.
    EXPECT_EQ(serialize_pet_map_snapshot(pet_map_snapshot(*handle)),
              R"({"identity":null,"pendingIdentity":true,"position":null})");
}

TEST(PetMapSnapshot, FloatsAreShortestThirtyTwoBitAndNonFiniteIsNull) {
    PetMapSnapshot snap;
    // Widened to double, 0.1f would print as 0.10000000149011612; JSON has no NaN or infinity,
    // hence null.
    snap.position = PetMapPosition{1, 0.1f, std::numeric_limits<float>::quiet_NaN(),
                                   -std::numeric_limits<float>::infinity(), -5, PositionSource::Exact};
    EXPECT_EQ(serialize_pet_map_snapshot(snap),
              R"({"identity":null,"pendingIdentity":false,)"
              R"("position":{"mapId":1,"x":0.1,"y":null,"z":null,"seenAtMs":-5,"source":"exact"}})");
}

}  // namespace
}  // namespace store
