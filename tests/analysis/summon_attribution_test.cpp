#include "analysis/summon_attribution.h"

#include <initializer_list>
#include <shared_mutex>
#include <vector>

#include <gtest/gtest.h>

namespace analysis {
namespace {

using store::EntityId;

store::ActorRow actor(EntityId id, std::initializer_list<uint32_t> skills, uint8_t cls = 9, bool dot = false) {
    store::ActorRow row;
    row.actor_id = id;
    row.class_index = cls;
    for (uint32_t code : skills) row.skills.try_emplace({code, dot});
    return row;
}

// Two actors with enough own player skills to count as named players.
constexpr std::initializer_list<uint32_t> kElementalistSkills = {16010000, 16020000};
constexpr std::initializer_list<uint32_t> kRangerSkills = {14010000, 14020000};

struct SummonFixture {
    store::StoreHandle store = store::new_data_storage();
    ActorTable actors;
    NameTable names;
    OwnerMap owners;
    store::HashMap<EntityId, store::ClassIndex> class_by_entity;
    store::HashMap<std::string, store::ClassIndex> class_by_name;
    store::HashMap<EntityId, store::MobCode> mob_codes;

    // The answer with the caller's copy of the classes by entity; the one
    // that reads them from the store must give the same.
    AttributionMap run() {
        AttributionMap with_copy =
            infer_summon_owners_by_class(*store, actors, names, owners, class_by_entity, class_by_name, mob_codes);
        auto& held = store->data.class_by_entity;
        std::vector<EntityId> stale;
        for (const auto& [id, cls] : held) {
            if (!class_by_entity.contains(id)) stale.push_back(id);
        }
        for (EntityId id : stale) held.erase(id);
        for (const auto& [id, cls] : class_by_entity) held[id] = cls;
        EXPECT_EQ(infer_summon_owners_by_class(*store, actors, names, owners, class_by_name, mob_codes), with_copy);
        {
            std::shared_lock lock(store->mutex);
            EXPECT_EQ(infer_summon_owners_by_class_locked(store->data, actors, names, owners, class_by_name, mob_codes),
                      with_copy);
        }
        return with_copy;
    }
    void player(EntityId id, std::string name, std::initializer_list<uint32_t> skills, uint8_t cls) {
        actors.edit()[id] = actor(id, skills, cls);
        names[id] = std::move(name);
    }
};

TEST(SummonAttribution, SpiritGoesToTheOnlyNamedElementalist) {
    SummonFixture f;
    f.player(10, "Aerin", kElementalistSkills, 6);
    f.actors.edit()[500] = actor(500, {16990001});
    f.mob_codes[500] = 2920130;
    EXPECT_EQ(f.run(), (AttributionMap{{500, 10}}));

    // A second named Elementalist on the target makes the owner unknown.
    f.player(11, "Bryn", kElementalistSkills, 6);
    EXPECT_TRUE(f.run().empty());
}

TEST(SummonAttribution, InstalledEffectGoesToTheOnlyNamedRanger) {
    SummonFixture f;
    f.player(10, "Aerin", kRangerSkills, 2);
    f.actors.edit()[600] = actor(600, {14171000, 141805});
    f.actors.edit()[601] = actor(601, {14171000, 15201000});
    EXPECT_EQ(f.run(), (AttributionMap{{600, 10}}));
}

TEST(SummonAttribution, ActorsThatAreNeverMapped) {
    struct Case {
        const char* what;
        void (*setup)(SummonFixture&);
    };
    const Case cases[] = {
        {"known summon", [](SummonFixture& f) { f.owners[500] = 77; }},
        {"empty name entry", [](SummonFixture& f) { f.names[500] = ""; }},
        {"listed entity", [](SummonFixture& f) { f.store->data.validated_players.insert(500); }},
        {"digits-only owner",
         [](SummonFixture& f) {
             f.names[10] = "12345";
             f.class_by_entity[10] = 6;
         }},
        {"owner with one own skill", [](SummonFixture& f) { f.actors.edit()[10] = actor(10, {16010000}, 6); }},
        {"owner is a boss", [](SummonFixture& f) { f.store->data.bosses.insert(10); }},
        {"owner has a mob code", [](SummonFixture& f) { f.mob_codes[10] = 2000001; }},
    };
    for (const auto& c : cases) {
        SummonFixture f;
        f.player(10, "Aerin", kElementalistSkills, 6);
        f.actors.edit()[500] = actor(500, {16990001, 150000});
        c.setup(f);
        EXPECT_TRUE(f.run().empty()) << c.what;
    }
}

TEST(SummonAttribution, ClassSourcesInOrder) {
    // The roster class of the nickname wins over the class by entity and the
    // class learnt from hits; a listed player counts with a single skill.
    SummonFixture f;
    f.actors.edit()[10] = actor(10, {11010000}, 0);
    f.names[10] = "Aerin";
    f.store->data.validated_players.insert(10);
    f.class_by_entity[10] = 0;
    f.class_by_name["Aerin"] = 6;
    f.actors.edit()[500] = actor(500, {16990001});
    EXPECT_EQ(f.run(), (AttributionMap{{500, 10}}));

    // Without the roster entry the class by entity decides: no Elementalist.
    f.class_by_name.clear();
    EXPECT_TRUE(f.run().empty());
}

TEST(SummonAttribution, SummonOfAKnownOwnerCountsForTheOwner) {
    // A named player seen only through its summon's hits is a class member.
    SummonFixture f;
    f.names[10] = "Aerin";
    f.class_by_entity[10] = 2;
    f.owners[20] = 10;
    f.actors.edit()[20] = actor(20, {14010000, 14020000});
    f.actors.edit()[600] = actor(600, {14171000});
    EXPECT_EQ(f.run(), (AttributionMap{{600, 10}}));
}

TEST(SummonAttribution, EmptyTable) {
    SummonFixture f;
    EXPECT_TRUE(f.run().empty());
    EXPECT_TRUE(is_real_nickname("a1"));
    EXPECT_FALSE(is_real_nickname("0123"));
    EXPECT_FALSE(is_real_nickname(""));
}

}  // namespace
}  // namespace analysis
