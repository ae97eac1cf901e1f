/*
 * Checks the details view in stages: how damage on one target is credited to players, how one
 * actor is summed up over targets, how the whole context is built from the calculator, and what
 * JSON comes out. The fixture writes fights straight into the store, and the tests run one stage
 * on them. Crediting gives two results that belong together, the returned damage map and the actor
 * map passed in, so an actor that is merged or dropped has to be missing from both.
 */
#include "analysis/details_context.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/json.h"
#include "i18n/lookup.h"

namespace analysis {
namespace {

using store::EntityId;

// One skill row to record for an actor. Its damage of 100 is independent of the actor's total,
// which lets a test see whether a result was summed from skills or read from the actor's row.
struct DetailsSkill {
    uint32_t code;
    bool dot = false;
    uint32_t damage = 100;
    std::vector<int64_t> times = {};
};

// Owns a store, the name tables and a calculator over them. Members are initialized in the order
// they are declared, so calc and the reference s have to stay below the store, the names and the
// NPC table.
struct DetailsFixture {
    store::StoreHandle store = store::new_data_storage();
    std::shared_ptr<i18n::NameTables> names = std::make_shared<i18n::NameTables>();
    std::shared_ptr<store::NpcNameTable> npcs = std::make_shared<store::NpcNameTable>();
    std::unique_ptr<DpsCalculator> calc = new_dps_calculator(store, names, npcs, nullptr);
    store::DataStorage& s = store->data;

    // Boss mode set by hand lets a test build a context without an automatic step; tests of other
    // modes overwrite it.
    DetailsFixture() { calc->override_mode = static_cast<uint8_t>(TargetMode::BossTargets); }

    // Records one actor on a target and creates the fight if there is none. The row's damage is
    // assigned while the fight's total is added to, so a second call for the same pair would leave
    // the two apart.
    void actor(EntityId target, EntityId id, std::initializer_list<DetailsSkill> skills, int64_t damage,
               uint8_t cls = 9) {
        store::TargetFight& fight = s.target_fights[target];
        fight.target_id = target;
        store::ActorRow& row = fight.actors.edit()[id];
        row.actor_id = id;
        row.damage = damage;
        row.class_index = cls;
        for (const DetailsSkill& k : skills) {
            store::SkillStats& stats = row.skills[{k.code, k.dot}];
            stats.hits = 1;
            stats.damage = k.damage;
            for (int64_t t : k.times) stats.hit_samples.push_back({t, 0, false});
        }
        fight.damage += damage;
    }
    void window(EntityId target, int64_t first, int64_t last) {
        s.target_fights[target].first_hit_ms = first;
        s.target_fights[target].last_hit_ms = last;
    }
    void player(EntityId id, std::string name) { s.nicknames[id] = std::move(name); }

    // Runs the attribution for one target with freshly copied tables and no train set. The inputs
    // hold addresses of locals, so they must not outlive this call. The fight has to be recorded
    // already, as at() throws for an unknown target.
    ActorDamageMap credit(EntityId target, DetailsActorMap& actors, bool boss_code = false,
                          std::optional<store::HashSet<EntityId>> party = std::nullopt) {
        const DetailsTables tables = copy_details_tables(*store);
        const std::optional<store::HashSet<EntityId>> train;
        AttributionInputs in{store.get(), &s.target_fights.at(target), boss_code, &train, &party, &tables,
                             s.local_player_id};
        return credit_target_actors(in, actors);
    }
    const DetailsTargetRow* row(const DetailsContext& c, EntityId target) {
        for (const auto& r : c.targets) {
            if (r.target_id == target) return &r;
        }
        return nullptr;
    }
};

constexpr EntityId kT = 900;

TEST(DetailsAttribution, SummonsNamesAndPhantoms) {
    DetailsFixture f;
    f.player(10, "Aerin");
    f.player(11, "Aerin");  // a second id of the same player
    f.player(20, "Bryn");
    // Aerin gets 1000 from id 10, 10 from id 11 and 300 from the summon 500, together 1310. The
    // ids 10 and 11 share a name and end in one entry.
    f.actor(kT, 10, {{11020000}, {11030000}}, 1000, 0);
    f.actor(kT, 11, {{11020000}}, 10, 0);
    f.actor(kT, 500, {{11990000}}, 300);  // summon of 10
    f.s.summon_owner[500] = 10;
    f.actor(kT, 20, {{17020000}}, 200, 5);
    f.actor(kT, 600, {{17030000}}, 50, 5);          // unnamed Cleric: merged into Bryn
    f.actor(kT, 700, {{2000001}, {2000002}}, 70);   // NPC actor
    f.s.mob_codes[700] = 2100001;
    f.actor(kT, 800, {{12020000}}, 40);              // unnamed, classless, one skill
    f.actor(kT, 801, {{12020000}, {12030000}}, 45);  // two skills: stays
    f.actor(kT, 802, {{11020000, true}}, 45);         // unnamed, only DoT: removed
    DetailsActorMap actors;
    const ActorDamageMap damage = f.credit(kT, actors);
    // Both ids of "Aerin" are credited to the one the grouping picks.
    const EntityId aerin = damage.contains(10) ? 10 : 11;
    // Bryn's 250 is 200 plus the 50 of the unnamed 600. The damage of 700, 800 and 802 is credited
    // to nobody, so the map holds exactly these three entries.
    EXPECT_EQ(damage, (ActorDamageMap{{aerin, 1310}, {20, 250}, {801, 45}}));
    EXPECT_EQ(actors.at(aerin), (DetailsActorEntry{"Aerin", "검성"}));
    EXPECT_EQ(actors.at(801).nickname, "801");
    EXPECT_FALSE(actors.contains(600));
    EXPECT_FALSE(actors.contains(700));
    EXPECT_FALSE(actors.contains(800));
}

TEST(DetailsAttribution, SharedClassMergesOrDrops) {
    struct Case {
        const char* what;
        bool mob_code;
        bool player_skill_user;
        bool boss_code;
        std::optional<EntityId> into;
    };
    // 600 shares its class with two named players. In the first case its damage goes to 21, whose
    // 300 beats the 200 of 20, and 300 + 50 gives 350. Each other case sets one flag, and the
    // actor is dropped without a heir.
    const Case cases[] = {
        {"into the one with more damage", false, false, false, 21},
        {"mob code", true, false, false, std::nullopt},
        {"player-skill user", false, true, false, std::nullopt},
        {"boss-code target", false, false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DetailsFixture f;
        f.player(20, "Bryn");
        f.player(21, "Cora");
        f.actor(kT, 20, {{17020000}}, 200, 5);
        f.actor(kT, 21, {{17020000}}, 300, 5);
        f.actor(kT, 600, {{17030000}, {17040000}}, 50, 5);
        if (c.mob_code) f.s.mob_codes[600] = 1;
        if (c.player_skill_user) f.s.players.insert(600);
        DetailsActorMap actors;
        const ActorDamageMap damage = f.credit(kT, actors, c.boss_code);
        EXPECT_FALSE(damage.contains(600));
        EXPECT_FALSE(actors.contains(600));
        if (c.into) {
            EXPECT_EQ(damage.at(*c.into), 350);
        }
    }
}

TEST(DetailsAttribution, EvidenceAndPartyFilter) {
    DetailsFixture f;
    f.player(10, "Aerin");
    f.player(20, "Bryn");
    f.actor(kT, 10, {{11020000, true}}, 100);  // local player, DoT only: kept
    f.actor(kT, 20, {{12020000, true}}, 100);  // named, DoT only: removed
    f.actor(kT, 30, {{12020000}, {12030000}}, 100);
    f.s.local_player_id = 10;
    DetailsActorMap actors;
    EXPECT_EQ(f.credit(kT, actors), (ActorDamageMap{{10, 100}, {30, 100}}));

    // An existing but empty party set empties a non-boss-code row.
    DetailsActorMap again;
    EXPECT_TRUE(f.credit(kT, again, false, store::HashSet<EntityId>{}).empty());
    DetailsActorMap party;
    EXPECT_EQ(f.credit(kT, party, false, store::HashSet<EntityId>{30}), (ActorDamageMap{{30, 100}}));
    DetailsActorMap boss;
    // A boss-code target ignores the party set, so both actors stay.
    EXPECT_EQ(f.credit(kT, boss, true, store::HashSet<EntityId>{}).size(), 2u);

    // Damage of 2^31 and more is carried whole.
    DetailsFixture big;
    big.player(10, "Aerin");
    big.actor(kT, 10, {{11020000}}, int64_t{3} << 31);
    DetailsActorMap a;
    EXPECT_EQ(big.credit(kT, a).at(10), int64_t{3} << 31);
}

TEST(DetailsSummary, JobRulesRoundingAndSums) {
    // Halves round away from zero in both directions, a value that is no number gives 0, and one
    // out of range is clamped to the ends of int64.
    EXPECT_EQ(round_credit(2.5), 3);
    EXPECT_EQ(round_credit(-2.5), -3);
    EXPECT_EQ(round_credit(std::nan("")), 0);
    EXPECT_EQ(round_credit(1e30), INT64_MAX);
    EXPECT_EQ(round_credit(-1e30), INT64_MIN);

    struct Case {
        const char* what;
        std::string entry_job;
        std::string nickname;
        std::vector<uint32_t> skills;
        std::optional<uint8_t> entity_class;
        std::string job;
        int32_t job_id;
    };
    // The entry's own text comes first for the job name, then the roster, then the skills, and the
    // entity class last. A class index gives the id after adding 11: roster index 0 is 11, entity
    // class 4 is 15. Text that is no known class stays as the name, and only the id is looked up,
    // where the entity class beats the skills.
    const Case cases[] = {
        {"shared codes only", "", "x", {17400050, 11340000}, std::nullopt, "", 0},
        {"smallest class code wins", "", "x", {14010000, 12020000}, std::nullopt, "수호성", 12},
        {"elementalist family", "", "x", {16250000}, std::nullopt, "정령성", 16},
        {"not a class family", "", "x", {16500000}, std::nullopt, "", 0},
        {"entry name beats the roster", "궁성", "Rostered", {}, std::nullopt, "궁성", 14},
        {"roster class", "", "Rostered", {14010000}, std::nullopt, "검성", 11},
        {"odd text keeps, entity class id", "Wizard", "x", {14010000}, 4, "Wizard", 15},
        {"odd text keeps, skill class id", "Wizard", "x", {14010000}, std::nullopt, "Wizard", 14},
        {"entity class last for the name", "", "x", {}, 7, "호법성", 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DetailsFixture f;
        // The first code goes to one target and a different one to the next, so skills have to be
        // gathered over all targets. A case without skills records no fight, and front() is not
        // reached.
        for (uint32_t code : c.skills) f.actor(c.skills.front() == code ? kT : kT + 1, 10, {{code}}, 1);
        const store::HashMap<std::string, store::ClassIndex> roster{{"Rostered", 0}};
        store::HashMap<EntityId, store::ClassIndex> classes;
        if (c.entity_class) classes[10] = *c.entity_class;
        const store::HashMap<std::string, int32_t> levels{{"x", 45}};
        const ScopeTable scope(f.s.target_fights.begin(), f.s.target_fights.end());
        const SummaryInputs in{f.store.get(), &scope, &roster, &classes, &levels, nullptr};
        const auto summary = summarize_details_actor(10, {c.nickname, c.entry_job}, in);
        EXPECT_EQ(summary.job, c.job);
        EXPECT_EQ(summary.job_id, c.job_id);
        EXPECT_EQ(summary.rdps_added, 0);
    }

    // Sums over targets saturate; the credit comes from the last view.
    DetailsFixture f;
    f.actor(kT, 10, {{11020000}}, 1);
    f.actor(kT + 1, 10, {{11020000}}, 1);
    // In 32 bits UINT32_MAX + 5 would wrap to 4; the sum must stop at INT32_MAX instead.
    f.s.target_fights[kT].actors.edit()[10].hits_received = UINT32_MAX;
    f.s.target_fights[kT + 1].actors.edit()[10].hits_received = 5;
    f.s.target_fights[kT].actors.edit()[10].damage_received = 7;
    f.s.target_fights[kT + 1].actors.edit()[10].damage_received = 8;
    DpsSnapshot view;
    // The view's row has id 99 and the actor asked for has 10, so the credit can only be found
    // through the name.
    view.map[99] = new_dps_row(99, "Aerin", "");
    view.map[99].rdps_added = 2.5;
    view.map[99].rdps_reduced = -2.5;
    const ScopeTable scope(f.s.target_fights.begin(), f.s.target_fights.end());
    const store::HashMap<std::string, store::ClassIndex> roster;
    const store::HashMap<EntityId, store::ClassIndex> classes;
    const store::HashMap<std::string, int32_t> levels{{"Aerin", 45}};
    const auto summary = summarize_details_actor(10, {"Aerin", ""}, {f.store.get(), &scope, &roster, &classes, &levels, &view});
    EXPECT_EQ(summary.hits_received, INT32_MAX);
    EXPECT_EQ(summary.damage_received, 15);
    EXPECT_EQ(summary.rdps_added, 3);
    EXPECT_EQ(summary.rdps_reduced, -3);
    EXPECT_EQ(summary.level, 45u);
}

TEST(DetailsContextBuild, AllTargetsNeedsLocalDamage) {
    DetailsFixture f;
    f.calc->override_mode = 0;
    f.calc->chosen_mode = static_cast<uint32_t>(TargetMode::AllTargets);
    f.calc->encounter_start = 0;
    f.player(10, "Aerin");
    f.actor(kT, 10, {{11020000}}, 100);
    // No local player: the automatic allTargets view answers the empty form.
    EXPECT_EQ(serialize_details_context(build_details_context(*f.calc)),
              R"({"currentTargetId":0,"targets":[],"actors":[]})");
}

TEST(DetailsContextBuild, RowsBossCodeRowsAndAdds) {
    DetailsFixture f;  // manual bossTargets: every recorded target
    f.player(10, "Aerin");
    f.player(11, "Bryn");
    f.s.local_player_id = 10;
    f.actor(kT, 10, {{11020000}, {11030000}}, 1000);
    f.actor(kT, 11, {{14020000}, {14030000}}, 500);
    f.window(kT, 1000, 5000);
    f.s.bosses.insert(kT);
    f.s.max_hp[kT] = 99999;
    f.actor(kT + 1, 10, {{11020000}}, 30);  // an add in the window, same attacker
    f.window(kT + 1, 2000, 3000);
    // 11 attacks the boss too, so only the time keeps this target from counting as an add: 6000
    // lies past the boss's last hit at 5000.
    f.actor(kT + 2, 11, {{14020000}}, 40);  // outside the window
    f.window(kT + 2, 6000, 7000);
    f.actor(kT + 3, 10, {{11020000}}, 50);  // a known player as target: not listed
    f.player(kT + 3, "Someone");
    f.s.mob_codes[kT + 1] = 2100005;
    f.npcs->npcs[2100005] = {"Add", false};
    f.s.entity_names[kT] = "Spawned Boss";  // no code in the name table: the spawn's name
    f.calc->current_target_id = kT;

    DetailsContext c = build_details_context(*f.calc);
    ASSERT_EQ(c.targets.size(), 3u);
    EXPECT_EQ(f.row(c, kT + 3), nullptr);
    const DetailsTargetRow* boss = f.row(c, kT);
    ASSERT_NE(boss, nullptr);
    // 1000 on the boss and 30 on the add make 1030 for actor 10, and with 500 from 11 the total is
    // 1530. The add keeps a row of its own, so its 30 appears in both rows.
    EXPECT_EQ(boss->actor_damage, (ActorDamageMap{{10, 1030}, {11, 500}}));
    EXPECT_EQ(boss->total_damage, 1530);
    EXPECT_EQ(boss->battle_time, 4000);
    EXPECT_EQ(boss->max_hp, 99999);
    EXPECT_EQ(boss->target_name, "Spawned Boss");
    EXPECT_EQ(f.row(c, kT + 1)->target_name, "Add");
    EXPECT_EQ(f.row(c, kT + 1)->actor_damage, (ActorDamageMap{{10, 30}}));
    EXPECT_EQ(boss->add_ids, (std::vector<EntityId>{kT + 1}));  // folded in, and named as such
    EXPECT_TRUE(f.row(c, kT + 1)->add_ids.empty());
    EXPECT_EQ(c.current_target_id, kT);
    EXPECT_EQ(c.actors.size(), 2u);

    // Boss adds off: the boss row keeps its own damage.
    f.calc->boss_adds_enabled = 0;
    c = build_details_context(*f.calc);
    EXPECT_EQ(f.row(c, kT)->total_damage, 1500);

    // A boss-code row equals the sum of its details rows.
    f.s.mob_codes[kT] = 2400032;
    f.npcs->field_boss_codes.insert(2400032);
    c = build_details_context(*f.calc);
    TargetDetailsResponse details;
    build_target_details(details, *f.calc, kT, std::nullopt, std::nullopt);
    ActorDamageMap from_rows;
    for (const auto& skill : details.skills) from_rows[static_cast<EntityId>(skill.actor_id)] += skill.dmg;
    EXPECT_EQ(f.row(c, kT)->actor_damage, from_rows);
    EXPECT_EQ(f.row(c, kT)->total_damage, 400);  // four skill rows of 100

    // Without a current target: the boss hit last.
    f.calc->current_target_id = 0;
    EXPECT_EQ(build_details_context(*f.calc).current_target_id, kT);
}

// The same fights answer the same text however many tables were made before
// them: the seeded tables' order (which moves with every seed drawn) decides
// neither the targets' order, the actors', the damage members' nor which of
// two bosses hit last at the same instant is the current target.
TEST(DetailsContextBuild, AnswerDoesNotFollowTableSeeds) {
    std::set<std::string> answers;
    for (uint64_t skipped : {0, 1, 2, 3, 5, 8, 13, 21}) {
        SCOPED_TRACE(fmt::format("{} seeds skipped", skipped));
        // Has to come before the fixture, whose tables draw their seeds as they are made.
        store::skip_hash_seeds(skipped);
        DetailsFixture f;
        for (EntityId p = 10; p < 16; ++p) f.player(p, fmt::format("P{}", p));
        for (EntityId t = kT; t < kT + 6; ++t) {
            for (EntityId p = 10; p < 16; ++p) f.actor(t, p, {{11020000 + static_cast<uint32_t>(p)}}, 10 * p + t);
            f.window(t, 1000, t < kT + 2 ? 5000 : 4000);  // two bosses hit last at one instant
        }
        f.s.bosses.insert(kT);
        f.s.bosses.insert(kT + 1);
        const DetailsContext c = build_details_context(*f.calc);
        ASSERT_EQ(c.targets.size(), 6u);
        ASSERT_EQ(c.actors.size(), 6u);
        EXPECT_TRUE(std::is_sorted(c.targets.begin(), c.targets.end(),
                                   [](const auto& a, const auto& b) { return a.target_id < b.target_id; }));
        EXPECT_TRUE(std::is_sorted(c.actors.begin(), c.actors.end(),
                                   [](const auto& a, const auto& b) { return a.actor_id < b.actor_id; }));
        // The calculator has no current target set, so the choice falls to the two bosses, which
        // both end at 5000.
        EXPECT_EQ(c.current_target_id, kT + 1) << "a tie goes to the higher id";
        answers.insert(serialize_details_context(c));
    }
    // Equal texts fall together in the set, so a single element means that all the runs agreed.
    EXPECT_EQ(answers.size(), 1u);
}

TEST(DetailsContextBuild, TrainTargetsWithoutLocalPlayer) {
    DetailsFixture f;
    f.calc->override_mode = static_cast<uint8_t>(TargetMode::TrainTargets);
    f.player(10, "Aerin");
    // The row has 100 damage and hits 8000 ms apart, so the empty values below are not due to a
    // lack of recorded combat.
    f.actor(kT, 10, {{11020000, false, 100, {1000, 9000}}}, 100);
    f.s.mob_codes[kT] = 2090773;
    f.actor(kT + 1, 10, {{11020000}}, 100);  // not a train code
    const DetailsContext c = build_details_context(*f.calc);
    ASSERT_EQ(c.targets.size(), 1u);
    EXPECT_TRUE(c.targets[0].actor_damage.empty());
    EXPECT_EQ(c.targets[0].total_damage, 0);
    EXPECT_EQ(c.targets[0].battle_time, 0);
}

TEST(DetailsContextBuild, JsonForm) {
    DetailsContext c;
    // Ids leave as signed 32-bit numbers: 3000000000 - 4294967296 is -1294967296. The same goes
    // for the keys of actorDamage and the add ids, while the damage of 5000000000 stays whole.
    c.current_target_id = 3000000000u;
    DetailsTargetRow row;
    row.target_id = 3000000000u;
    row.target_name = "Boss \"A\"";
    row.actor_damage = {{3000000001u, 5'000'000'000}};
    row.max_hp = 10;
    row.battle_time = 20;
    row.last_damage_time = 30;
    row.total_damage = 40;
    row.add_ids = {5, 3000000002u};
    // The default row shows that empty members are written as {} and [] and not left out.
    c.targets = {row, DetailsTargetRow{}};
    c.actors = {DetailsActorSummary{.actor_id = 7, .nickname = "Aerin"}};
    const std::string text = serialize_details_context(c);
    EXPECT_EQ(text,
              R"({"currentTargetId":-1294967296,"targets":[{"targetId":-1294967296,"targetName":"Boss \"A\"",)"
              R"("maxHp":10,"battleTime":20,"lastDamageTime":30,"totalDamage":40,"actorDamage":{"-1294967295":5000000000},)"
              R"("addTargetIds":[5,-1294967294]},)"
              R"({"targetId":0,"targetName":"","maxHp":0,"battleTime":0,"lastDamageTime":0,"totalDamage":0,"actorDamage":{},)"
              R"("addTargetIds":[]}],)"
              R"("actors":[{"actorId":7,"nickname":"Aerin","job":"","jobId":0,"partyHeal":0,"regen":0,"otherHealEff":0,)"
              R"("selfHealEff":0,"damageReceived":0,"hitsReceived":0,"rdpsAdded":0,"rdpsReduced":0,"deaths":0,"gs":0,)"
              R"("cp":0,"level":0,"serverTag":""}]})");
    // A strict parse confirms that the expected text is itself valid JSON, which the comparison
    // alone does not tell.
    EXPECT_TRUE(common::json::parse_strict(text));
}

}  // namespace
}  // namespace analysis
