#include "analysis/actor_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "actor_ids_support.h"
#include "analysis/skill_codes.h"
#include "store/identities.h"

namespace analysis {
namespace {

using store::EntityId;


class ActorRows : public ::testing::Test {
protected:
    ActorRows() {
        calc = new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
        pass.summon_owners = {{kSummon, kLocal}};
    }
    store::DataStorage& data() { return calc->store->data; }
    const DpsRow& row(uint32_t id) { return pass.rows.rows.at(id); }

    std::unique_ptr<DpsCalculator> calc;
    PassState pass;
};

TEST_F(ActorRows, SummonsAndSameNamedIdsFoldIntoOneRow) {
    pass.names = {{kLocal, "Me"}, {20, "Twin"}, {21, "Twin"}};
    auto& t = pass.tables;
    t.damage = {{kLocal, 100}, {kSummon, 50}, {20, 10}, {21, 30}, {40, 5}, {0xFFFFFFF0u, 999}};
    t.healing[kSummon] = {.self = 1, .other = 2, .raw = 3, .hits = 4};
    t.timelines[kSummon] = {{1, 50, 0}};
    t.timelines[kLocal] = {{2, 100, 1}};
    t.own_codes[kLocal] = {1, 2, 3};
    t.own_codes[kSummon] = {9};
    build_actor_rows(*calc, pass, kLocal);

    ASSERT_EQ(pass.rows.rows.size(), 3u);
    EXPECT_EQ(row(kLocal).amount, 150);
    EXPECT_EQ(row(kLocal).nickname, "Me");
    EXPECT_EQ(row(kLocal).self_healing, 1);
    EXPECT_EQ(row(kLocal).heal_hits, 4);
    EXPECT_EQ(pass.rows.timelines.at(kLocal).size(), 2u);
    EXPECT_EQ(pass.rows.own_codes.at(kLocal).size(), 4u);
    EXPECT_EQ(pass.rows.min_own_codes.at(kLocal), 1u);
    // The two "Twin" ids: one row under one of them.
    const uint32_t twin = pass.rows.rows.contains(20) ? 20 : 21;
    EXPECT_EQ(row(twin).amount, 40);
    EXPECT_EQ(row(twin).nickname, "Twin");
    EXPECT_EQ(row(40).nickname, "40");
    EXPECT_EQ(pass.rows.total_damage, 195);  // the id read as negative counts nowhere

    pass.world_boss = true;
    build_actor_rows(*calc, pass, kLocal);
    EXPECT_EQ(pass.rows.rows.size(), 4u);  // no folding by name in a world-boss view
    EXPECT_EQ(row(20).nickname, "Twin");
}

TEST_F(ActorRows, JobPrecedenceAndTheClassNameCache) {
    pass.names = {{20, "Rostered"}, {21, "Hitter"}, {22, "Cached"}};
    data().class_by_name["Rostered"] = 4;
    calc->class_name_cache[class_cache_key("Cached")] = "호법성";
    auto& t = pass.tables;
    t.damage = {{20, 1}, {21, 1}, {22, 1}};
    t.class_from_hits = {{20, 0}, {21, 2}, {22, 0}};
    build_actor_rows(*calc, pass, std::nullopt);
    EXPECT_EQ(row(20).job, "마도성");  // roster over hits
    EXPECT_EQ(row(21).job, "궁성");
    EXPECT_EQ(row(22).job, "호법성");  // the cache over hits
    EXPECT_EQ(cached_class_name(*calc, "hitter"), "궁성");

    EXPECT_EQ(class_cache_key(" Name\u00A0"), class_cache_key("name"));
    remember_class_name(*calc, "  ", "검성");
    remember_class_name(*calc, "X", "Unknown");
    EXPECT_FALSE(cached_class_name(*calc, "x"));
    calc->class_name_cache["y"] = "Unknown";
    EXPECT_FALSE(cached_class_name(*calc, "Y"));
}

TEST_F(ActorRows, ServerRegionOfARowTag) {
    struct Case {
        std::optional<store::ServerId> own;
        std::optional<std::string> region;
        std::string expected;
    };
    const Case cases[] = {
        {2305, std::nullopt, "EU"}, {1651, "KR", "KR"}, {1200, std::nullopt, "TW"},
        {std::nullopt, "NAW", "NAW"}, {1101, "EU", "NAE"},
    };
    for (const Case& c : cases) EXPECT_EQ(row_server_region(c.own, c.region), c.expected);
}

TEST_F(ActorRows, RowsWithoutATagTakeTheOwnServerOnlyForTheLocalPlayer) {
    data().local_server_id = 2305;
    pass.names = {{kLocal, "Me"}, {20, "Other"}};
    pass.tables.damage = {{kLocal, 1}, {20, 1}};
    build_actor_rows(*calc, pass, kLocal);
    EXPECT_EQ(row(kLocal).server_id, 2305);
    EXPECT_EQ(row(20).server_id, 0);
}

// One entry per display key: the first member met (in the damage table's
// order) whose own nickname is the key, summons counting for their owners;
// an unnamed root stands for itself under its id.
TEST(GroupActorsByName, FirstNamedMemberStandsForItsKey) {
    const NameTable names = {{20, "Twin"}, {21, "Twin"}, {22, "Twin"}, {23, "Solo"}, {24, "Solo"}};
    const OwnerMap owners = {{30, 21}, {31, 30}, {32, 40}};
    const store::HashMap<EntityId, int64_t> layouts[] = {
        {{20, 5}, {21, 7}, {30, 100}, {23, 1}, {40, 3}, {32, 9}, {0xFFFFFFF0u, 4}},
        {{31, 100}, {22, 1}, {24, 2}, {23, 8}},
        {{30, 1}, {31, 2}, {21, 3}},
        {{40, 1}, {41, 2}},
        {},
    };
    for (const auto& damage : layouts) {
        store::HashMap<std::string, EntityId> expected;
        for (const auto& [actor, amount] : damage) {
            const EntityId root = store::resolve_owner_chain(actor, owners);
            if (static_cast<int32_t>(root) <= 0) continue;
            const auto name = names.find(root);
            expected.emplace(name == names.end() ? std::to_string(root) : name->second, root);
        }
        EXPECT_EQ(group_actors_by_name(damage, names, owners), expected) << damage.size() << " actors";
    }
}

// The passes without a view write the class cache only where something an
// actor's write reads changed since the last such pass. Each change below,
// made between passes, must reach the cache as the rows write it; a case
// fails when the write is skipped without looking at what it changes. Each
// case runs with rows grouped by name and with a world boss's rows, one per
// owner root.
TEST(RememberRowClasses, EveryChangeBetweenPassesReachesTheCache) {
    static constexpr EntityId kAlly = 20, kBob = 21, kPet = 30;
    struct World {
        std::unique_ptr<DpsCalculator> calc =
            new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
        OwnerMap owners = {{kPet, kAlly}};
        store::HashMap<EntityId, int64_t> damage = {{kAlly, 5}, {kPet, 3}};
        store::HashMap<EntityId, uint8_t> class_from_hits = {{kAlly, 2}, {kPet, kNoClass}};
        bool world_boss = false;

        explicit World(bool world_boss) : world_boss(world_boss) {
            store::bind_nickname_locked(*calc->store, kAlly, "Ally");
            store::bind_nickname_locked(*calc->store, kBob, "Bob");
        }
        // A pass's tables read as the meter pass reads them: the kept names
        // and the kept roster classes.
        void pass(bool rows) {
            PassState pass;
            {
                std::shared_lock lock(calc->store->mutex);
                pass.names.take(calc->names, calc->store->data);
            }
            pass.summon_owners = owners;
            pass.world_boss = world_boss;
            pass.roster_classes.use_cache(calc->roster_classes);
            pass.tables.damage = damage;
            pass.tables.class_from_hits = class_from_hits;
            if (rows) {
                build_actor_rows(*calc, pass, std::nullopt);
            } else {
                remember_row_classes(*calc, pass);
            }
        }
        std::vector<std::pair<std::string, std::string>> cache() const {
            std::vector<std::pair<std::string, std::string>> entries(calc->class_name_cache.begin(),
                                                                     calc->class_name_cache.end());
            std::sort(entries.begin(), entries.end());
            return entries;
        }
    };
    auto change_store = [](World& w, auto&& f) {
        std::unique_lock lock(w.calc->store->mutex);
        f(w.calc->store->data);
    };
    using Change = std::function<void(World&)>;
    struct Case {
        const char* name;
        std::vector<Change> changes;
    };
    const std::vector<Case> cases = {
        {"a class first learnt from the hits", {[](World& w) { w.damage[kBob] = 1; },
                                                [](World& w) { w.class_from_hits[kBob] = 3; }}},
        {"the actor renamed", {[](World& w) { store::bind_nickname_locked(*w.calc->store, kAlly, "Renamed"); }}},
        {"the summon passed to another owner",
         {[](World& w) {
             w.owners[kPet] = kBob;
             w.class_from_hits[kPet] = 3;
         }}},
        {"a summon's owner without a name, then named",
         {[](World& w) {
              w.owners[kPet] = 40;
              w.class_from_hits[kPet] = 3;
          },
          [](World& w) { store::bind_nickname_locked(*w.calc->store, 40, "Forty"); }}},
        // A walk stops after 16 moves: the root it reaches has an owner, and
        // the name is read at the end of that root's own chain.
        {"the far end of an owner chain too long for one walk",
         {[](World& w) {
              for (EntityId id = 100; id < 117; ++id) w.owners[id] = id + 1;
              w.owners[117] = 200;
              store::bind_nickname_locked(*w.calc->store, 200, "Far");
              w.damage[100] = 1;
              w.class_from_hits[100] = 3;
          },
          [](World& w) { w.owners[117] = kBob; }}},
        {"the roster's class of the name",
         {[&](World& w) { change_store(w, [](store::DataStorage& s) { s.class_by_name["Ally"] = 4; }); }}},
        {"the cache emptied", {[](World& w) { clear_name_cache(w.calc->class_name_cache); }}},
        // Grouped, one row for the name; on a world boss a row each.
        {"a second id under a name",
         {[](World& w) {
              store::bind_nickname_locked(*w.calc->store, 22, "Bob");
              w.damage[22] = 1;
              w.class_from_hits[22] = 4;
          },
          [](World& w) {
              w.damage[kBob] = 1;
              w.class_from_hits[kBob] = 3;
              clear_name_cache(w.calc->class_name_cache);
          }}},
        // As many actors as before, one of them another.
        {"another actor in place of one",
         {[](World& w) {
             w.damage.erase(kPet);
             w.damage[kBob] = 1;
             w.class_from_hits[kBob] = 3;
         }}},
        {"the cache changed over a roster's class",
         {[&](World& w) { change_store(w, [](store::DataStorage& s) { s.class_by_name["Ally"] = 4; }); },
          [](World& w) { remember_class_name(*w.calc, "Ally", "궁성"); }}},
    };
    for (const bool world_boss : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (world_boss ? ", world boss" : ""));
            World rows(world_boss), lean(world_boss);
            for (World* w : {&rows, &lean}) {
                w->pass(w == &rows);
                w->pass(w == &rows);
            }
            ASSERT_EQ(lean.cache(), rows.cache());
            for (const Change& change : c.changes) {
                for (World* w : {&rows, &lean}) change(*w);
                const auto changed = rows.cache();
                for (World* w : {&rows, &lean}) w->pass(w == &rows);
                EXPECT_EQ(lean.cache(), rows.cache());
                // The case's last change has the rows write.
                if (&change == &c.changes.back()) {
                    EXPECT_NE(rows.cache(), changed);
                }
                for (World* w : {&rows, &lean}) w->pass(w == &rows);
                EXPECT_EQ(lean.cache(), rows.cache());
            }
        }
    }
}

// A pass without a view asks whether some row's owner could be bound a
// name; the answer is kept while the actors, their owners and the names
// stand. Each change below, made between passes, must reach the answer: a
// calculator on the same store that never asked before is the reference.
TEST(HasUnnamedRow, EveryChangeBetweenPassesReachesTheAnswer) {
    static constexpr EntityId kAlly = 20, kPet = 30, kMob = 50, kStranger = 60, kNoOne = 70;
    struct World {
        std::unique_ptr<DpsCalculator> calc =
            new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
        OwnerMap owners = {{kPet, kAlly}};
        store::HashMap<EntityId, int64_t> damage = {{kAlly, 5}, {kPet, 3}, {kMob, 1}};

        World() {
            store::bind_nickname_locked(*calc->store, kAlly, "Ally");
            change([](store::DataStorage& s) { s.mob_codes[kMob] = 2100001; });
        }
        void change(const std::function<void(store::DataStorage&)>& f) {
            std::unique_lock lock(calc->store->mutex);
            f(calc->store->data);
        }
        bool pass(DpsCalculator& on) const {
            PassState pass;
            {
                std::shared_lock lock(on.store->mutex);
                pass.names.take(on.names, on.store->data);
            }
            pass.summon_owners = owners;
            pass.tables.damage = damage;
            return has_unnamed_row(on, pass);
        }
        bool fresh() const {
            auto other = new_dps_calculator(calc->store, nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
            return pass(*other);
        }
    };
    using Change = std::function<void(World&)>;
    struct Case {
        const char* name;
        std::vector<Change> changes;
    };
    const std::vector<Case> cases = {
        {"a mob code gone, then back",
         {[](World& w) { w.change([](store::DataStorage& s) { s.mob_codes.erase(kMob); }); },
          [](World& w) { w.change([](store::DataStorage& s) { s.mob_codes[kMob] = 2100001; }); }}},
        {"an actor without a name joins", {[](World& w) { w.damage[kStranger] = 1; }}},
        {"an actor without a name in place of one, as many actors",
         {[](World& w) {
             w.damage.erase(kPet);
             w.damage[kStranger] = 1;
         }}},
        {"the summon passed to an owner without a name, then named",
         {[](World& w) { w.owners[kPet] = kNoOne; },
          [](World& w) { store::bind_nickname_locked(*w.calc->store, kNoOne, "Named"); }}},
        {"the summon left without an owner", {[](World& w) { w.owners.erase(kPet); }}},
        {"the name gone", {[](World& w) { w.change([](store::DataStorage& s) { s.nicknames.erase(kAlly); }); }}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        ASSERT_FALSE(w.pass(*w.calc));
        ASSERT_FALSE(w.pass(*w.calc));
        bool moved = false;
        for (const Change& change : c.changes) {
            change(w);
            const bool expected = w.fresh();
            moved = moved || expected;
            EXPECT_EQ(w.pass(*w.calc), expected);
            EXPECT_EQ(w.pass(*w.calc), expected);
        }
        // Each case moves the answer.
        EXPECT_TRUE(moved);
    }
}

}  // namespace
}  // namespace analysis
