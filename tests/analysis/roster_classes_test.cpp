#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "analysis/dps_calculator.h"
#include "store/classify.h"
#include "store/id_set.h"

namespace analysis {
namespace {

// The pass takes the roster's classes from the calculator's cache while the
// inputs hold. After each change below (every one alters the answer), the
// pass's table equals one worked out afresh from the store.
TEST(RosterClassCache, FollowsEveryInput) {
    auto calc = new_dps_calculator(store::new_data_storage(), nullptr, nullptr, nullptr);
    store::StoreLock& lock = *calc->store;
    store::DataStorage& s = lock.data;
    s.nicknames[10] = "Ann";
    s.entity_server[10] = 1001;
    s.nicknames[11] = "Bob";
    s.nicknames[14] = "Dan";
    s.server_tags[14] = "SIE";
    s.nicknames[15] = "Dan";
    s.entity_server[15] = 1001;
    s.nicknames[16] = "Eve";
    for (const char* name : {"Ann", "Bob", "Dan", "Eve"}) s.class_by_name[name] = 1;

    struct Change {
        const char* what;
        std::function<void(store::DataStorage&)> apply;
    };
    const Change changes[] = {
        {"a class learnt", [](store::DataStorage& d) { d.class_by_name["Cid"] = 3; }},
        {"a class changed", [](store::DataStorage& d) { d.class_by_name["Cid"] = 4; }},
        {"a class forgotten", [](store::DataStorage& d) { d.class_by_name.erase("Cid"); }},
        {"a carrier on another server",
         [](store::DataStorage& d) {
             d.nicknames[12] = "Ann";
             d.entity_server[12] = 1002;
         }},
        {"the carrier's server changed", [](store::DataStorage& d) { d.entity_server[12] = 1001; }},
        {"a name renamed", [](store::DataStorage& d) { d.nicknames[12] = "Bob"; }},
        {"a name dropped", [](store::DataStorage& d) { d.nicknames.erase(12); }},
        {"a room member", [](store::DataStorage& d) { d.party_room_members[{1006, "Ann"}] = {}; }},
        {"the room member gone", [](store::DataStorage& d) { d.party_room_members.erase({1006, "Ann"}); }},
        {"a server tag changed", [](store::DataStorage& d) { d.server_tags[14] = "ISH"; }},
        {"a server tag changed back", [](store::DataStorage& d) { d.server_tags.insert_or_assign(14, "SIE"); }},
        {"the region", [](store::DataStorage& d) { d.region = "eu"; }},
        {"a second carrier without a server", [](store::DataStorage& d) { d.nicknames[17] = "Eve"; }},
        {"the local player",
         [](store::DataStorage& d) {
             d.entity_server[17] = 1001;
             d.local_player_id = 16;
             d.local_server_id = 1001;
         }},
        {"the own server", [](store::DataStorage& d) { d.local_server_id = 1002; }},
    };
    for (const Change& c : changes) {
        PassRosterClasses earlier;
        earlier.use_cache(calc->roster_classes);
        const RosterClassTable before = earlier.get(lock);
        c.apply(s);
        PassRosterClasses later;
        later.use_cache(calc->roster_classes);
        const RosterClassTable fresh = store::roster_class_by_name(lock);
        EXPECT_NE(before, fresh) << c.what << ": the change must alter the answer";
        EXPECT_EQ(later.get(lock), fresh) << c.what;
    }
}

// Answered from the cache, a pass draws the hash seeds the work drew, so the
// tables made after it keep their seeds.
TEST(RosterClassCache, DrawsTheSeedsOfTheWork) {
    auto calc = new_dps_calculator(store::new_data_storage(), nullptr, nullptr, nullptr);
    calc->store->data.nicknames[10] = "Ann";
    calc->store->data.class_by_name["Ann"] = 1;
    uint64_t drawn[2];
    for (uint64_t& count : drawn) {
        PassRosterClasses pass;
        pass.use_cache(calc->roster_classes);
        const uint64_t before = store::hash_seeds_drawn();
        pass.get(*calc->store);
        pass.get(*calc->store);
        count = store::hash_seeds_drawn() - before;
    }
    EXPECT_GT(drawn[0], 0u);
    EXPECT_EQ(drawn[1], drawn[0]);
    const uint64_t before = store::hash_seeds_drawn();
    (void)store::roster_class_by_name(*calc->store);
    EXPECT_EQ(2 * (store::hash_seeds_drawn() - before), drawn[0]);
}

// Worked out under side seeds (meterctl's ticks) and taken on the main
// sequence, or the other way round, a pass draws what the work draws where
// the pass runs: the work's own side tables draw from the side sequence, so
// under side seeds they count among its draws and on the main one they do
// not.
TEST(RosterClassCache, DrawsTheSeedsOfTheWorkUnderTheSeedsOfThePass) {
    for (const bool made_on_side : {false, true}) {
        for (const bool taken_on_side : {false, true}) {
            auto calc = new_dps_calculator(store::new_data_storage(), nullptr, nullptr, nullptr);
            calc->store->data.nicknames[10] = "Ann";
            calc->store->data.class_by_name["Ann"] = 1;
            {
                std::optional<store::SideHashSeeds> side;
                if (made_on_side) side.emplace();
                PassRosterClasses earlier;
                earlier.use_cache(calc->roster_classes);
                earlier.get(*calc->store);
            }
            std::optional<store::SideHashSeeds> side;
            if (taken_on_side) side.emplace();
            PassRosterClasses later;
            later.use_cache(calc->roster_classes);
            const uint64_t before = store::hash_seeds_drawn();
            later.get(*calc->store);
            const uint64_t taken = store::hash_seeds_drawn() - before;
            const uint64_t work_before = store::hash_seeds_drawn();
            (void)store::roster_class_by_name(*calc->store);
            EXPECT_EQ(taken, store::hash_seeds_drawn() - work_before)
                << "made on side " << made_on_side << ", taken on side " << taken_on_side;
        }
    }
}

}  // namespace
}  // namespace analysis
