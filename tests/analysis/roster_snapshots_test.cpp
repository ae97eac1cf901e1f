/*
 * Checks that copies of a store's names and ids hold what the store held when they were taken, and
 * that an empty store gives empty copies.
 */
#include "analysis/roster_snapshots.h"

#include <gtest/gtest.h>

namespace analysis {
namespace {

TEST(RosterSnapshots, EmptyStoreGivesEmptySets) {
    auto store = store::new_data_storage();
    EXPECT_TRUE(collect_party_nicknames(*store).empty());
    EXPECT_TRUE(clone_store_id_list(*store).empty());
    EXPECT_TRUE(collect_flagged_player_ids(*store).empty());
}

TEST(RosterSnapshots, CopiesAreIndependentOfTheStore) {
    auto store = store::new_data_storage();
    auto& s = store->data;
    s.bound_party_names = {"Aerin", "Bryn"};
    s.class_by_name["Cael"] = 3;
    s.class_by_name["Aerin"] = 6;
    s.live_party = {7, 9};
    // A named entity whose region the store does not recognise adds nothing.
    s.nicknames[40] = "Stranger";

    auto names = collect_party_nicknames(*store);
    auto live = clone_store_id_list(*store);
    // The names join bound_party_names with the keys of class_by_name; Aerin stands in both and
    // counts once, so two names and two keys make three.
    EXPECT_EQ(names, (store::HashSet<std::string>{"Aerin", "Bryn", "Cael"}));
    EXPECT_EQ(live, (store::HashSet<store::EntityId>{7, 9}));

    s.bound_party_names.insert("Dara");
    s.live_party.insert(11);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(live.size(), 2u);
}

}  // namespace
}  // namespace analysis
