/*
 * Checks how a list of PvP hits and a death log turn into a summary of damage dealt and taken,
 * kills, deaths and rates, and how that summary is written as JSON. Most tests start from
 * base_view, add events and deaths, call build_pvp_summary and compare fields; the first also runs
 * the result through serialize_pvp_summary. One test hands a lone hit to apply_hit_to_stats, and
 * the last fills a real data store and goes through pvp_snapshot_tick. A summary is a snapshot, so
 * tests that change their input build it again before checking.
 */
#include "analysis/pvp_summary.h"

#include <gtest/gtest.h>

#include "actor_ids_support.h"
#include "analysis/skill_codes.h"
#include "i18n/lookup.h"
#include "store/pvp.h"

namespace analysis {
namespace {

constexpr uint32_t kFoe = 2000;

// The opposite side goes in other for both directions: dealt true is a hit by the local player on
// other, false is a hit by other on the local player.
store::PvpEvent pvp_hit(int64_t at, uint32_t other, bool dealt, uint32_t skill = 11010000, uint32_t amount = 100) {
    store::PvpEvent e;
    e.ts_ms = at;
    e.other = other;
    e.skill = skill;
    e.amount = amount;
    e.dealt = dealt ? 1 : 0;
    return e;
}

// The local flag is not worked out from the entity, so a test for the player's own death must pass
// both kPvpLocal and true.
store::DeathLogEntry death(int64_t at, uint32_t entity, bool local = false) {
    return store::DeathLogEntry{at, entity, local};
}

store::PvpInputs base_view() {
    store::PvpInputs view;
    view.local_player_id = kPvpLocal;
    view.local_name = "Me";
    view.nicknames[kFoe] = "Foe";
    return view;
}

// The pairs have const keys because that is the element type of a map, which lets the list be
// assigned to names as it is. Callers keep the returned pointer in a variable, since
// build_pvp_summary gets only a raw pointer to the table.
std::unique_ptr<i18n::SkillNameTable> names_of(std::initializer_list<std::pair<const int32_t, std::string>> entries) {
    auto table = std::make_unique<i18n::SkillNameTable>();
    table->names = entries;
    return table;
}

std::string text_of(const PvpSummary& summary) {
    std::string out;
    serialize_pvp_summary(summary, out);
    return out;
}

TEST(PvpSummary, FixtureWithAKillIsWrittenByteExact) {
    auto view = base_view();
    store::PvpEvent first = pvp_hit(1'000, kFoe, true, 11010000, 1'000);
    // The extra hits' damage is part of the amount, so the base hit is 1,000 - 300 = 700. That is
    // the expected minDmg and maxDmg, while dmg stays 1,000.
    first.multi_hits = 2;
    first.multi_damage = 300;
    // Sets the eleven lowest bits, one for each of the eleven counters from crit to double in the
    // expected row.
    first.flags = 0x7FF;
    store::PvpEvent dot = pvp_hit(1'400, kFoe, true, 11010000, 50);
    // Same code as the first hit, yet it must get a row of its own: rows are split by code and by
    // isDot.
    dot.dot = 1;
    store::PvpEvent taken = pvp_hit(26'400, kFoe, false, 12020000, 500);
    taken.flags = 1;
    view.pvp_events = {first, dot, taken};
    // The foe dies exactly 15,000 ms after the first hit and 14,600 ms after the dot. Both hits
    // qualify, but one death gives one kill. The second entry counts under deaths.
    view.deaths = {death(16'000, kFoe), death(27'000, kPvpLocal, true)};
    const auto names = names_of({{11010000, "Slash"}, {12020000, "Guard \"G\""}});
    PvpTeamSnapshot teams;
    teams.now_ms = 30'000;
    teams.local_id = kPvpLocal;
    const PvpSummary summary = build_pvp_summary(view, teams, names.get());

    const std::string gladiator(class_job_name(0));
    const std::string templar(class_job_name(1));  // the foe's own skill 12,020,000
    // The opponent's skill list and the overall dealt list are the same text here, because there
    // is a single opponent. The 1,000 damage row comes before the 50 damage row.
    const std::string dealt_opponent_skills =
        R"([{"code":11010000,"name":"Slash","job":")" + gladiator + R"(","isDot":false,"hits":1,"dmg":1000,"minDmg":700,"maxDmg":700,)"
        R"("crit":1,"back":1,"front":1,"block":1,"parry":1,"perfect":1,"defPerfect":1,"smite":1,"endure":1,)"
        R"("regen":1,"double":1,"multiHitHits":2,"multiHitDamage":300},)"
        R"({"code":11010000,"name":"Slash","job":")" + gladiator + R"(","isDot":true,"hits":1,"dmg":50,"minDmg":50,"maxDmg":50,)"
        R"("crit":0,"back":0,"front":0,"block":0,"parry":0,"perfect":0,"defPerfect":0,"smite":0,"endure":0,)"
        R"("regen":0,"double":0,"multiHitHits":0,"multiHitDamage":0}])";
    const std::string taken_skills =
        R"([{"code":12020000,"name":"Guard \"G\"","job":")" + templar +
        R"(","isDot":false,"hits":1,"dmg":500,"minDmg":500,"maxDmg":500,)"
        R"("crit":1,"back":0,"front":0,"block":0,"parry":0,"perfect":0,"defPerfect":0,"smite":0,"endure":0,)"
        R"("regen":0,"double":0,"multiHitHits":0,"multiHitDamage":0}])";
    // Active time is 400 ms between the first two events plus the 25,000 ms gap counted as 10,000,
    // so 10,400. Both directions share it: 1050 / 10.4 gives 100.96 and 500 / 10.4 gives 48.08.
    // The comparison covers key order and number format too, so a change to either must be made
    // here as well.
    const std::string expected =
        R"({"localId":1000,"localName":"Me","generation":3,"firstMs":1000,"lastMs":26400,"activeMs":10400,)"
        R"("kills":1,"deaths":1,)"
        R"("dealt":{"total":1050,"hits":2,"crit":1,"perSecond":100.96153846153845,"opponents":[)"
        R"({"id":2000,"name":"Foe","job":")" + templar +
        R"(","total":1050,"gs":null,"cp":null,"hits":2,"crit":1,"firstMs":1000,"lastMs":1400,"dead":false,"kills":1,"skills":)" +
        dealt_opponent_skills + R"(}],"skills":)" + dealt_opponent_skills + "}," +
        R"("taken":{"total":500,"hits":1,"crit":1,"perSecond":48.07692307692307,"opponents":[)"
        R"({"id":2000,"name":"Foe","job":")" + templar +
        R"(","total":500,"gs":null,"cp":null,"hits":1,"crit":1,"firstMs":26400,"lastMs":26400,"dead":false,"kills":0,"skills":)" +
        taken_skills + R"(}],"skills":)" + taken_skills + "}," +
        R"("teams":{"nowMs":30000,"matchKey":null,"localId":1000,"activeMs":0,)"
        R"("own":{"total":0,"perSecond":0.0,"members":[]},"opponents":{"total":0,"perSecond":0.0,"members":[]},)"
        R"("rosterConfirmed":false,"truncated":false,"ownPartyGroups":[]}})";
    EXPECT_EQ(text_of(summary), expected);
}

TEST(PvpSummary, KillRuleTable) {
    struct Case {
        const char* what;
        std::vector<store::PvpEvent> hits;
        std::vector<store::DeathLogEntry> deaths;
        uint32_t kills;
    };
    // A hit counts up to and including 15,000 ms before the death, and also shortly after it: 800
    // ms late still counts, 1,200 ms does not.
    const std::vector<Case> cases = {
        {"hit 15,000 before death", {pvp_hit(5'000, kFoe, true)}, {death(20'000, kFoe)}, 1},
        {"hit 15,001 before death", {pvp_hit(4'999, kFoe, true)}, {death(20'000, kFoe)}, 0},
        {"hit 800 after death", {pvp_hit(20'800, kFoe, true)}, {death(20'000, kFoe)}, 1},
        {"hit 1,200 after death", {pvp_hit(21'200, kFoe, true)}, {death(20'000, kFoe)}, 0},
        {"two deaths, a hit before each",
         {pvp_hit(1'000, kFoe, true), pvp_hit(40'000, kFoe, true)},
         {death(2'000, kFoe), death(41'000, kFoe)},
         2},
        {"only taken hits", {pvp_hit(19'000, kFoe, false)}, {death(20'000, kFoe)}, 0},
        {"own death is never a kill", {pvp_hit(19'000, kPvpLocal, true)}, {death(20'000, kPvpLocal, true)}, 0},
    };
    for (const auto& c : cases) {
        auto view = base_view();
        view.pvp_events = c.hits;
        view.deaths = c.deaths;
        const PvpSummary s = build_pvp_summary(view, {}, nullptr);
        EXPECT_EQ(s.kills, c.kills) << c.what;
    }
}

TEST(PvpSummary, ActiveTimeDeathsAndEmptyWindow) {
    auto view = base_view();
    view.deaths = {death(5'000, kPvpLocal, true), death(6'000, kPvpLocal, true)};
    PvpSummary s = build_pvp_summary(view, {}, nullptr);
    EXPECT_EQ(s.generation, 0u);
    EXPECT_EQ(s.deaths, 2u);
    EXPECT_EQ(s.first_ms, 0);
    // Without events there is no time span, and the rate must come out as 0 rather than as a
    // division by zero.
    EXPECT_EQ(s.dealt.per_second, 0.0);
    EXPECT_TRUE(s.dealt.opponents.empty());

    view.pvp_events = {pvp_hit(0, kFoe, true, 11010000, 2'000), pvp_hit(400, kFoe, true), pvp_hit(25'400, kFoe, true)};
    s = build_pvp_summary(view, {}, nullptr);
    // 400 ms plus a 25,000 ms gap cut to 10,000 ms.
    EXPECT_EQ(s.active_ms, 10'400);
    EXPECT_DOUBLE_EQ(s.dealt.per_second, 2'200 / 10.4);

    view.pvp_events = {pvp_hit(7'000, kFoe, true, 11010000, 900)};
    s = build_pvp_summary(view, {}, nullptr);
    EXPECT_EQ(s.active_ms, 0);
    EXPECT_EQ(s.first_ms, s.last_ms);
    // With a single hit the active time is 0, and the rate equals the total, as if one second had
    // passed.
    EXPECT_DOUBLE_EQ(s.dealt.per_second, 900.0);
}

TEST(PvpSummary, SkillVariantsFoldIntoTheirBaseOnlyWhenUnnamed) {
    auto view = base_view();
    view.pvp_events = {pvp_hit(1'000, kFoe, true, 12345678, 10), pvp_hit(1'100, kFoe, true, 12340000, 20),
                       pvp_hit(1'200, kFoe, true, 12355678, 40)};
    const auto names = names_of({{12340000, "Base"}, {12350000, "Other"}, {12355678, "Own name"}});
    const PvpSummary s = build_pvp_summary(view, {}, names.get());
    // 12345678 has no name and falls back to 12340000, joining the direct hit there: 10 + 20 = 30
    // damage in 2 hits. 12355678 has its own name, so it stays apart although 12350000 is named
    // too. The row with 40 damage comes first.
    ASSERT_EQ(s.dealt.skills.size(), 2u);
    EXPECT_EQ(s.dealt.skills[0].code, 12355678u);
    EXPECT_EQ(s.dealt.skills[1].code, 12340000u);
    EXPECT_EQ(s.dealt.skills[1].stats.dmg, 30);
    EXPECT_EQ(s.dealt.skills[1].stats.hits, 2);
    EXPECT_EQ(s.dealt.skills[1].name, "Base");
}

TEST(PvpSummary, OpponentJobComesOnlyFromItsOwnSkills) {
    auto view = base_view();
    // The local player's Gladiator skill on the foe says nothing of the foe.
    view.pvp_events = {pvp_hit(1'000, kFoe, true, 11010000)};
    PvpSummary s = build_pvp_summary(view, {}, nullptr);
    ASSERT_EQ(s.dealt.opponents.size(), 1u);
    EXPECT_EQ(s.dealt.opponents[0].job, "");

    // Its own hits on the local player tell: 16,090,000 is an Elementalist
    // family by prefix even though its skill row has no job.
    view.pvp_events.push_back(pvp_hit(1'200, kFoe, false, 16090000));
    s = build_pvp_summary(view, {}, nullptr);
    EXPECT_EQ(s.dealt.opponents[0].job, std::string(class_job_name(6)));
    EXPECT_EQ(s.taken.opponents[0].job, std::string(class_job_name(6)));
    EXPECT_EQ(s.taken.skills[0].job, "");

    // The entity class table wins over skills.
    view.class_by_entity[kFoe] = 3;
    s = build_pvp_summary(view, {}, nullptr);
    EXPECT_EQ(s.dealt.opponents[0].job, std::string(class_job_name(3)));
}

TEST(PvpSummary, BaseDamageOfALargeMultiHitDoesNotWrap) {
    PvpHitStats stats;
    store::PvpEvent e = pvp_hit(0, kFoe, true, 11010000, 100);
    e.multi_hits = 1;
    e.multi_damage = 300;
    // The base is 100 - 300 = -200. Both limits must be signed, and the first hit must set them
    // outright: a maximum starting from 0 would stay at 0.
    apply_hit_to_stats(stats, e);
    EXPECT_EQ(stats.min_dmg, -200);
    EXPECT_EQ(stats.max_dmg, -200);
    EXPECT_EQ(stats.multi_hit_damage, 300);
}

TEST(PvpSummary, NamesAndConfirmedGearFromTheStore) {
    auto store = store::new_data_storage();
    auto& d = store->data;
    d.local_player_id = kPvpLocal;
    d.nicknames[kPvpLocal] = "Me";
    d.pvp_opponent_names[3000] = "Gone";
    // Three kinds of opponent: one with a live nickname added later, one known only from the
    // remembered names, and one with id 0.
    d.pvp_events = {pvp_hit(1'000, kFoe, true), pvp_hit(1'100, 3000, true), pvp_hit(1'200, 0, false)};
    d.gear_score_by_entity[kFoe] = 1234;
    d.gear_score_by_entity[3000] = 999;
    const PvpSummary without_name = pvp_snapshot_tick(*store, nullptr);
    // Both opponents have a stored gear score, but neither has a nickname yet, so no score may be
    // shown.
    for (const auto& o : without_name.dealt.opponents) EXPECT_FALSE(o.gs) << o.id;

    d.nicknames[kFoe] = "Foe";
    const PvpSummary s = pvp_snapshot_tick(*store, nullptr);
    ASSERT_EQ(s.dealt.opponents.size(), 2u);
    for (const auto& o : s.dealt.opponents) {
        if (o.id == kFoe) {
            EXPECT_EQ(o.name, "Foe");
            EXPECT_EQ(o.gs, std::optional<int64_t>(1234));
        } else {
            EXPECT_EQ(o.name, "Gone");  // remembered only: never confirmed
            EXPECT_FALSE(o.gs);
            EXPECT_FALSE(o.cp);
        }
    }
    ASSERT_EQ(s.taken.opponents.size(), 1u);
    EXPECT_EQ(s.taken.opponents[0].name, "");
    EXPECT_FALSE(s.taken.opponents[0].gs);
}

}  // namespace
}  // namespace analysis
