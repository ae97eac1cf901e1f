/*
 * Checks two lookups on boss data: the text fallback_boss_name gives for an entity, and the set of
 * actors boss_roster_members still accepts from a remembered table of names. The name cases share
 * one store and one NPC table, where the entities differ in spawn name, codes and registration.
 * The roster tests start from a fixture whose entry agrees with the calculator in target,
 * encounter, map and visit, and then break one agreement at a time.
 */
#include "analysis/boss_names.h"

#include <gtest/gtest.h>

namespace analysis {
namespace {

using store::EntityId;

TEST(BossNames, FallbackNameRules) {
    auto store = store::new_data_storage();
    store::NpcNameTable npcs;
    npcs.npcs[2000001] = {"Named Mob", false};
    npcs.npcs[2000002] = {"Registered Boss", true};
    auto& s = store->data;

    s.bosses = {1, 2, 3, 4, 5};
    s.entity_names[1] = "Spawned Boss";
    s.entity_names[2] = "Aerin";  // a player's nickname: not a boss name
    s.nicknames[77] = "Aerin";
    s.mob_codes[2] = 2000001;
    s.mob_codes[3] = 2000099;       // no NPC name
    s.boss_mob_codes[4] = 2000002;  // no mob code, registered code named
    s.mob_codes[6] = 2000099;       // not a boss, code without a name
    s.mob_codes[7] = 2000001;       // not a boss, named code

    const std::pair<EntityId, const char*> cases[] = {
        {1, "Spawned Boss"}, {2, "Named Mob"}, {3, "Boss #3"}, {4, "Registered Boss"},
        {5, "Boss #5"},      {6, ""},          {7, "Named Mob"}, {8, ""},
        {40321, ""},
    };
    for (const auto& [entity, name] : cases) EXPECT_EQ(fallback_boss_name(*store, npcs, entity), name) << entity;
    // Registration alone turns the empty answer into the numbered one, since nothing else is
    // recorded about this entity.
    s.bosses.insert(40321);
    EXPECT_EQ(fallback_boss_name(*store, npcs, 40321), "Boss #40321");
}

struct RosterFixture {
    std::unique_ptr<DpsCalculator> calc =
        new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
    NameTable names{{10, "Aerin"}, {11, "Bryn"}, {12, "Cael"}};

    // The encounter start, map and visit equal those of the entry, and the mode is boss mode
    // chosen automatically. A difference in one of them empties the roster.
    RosterFixture() {
        calc->override_mode = 0;
        calc->chosen_mode = 1;
        calc->encounter_start = 5000;
        calc->last_map_id = 7;
        calc->last_map_entered = 1000;
        BossNameTableEntry entry;
        entry.target_id = 500;
        entry.encounter_start = 5000;
        entry.map_id = 7;
        entry.map_entered = 1000;
        entry.actors = {{10, "Aerin", "ALPHA"}, {11, "Bryn", std::nullopt}, {12, "Old Name", std::nullopt},
                        {13, "Dara", std::nullopt}};
        calc->boss_name_tables[500] = entry;
    }
};

TEST(BossNames, RosterMembersWhileTheEncounterGoesOn) {
    RosterFixture f;
    // 12 is left out because its current name is Cael and not the remembered Old Name, 13 because
    // it has no current name. 10 stays although the store holds no server tag yet to compare with
    // the remembered one.
    EXPECT_EQ(boss_roster_members(*f.calc, 500, f.names), (store::HashSet<EntityId>{10, 11}));

    // A server tag that differs from the remembered one excludes the actor.
    f.calc->store->data.server_tags[10] = "BETA";
    EXPECT_EQ(boss_roster_members(*f.calc, 500, f.names), (store::HashSet<EntityId>{11}));
    f.calc->store->data.server_tags[10] = "ALPHA";
    EXPECT_EQ(boss_roster_members(*f.calc, 500, f.names), (store::HashSet<EntityId>{10, 11}));
}

TEST(BossNames, RosterGates) {
    struct Case {
        const char* what;
        void (*change)(RosterFixture&);
    };
    const Case cases[] = {
        {"no entry", [](RosterFixture& f) { f.calc->boss_name_tables.clear(); }},
        {"user mode", [](RosterFixture& f) { f.calc->override_mode = 1; }},
        {"not boss mode", [](RosterFixture& f) { f.calc->chosen_mode = 5; }},
        {"stored target differs", [](RosterFixture& f) { f.calc->boss_name_tables[500].target_id = 501; }},
        {"new encounter", [](RosterFixture& f) { f.calc->encounter_start = 9000; }},
        {"encounter absent", [](RosterFixture& f) { f.calc->encounter_start.reset(); }},
        {"other map", [](RosterFixture& f) { f.calc->last_map_id = 8; }},
        {"other visit", [](RosterFixture& f) { f.calc->last_map_entered = 2000; }},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case keeps one broken gate from hiding the next.
        RosterFixture f;
        c.change(f);
        EXPECT_TRUE(boss_roster_members(*f.calc, 500, f.names).empty()) << c.what;
    }
}

}  // namespace
}  // namespace analysis
