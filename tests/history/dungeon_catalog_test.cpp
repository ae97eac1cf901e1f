/*
 * Checks the built-in dungeon and boss catalogue, the parser that reads such a catalogue from
 * JSON, and the rule that settles an actor's job. The first two tests read the shared catalogue,
 * first by its fields and then through the lookup functions. The parser gets a small text of its
 * own, so malformed entries can be tried apart from that data. The job rule runs as a table of job
 * text and nickname against one small roster.
 */
#include "history/dungeon_catalog.h"

#include <map>

#include <gtest/gtest.h>

namespace history {
namespace {

TEST(DungeonCatalog, EmbeddedCountsAndPhases) {
    const DungeonCatalog& catalog = dungeon_catalog();
    EXPECT_EQ(catalog.dungeons.size(), 19u);
    ASSERT_EQ(catalog.bosses.size(), 344u);
    std::map<std::string, size_t> difficulties;
    size_t finals = 0;
    for (const auto& [code, boss] : catalog.bosses) {
        ++difficulties[boss.difficulty];
        if (boss.final_boss) ++finals;
        EXPECT_TRUE(catalog.dungeons.contains(boss.dungeon)) << code;
        // In these three groups the codes ending in 2 to 4 count as the one ending in 1: integer
        // division drops the last digit, so 2300173 / 10 * 10 + 1 gives 2300171.
        const bool later_phase = (code >= 2300172 && code <= 2300174) || (code >= 2310172 && code <= 2310174) ||
                                 (code >= 2320172 && code <= 2320174);
        EXPECT_EQ(boss.counted_code, later_phase ? code / 10 * 10 + 1 : code) << code;
    }
    EXPECT_EQ(finals, 35u);
    EXPECT_EQ(difficulties, (std::map<std::string, size_t>{{"Advanced", 35}, {"Easy", 42}, {"Normal", 100},
                                                            {"ordeal", 143}, {"stage1", 6}, {"stage2", 6},
                                                            {"stage3", 6}, {"stage4", 6}}));
    EXPECT_EQ(catalog.bosses.begin()->first, 2300000);
    EXPECT_EQ(catalog.bosses.rbegin()->first, 2357709);
    EXPECT_EQ(catalog.bosses.at(2300173).stage, 3);
    EXPECT_EQ(catalog.bosses.at(2330171).stage, 1);
    // The stage is not simply the last digit: this code ends in 4 and has stage 0.
    EXPECT_EQ(catalog.bosses.at(2300104).stage, 0);
    EXPECT_EQ(catalog.dungeons.at("DeadDramataNest").english_name, "Dying Dramata's Nest");
}

TEST(DungeonCatalog, Lookups) {
    EXPECT_EQ(dungeon_of_boss(2300171), "KraoCave");
    EXPECT_EQ(dungeon_of_boss(2329517), "DeadDramataNest");
    EXPECT_EQ(dungeon_of_boss(2301097), "MusphelHolyGrail");
    EXPECT_EQ(dungeon_of_boss(2300229), std::nullopt) << "a training dummy";
    EXPECT_EQ(dungeon_of_boss(-2300171), std::nullopt);
    EXPECT_TRUE(dungeon_has_map("KraoCave", 600002));
    EXPECT_FALSE(dungeon_has_map("KraoCave", 600011));
    EXPECT_TRUE(dungeon_has_map("DeusCenter", 610052));
    for (const char* mapless : {"Fire_Temple_Arena", "SunkenTemple", "MirrorHeart"}) {
        // Finding the boss proves that the dungeon is known, so the refusals below come from its
        // lack of maps.
        EXPECT_TRUE(dungeon_of_boss(mapless[0] == 'F' ? 2300582 : mapless[0] == 'S' ? 2300000 : 2300259) ==
                    std::optional<std::string>(mapless));
        for (int64_t map : {0, 600001, 600002, 620011}) EXPECT_FALSE(dungeon_has_map(mapless, map)) << mapless;
    }
    EXPECT_FALSE(dungeon_has_map("Nowhere", 600002));
}

TEST(DungeonCatalog, OddShapesCountAsAbsent) {
    // Bad entries are dropped singly: dungeon B is no object, key x no number, 11 no array, and 12
    // has no dungeon name. Boss -13 stays although its dungeon was dropped.
    const auto parsed = parse_dungeon_catalog(
        R"({"dungeons":{"A":{"names":{"en":"Aa"},"mapIds":[1,-2,"3",4]},"B":5},)"
        R"("bosses":{"10":["A","Easy",10,true,0],"x":["A"],"11":"A","12":[5],"-13":["B","Normal",-13,false,0]}})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->dungeons.at("A").map_ids, (std::vector<int64_t>{1, 4}));
    EXPECT_FALSE(parsed->dungeons.contains("B"));
    EXPECT_EQ(parsed->bosses.size(), 2u);
    EXPECT_TRUE(parsed->bosses.at(10).final_boss);
    EXPECT_EQ(parsed->bosses.at(-13).dungeon, "B");
    EXPECT_FALSE(parse_dungeon_catalog("[1]"));
}

TEST(ClassJob, SavedActorRule) {
    const store::HashMap<std::string, store::ClassIndex> roster = {{"Mage", 4}, {"Other", 0}};
    struct Case {
        const char* job;
        const char* nickname;
        std::string out_job;
        int32_t job_id;
    };
    // "Unknown" with Mage keeps its text but takes id 15 from roster class 4, while an empty job
    // takes both text and id from there.
    const Case cases[] = {
        {"Unknown", "Mage", "Unknown", 15},
        {"마도성", "Other", "마도성", 15},
        {"", "Stranger", "", 0},
        {"", "Mage", "마도성", 15},
        {"궁성", "", "궁성", 14},
        {"살성", "", "살성", 13},
        {"Unknown", "Stranger", "Unknown", 0},
    };
    for (const Case& c : cases) {
        const auto [job, id] = class_job(c.job, c.nickname, roster);
        EXPECT_EQ(job, c.out_job) << c.job << "/" << c.nickname;
        EXPECT_EQ(id, c.job_id) << c.job << "/" << c.nickname;
    }
}

}  // namespace
}  // namespace history
