#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/dps_calculator.h"
#include "store/identities.h"

namespace analysis {
namespace {

using store::EntityId;

// What a pass's stages meet walking the names, and the seeds the names drew.
struct Walked {
    std::vector<std::pair<EntityId, std::string>> names;
    uint64_t seeds = 0;
    bool operator==(const Walked&) const = default;
};

// On a thread of its own, so that both ways start from the same seed.
Walked on_fresh_thread(const std::function<Walked()>& work) {
    Walked out;
    std::thread([&] { out = work(); }).join();
    return out;
}

// The names as a pass took them before they were kept: its own copy, moved
// into the table the pass was made with. `bind` is the pass's own write.
Walked copied(const store::DataStorage& s, std::optional<std::pair<EntityId, std::string>> bind = {}) {
    return on_fresh_thread([&] {
        Walked out;
        const uint64_t before = store::hash_seeds_drawn();
        NameTable names;
        names = store::entity_nickname_copy(s);
        if (bind) names[bind->first] = bind->second;
        for (const auto& [id, name] : names) out.names.emplace_back(id, name);
        out.seeds = store::hash_seeds_drawn() - before;
        return out;
    });
}

Walked kept(KeptNames& kept, const store::DataStorage& s, std::optional<std::pair<EntityId, std::string>> bind = {}) {
    return on_fresh_thread([&] {
        Walked out;
        const uint64_t before = store::hash_seeds_drawn();
        PassNames names;
        names.take(kept, s);
        if (bind) names[bind->first] = bind->second;
        names.walk([&](EntityId id, const std::string& name) {
            out.names.emplace_back(id, name);
            EXPECT_TRUE(names.contains(id));
            EXPECT_EQ(names.find(id)->second, name);
        });
        EXPECT_EQ(names.size(), out.names.size());
        out.seeds = store::hash_seeds_drawn() - before;
        return out;
    });
}

// The kept names, after every kind of change that reaches them, read and walk
// as a fresh copy would: the same names, the same order, the same seeds drawn.
// Enough names that the copy grows and its ids collide.
TEST(PassNames, KeptNamesWalkAsAFreshCopy) {
    auto store = store::new_data_storage();
    store::DataStorage& s = store->data;
    for (EntityId id = 100; id < 160; ++id) s.nicknames[id] = "Member" + std::to_string(id);
    KeptNames names;

    struct Change {
        const char* what;
        std::function<void(store::DataStorage&)> apply;
    };
    const Change changes[] = {
        {"nothing", [](store::DataStorage&) {}},
        {"a name added", [](store::DataStorage& d) { d.nicknames[7] = "Late"; }},
        {"names added past a growth",
         [](store::DataStorage& d) {
             for (EntityId id = 300; id < 340; ++id) d.nicknames[id] = "Joiner" + std::to_string(id);
         }},
        {"a name renamed", [](store::DataStorage& d) { d.nicknames[120] = "Renamed"; }},
        {"a name renamed through a binding",
         [](store::DataStorage& d) { store::bind_nickname(d, 121, "Bound", false, false); }},
        {"a name removed", [](store::DataStorage& d) { d.nicknames.erase(130); }},
        {"a removed id named again", [](store::DataStorage& d) { d.nicknames[130] = "Back"; }},
        {"a class changed", [](store::DataStorage& d) { d.class_by_entity[101] = 3; }},
        {"every name reset", [](store::DataStorage& d) { d.nicknames.clear(); }},
        {"names after the reset",
         [](store::DataStorage& d) {
             for (EntityId id = 500; id < 530; ++id) d.nicknames[id] = "Again" + std::to_string(id);
         }},
    };
    for (const Change& c : changes) {
        c.apply(s);
        const Walked fresh = copied(s);
        EXPECT_EQ(kept(names, s), fresh) << c.what;
        // Taken again with nothing changed: from the kept names.
        EXPECT_EQ(kept(names, s), fresh) << c.what << ", taken again";
    }
    EXPECT_FALSE(copied(s).names.empty());

    // Another store with the same names is read afresh.
    auto other = store::new_data_storage();
    other->data.nicknames[9] = "Elsewhere";
    EXPECT_EQ(kept(names, other->data), copied(other->data));
}

// A name the pass binds itself joins its walk where the copy would have
// placed it, and the next pass reads the names afresh.
TEST(PassNames, ThePassOwnBindingWalksAsInTheCopy) {
    auto store = store::new_data_storage();
    store::DataStorage& s = store->data;
    for (EntityId id = 10; id < 16; ++id) s.nicknames[id] = "P" + std::to_string(id);
    KeptNames names;
    (void)kept(names, s);
    const std::pair<EntityId, std::string> binds[] = {{40, "New"}, {12, "Renamed"}};
    for (const auto& bind : binds) {
        EXPECT_EQ(kept(names, s, bind), copied(s, bind)) << bind.second;
        // The store never heard of it: the next pass has the store's names.
        EXPECT_EQ(kept(names, s), copied(s)) << bind.second;
    }
}

// A pass that never walks its names lays none out, yet the tables made after
// it draw the seeds they draw after a pass that walks them.
TEST(PassNames, TablesAfterAPassThatNeverWalksKeepTheirSeeds) {
    auto store = store::new_data_storage();
    store::DataStorage& s = store->data;
    for (EntityId id = 10; id < 60; ++id) s.nicknames[id] = "P" + std::to_string(id);
    KeptNames names;
    const auto next_seed_after = [&](bool walk) {
        uint64_t seed = 0;
        std::thread([&] {
            PassNames pass_names;
            pass_names.take(names, s);
            if (walk) pass_names.walk([](EntityId, const std::string&) {});
            seed = store::IdSet().seed();
        }).join();
        return seed;
    };
    EXPECT_EQ(next_seed_after(false), next_seed_after(true));
}

}  // namespace
}  // namespace analysis
