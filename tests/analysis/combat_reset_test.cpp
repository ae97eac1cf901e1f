/*
 * Checks what a clearing reset and a soft restart each leave behind in the calculator and in its
 * store. Both begin from the same prepared fight, with one boss in combat, one that has left it
 * and one ordinary mob. reset_combat empties the per-fight tables and keeps the names and codes of
 * live bosses, while restart_target_only drops the current target and the snapshot and leaves the
 * store's tables alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/dps_calculator.h"
#include "logging/logger.h"

namespace analysis {
namespace {

using store::EntityId;

std::unique_ptr<DpsCalculator> fighting_calculator() {
    auto calc = new_dps_calculator(store::new_data_storage(), nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
    auto& s = calc->store->data;
    s.bosses = {100, 200};
    s.mob_codes = {{100, 2000100}, {200, 2000200}, {300, 2000300}};
    s.boss_mob_codes = {{100, 2000100}, {200, 2000200}};
    s.entity_names = {{100, "Live Boss"}, {200, "Gone Boss"}, {300, "Mob"}};
    // The first number tells the two bosses apart: 1 for one in combat, 0 for one out of it.
    s.battle_state[100] = {1, 10};
    s.battle_state[200] = {0, 10};  // left combat
    s.target_fights[100].target_id = 100;
    s.target_fights[300].target_id = 300;
    s.current_hp[100] = 5;
    s.max_hp[100] = 10;
    s.dead.insert(300);
    s.summon_owner[7] = 8;
    // The current target is held both in the store and in the calculator, and each kind of reset
    // has to clear the two copies.
    s.current_target_id = 100;
    calc->current_target_id = 100;
    calc->last_boss_id = 100;
    calc->boss_name_tables[100] = BossNameTableEntry{};
    calc->engagement_starts[100] = 1;
    calc->last_snapshot = DpsSnapshot{};
    return calc;
}

TEST(CombatReset, ClearResetKeepsLiveBossesOnly) {
    auto calc = fighting_calculator();
    logging::LogCapture log;
    reset_combat(*calc);
    const auto& s = calc->store->data;
    // 200 has left combat and 300 is no boss, so their codes and names go too.
    EXPECT_EQ(s.bosses, (store::HashSet<EntityId>{100}));
    EXPECT_EQ(s.mob_codes, (store::HashMap<EntityId, store::MobCode>{{100, 2000100}}));
    EXPECT_EQ(s.boss_mob_codes.size(), 1u);
    EXPECT_EQ(s.entity_names, (store::HashMap<EntityId, std::string>{{100, "Live Boss"}}));
    // The prepared fight sets no registration time, so the one found here was written by the
    // reset.
    EXPECT_TRUE(s.boss_registered_ms.contains(100));
    EXPECT_TRUE(s.target_fights.empty());
    EXPECT_TRUE(s.current_hp.empty());
    EXPECT_TRUE(s.dead.empty());
    EXPECT_TRUE(s.summon_owner.empty());
    EXPECT_EQ(s.current_target_id, 0u);
    EXPECT_EQ(calc->current_target_id, 0u);
    EXPECT_EQ(calc->last_boss_id, 0);
    EXPECT_FALSE(calc->last_snapshot);
    EXPECT_EQ(calc->seen_damage_gen, -1);
    EXPECT_TRUE(calc->boss_name_tables.empty());
    EXPECT_TRUE(calc->engagement_starts.empty());

    EXPECT_EQ(log.matching("[COMBAT_RESET_SOURCE] source=reset_combat_command").size(), 1u);
    EXPECT_EQ(log.matching("[FLUSH] resetting DPS for 1 live boss(es): [100]").size(), 1u);
    EXPECT_EQ(log.matching("[FLUSH] retaining 1 live boss mob_code(s): [(100, 2000100)]").size(), 1u);
}

TEST(CombatReset, WithEveryBossOutOfCombatAllStay) {
    auto calc = fighting_calculator();
    // With 100 out of combat too, there is no live boss to tell from the rest, and the reset keeps
    // them all instead of emptying the set.
    calc->store->data.battle_state[100] = {0, 10};
    reset_combat(*calc);
    EXPECT_EQ(calc->store->data.bosses, (store::HashSet<EntityId>{100, 200}));
}

TEST(CombatReset, SoftRestartKeepsTheStoreData) {
    auto calc = fighting_calculator();
    logging::LogCapture log;
    // Quotes and a line break in the reason must come out escaped, which keeps the log entry on
    // one line.
    restart_target_only(*calc, std::string("page \"reload\"\n"));
    const auto& s = calc->store->data;
    EXPECT_EQ(s.target_fights.size(), 2u);
    EXPECT_EQ(s.bosses.size(), 2u);
    EXPECT_EQ(s.current_target_id, 0u);
    EXPECT_EQ(calc->current_target_id, 0u);
    EXPECT_FALSE(calc->last_snapshot);
    // Unlike after the clearing reset, the remembered boss names stay.
    EXPECT_EQ(calc->boss_name_tables.size(), 1u);
    const auto lines = log.matching("source=frontend_soft_restart");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"(reason=Some("page \"reload\"\n"))"), std::string::npos) << lines[0];
}

// Every per-fight table a clearing reset must empty, filled and checked one
// by one; a soft restart leaves them all.
TEST(CombatReset, ClearResetEmptiesThePerFightTablesASoftRestartKeeps) {
    struct Table {
        const char* name;
        std::function<void(store::DataStorage&)> fill;
        std::function<bool(const store::DataStorage&)> empty;
    };
    // Each table has its own fill and its own test of emptiness, so a failure names the table. A
    // new per-fight table that the reset must clear needs a row here, or this test would not
    // notice it.
    const std::vector<Table> tables = {
        {"effects_by_entity", [](auto& s) { s.effects_by_entity[100][1] = store::ActiveEffect{}; },
         [](const auto& s) { return s.effects_by_entity.empty(); }},
        {"effect_casters_by_target", [](auto& s) { s.effect_casters_by_target[100] = {1001}; },
         [](const auto& s) { return s.effect_casters_by_target.empty(); }},
        {"combat_power_since_reset", [](auto& s) { s.combat_power_since_reset["Held"] = 50'000; },
         [](const auto& s) { return s.combat_power_since_reset.empty(); }},
        {"gear_score_since_reset", [](auto& s) { s.gear_score_since_reset["Held"] = 3'000; },
         [](const auto& s) { return s.gear_score_since_reset.empty(); }},
        {"combat_power_by_entity", [](auto& s) { s.combat_power_by_entity[1001] = 50'000; },
         [](const auto& s) { return s.combat_power_by_entity.empty(); }},
        {"gear_score_by_entity", [](auto& s) { s.gear_score_by_entity[1001] = 3'000; },
         [](const auto& s) { return s.gear_score_by_entity.empty(); }},
        {"replay_ghosts", [](auto& s) { s.replay_ghosts[400] = 10; },
         [](const auto& s) { return s.replay_ghosts.empty(); }},
        {"spawn_times", [](auto& s) { s.spawn_times[300] = 10; },
         [](const auto& s) { return s.spawn_times.empty(); }},
        {"redirected_hits", [](auto& s) { s.redirected_hits[{7, 8}] = 1; },
         [](const auto& s) { return s.redirected_hits.empty(); }},
        {"pvp_activity_ms", [](auto& s) { s.pvp_activity_ms[1001] = 10; },
         [](const auto& s) { return s.pvp_activity_ms.empty(); }},
    };
    for (const bool clear : {true, false}) {
        auto calc = fighting_calculator();
        auto& s = calc->store->data;
        for (const auto& table : tables) table.fill(s);
        // Read after the tables are filled, so that a change can only come from the reset below.
        const uint64_t effects_before = s.effect_sequence.load();
        if (clear) {
            reset_combat(*calc);
        } else {
            restart_target_only(*calc, std::nullopt);
        }
        // One check serves both ways: a table must be empty exactly when the reset clears, so a
        // soft restart that emptied one would fail here as well.
        for (const auto& table : tables) EXPECT_EQ(table.empty(s), clear) << table.name << " clear=" << clear;
        EXPECT_EQ(s.effect_sequence.load() != effects_before, clear);
    }
}

}  // namespace
}  // namespace analysis
