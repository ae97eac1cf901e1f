/*
 * Builds small in-memory fights against one target and checks what the details builder reports:
 * rows per actor and skill, kill time, totals, heals and buff placement. A test fills the
 * fixture's store with actors, names and marks, and then build() runs the calculator over that
 * same store and returns the response. Building can also write to the store, as the wipe marker
 * shows, so cases that set different marks start from a new fixture. The command tests work the
 * same way but first place a snapshot in the calculator, because a personal request is judged
 * against the last view.
 */
#include "analysis/target_details_builder.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "analysis/rdps.h"
#include "i18n/lookup.h"

namespace analysis {
namespace {

using store::EntityId;

constexpr EntityId kDetailsBoss = 900;

// Kept an aggregate so that a test can leave off the tail: {11020000} is one direct hit of 100,
// and {11020000, 3, 30, true} is three ticks worth 30 together.
struct TargetSkill {
    uint32_t code;
    uint32_t hits = 1;
    uint32_t damage = 100;
    bool dot = false;
};

// The store and both name tables are declared before calc because its initialiser uses them. Tests
// go on changing them through the shared pointers after calc exists, and build() must see those
// changes.
struct TargetDetailsFixture {
    store::StoreHandle store = store::new_data_storage();
    std::shared_ptr<i18n::NameTables> names = std::make_shared<i18n::NameTables>();
    std::shared_ptr<store::NpcNameTable> npcs = std::make_shared<store::NpcNameTable>();
    std::unique_ptr<DpsCalculator> calc = new_dps_calculator(store, names, npcs, nullptr);
    store::DataStorage& s = store->data;

    // Creates the fight entry at once, so a fixture without actors still has a target.
    TargetDetailsFixture() { fight().target_id = kDetailsBoss; }
    // Indexing creates a missing entry, so calling this after clearing target_fights would bring
    // the target back.
    store::TargetFight& fight() { return s.target_fights[kDetailsBoss]; }

    // The actor's damage is set apart from the damage of its skills: actor(10, {{11020000}}, 74)
    // stores a skill of 100 under a total of 74. Use it once per id, since a second call replaces
    // the row's damage but adds to the fight's again.
    void actor(EntityId id, std::initializer_list<TargetSkill> skills, int64_t damage = 100, uint8_t cls = 9) {
        store::ActorRow& row = fight().actors.edit()[id];
        row.actor_id = id;
        row.damage = damage;
        row.class_index = cls;
        for (const TargetSkill& k : skills) {
            // The key includes the DoT flag, so one code can hold a direct and a ticking record
            // side by side.
            store::SkillStats& stats = row.skills[{k.code, k.dot}];
            stats.hits = k.hits;
            stats.damage = k.damage;
            // Minimum and maximum both take the record's whole damage, not a share per hit: two
            // hits with 200 damage give a minimum of 200.
            stats.min_amount = static_cast<int32_t>(k.damage);
            stats.max_amount = static_cast<int32_t>(k.damage);
        }
        fight().damage += damage;
    }
    void player(EntityId id, std::string name) { s.nicknames[id] = std::move(name); }
    void skill_name(int32_t code, std::string name) { names->skill_names->names[code] = std::move(name); }

    // No list means no filter on actors, while an empty list is a filter that lets nobody through.
    TargetDetailsResponse build(std::optional<std::vector<EntityId>> requested = std::nullopt) {
        TargetDetailsResponse out;
        build_target_details(out, *calc, kDetailsBoss, requested, std::nullopt);
        return out;
    }
};

// Reduces the response to who is credited with which code. Order and the DoT flag are lost, so a
// direct and a ticking row of one code count as one pair.
std::set<std::pair<int32_t, int32_t>> rows_of(const TargetDetailsResponse& d) {
    std::set<std::pair<int32_t, int32_t>> out;
    for (const auto& e : d.skills) out.emplace(e.actor_id, e.code);
    return out;
}

TEST(TargetDetailsBuilder, AbsentTargetGivesTheEmptyResponse) {
    TargetDetailsFixture f;
    // Removes the entry made by the fixture's constructor; without this the target would exist
    // with no actors.
    f.s.target_fights.clear();
    const auto d = f.build();
    EXPECT_EQ(d, TargetDetailsResponse{.target_id = static_cast<int32_t>(kDetailsBoss)});
}

// A dead target gets a kill time if its kill is confirmed or the damage dealt reaches a share of
// its max HP: 75 of 100 is enough, but with the owner dead 94 is not and 95 is. The time must also
// lie close enough to the fight.
TEST(TargetDetailsBuilder, KillOrWipe) {
    struct Case {
        const char* what;
        int64_t damage;
        int64_t max_hp;  // 0: unknown
        bool killed;
        bool owner_died;
        // Counted from the first hit, not the last.
        int64_t death_offset;
        std::optional<int64_t> expected;
    };
    // The fight ends at offset 1000 and the grace is 5000 ms, so a death at 6000 is accepted and
    // one at 6001 is not. A death 300 ms before the first hit is reported as 0, not as a negative
    // time.
    const Case cases[] = {
        {"74 %", 74, 100, false, false, 500, std::nullopt},
        {"74 %, killed mark", 74, 100, true, false, 500, 500},
        {"75 %", 75, 100, false, false, 500, 500},
        {"94 %, owner died", 94, 100, false, true, 500, std::nullopt},
        {"95 %, owner died", 95, 100, false, true, 500, 500},
        {"no max HP", 95, 0, false, false, 500, std::nullopt},
        {"no max HP, killed mark", 95, 0, true, false, 500, 500},
        {"death long after the fight", 100, 100, false, false, 1000 + 5001, std::nullopt},
        {"death at the grace limit", 100, 100, false, false, 1000 + 5000, 6000},
        {"death before the first hit", 100, 100, false, false, -300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture per case keeps the kill marks, deaths and max HP of one case out of the
        // next.
        TargetDetailsFixture f;
        f.player(10, "Aerin");
        f.actor(10, {{11020000}}, c.damage);
        f.fight().first_hit_ms = 10'000;
        f.fight().last_hit_ms = 11'000;
        f.s.dead.insert(kDetailsBoss);
        // Unknown max HP is a missing entry, not a stored zero.
        if (c.max_hp) f.s.max_hp[kDetailsBoss] = c.max_hp;
        if (c.killed) f.s.confirmed_kills.insert(kDetailsBoss);
        f.s.local_player_id = 10;
        if (c.owner_died) f.s.deaths[10] = {10'500};
        f.s.death_time_ms[kDetailsBoss] = 10'000 + c.death_offset;
        const auto d = f.build();
        EXPECT_EQ(d.battle_time, 1000);
        EXPECT_EQ(d.boss_killed_ms, c.expected);
    }

    // A wipe of a boss whose code names a boss sets the store's wipe marker.
    TargetDetailsFixture wipe;
    // Deals 10 of 100 HP, well under the kill share, so this death counts as a wipe.
    wipe.actor(10, {{11020000}}, 10);
    wipe.s.dead.insert(kDetailsBoss);
    wipe.s.max_hp[kDetailsBoss] = 100;
    wipe.s.mob_codes[kDetailsBoss] = 2400032;
    wipe.npcs->npcs[2400032] = {"Boss", true};
    // Called for its effect on the store; the response is not needed.
    wipe.build();
    ASSERT_TRUE(wipe.s.last_wiped_boss);
    EXPECT_EQ(wipe.s.last_wiped_boss->mob_code, 2400032u);

    // Alive: never a kill time.
    TargetDetailsFixture alive;
    alive.actor(10, {{11020000}});
    // A death time is stored but the target is not in the dead set, and that set decides.
    alive.s.death_time_ms[kDetailsBoss] = 0;
    EXPECT_FALSE(alive.build().boss_killed_ms);
}

TEST(TargetDetailsBuilder, RowsNamesAndCounters) {
    TargetDetailsFixture f;
    f.player(10, "Aerin");
    f.skill_name(11020000, "Slash");
    f.skill_name(11020010, "Slash");       // same name as the base: folds
    f.skill_name(11030000, "Cleave");
    f.skill_name(11030010, "Cleave II");   // a name of its own: stays
    f.skill_name(30000001, "Potion");      // named through code x 10 + 1
    f.actor(10, {{11020000, 2, 200}, {11020010, 1, 50}, {11030010}, {11020000, 3, 30, true}, {300000},
                 {3000000, 1, 2'000'000'000}, {3000000, 1, 2'000'000'000, true}});
    // DoT ticks of a short code count under code x 100.
    f.fight().actors.edit()[10].skills[{110400, true}].hits = 1;
    const auto d = f.build();
    std::map<std::pair<int32_t, bool>, DetailSkillEntry> by_key;
    for (const auto& e : d.skills) by_key[{e.code, e.is_dot}] = e;
    // Indexing adds a default entry for an absent key, so a missing row would read as zeros and
    // empty text. Where zero is the expected value, check contains() first.
    const auto row = [&](int32_t code, bool dot) { return by_key[std::pair(code, dot)]; };
    ASSERT_TRUE(by_key.contains({11020000, false}));
    // The two direct Slash records add up to 2 + 1 hits and 200 + 50 damage, with 50 the smaller
    // minimum. The three DoT ticks stay in a row of their own.
    EXPECT_EQ(row(11020000, false).time, 3);
    EXPECT_EQ(row(11020000, false).dmg, 250);
    EXPECT_EQ(row(11020000, false).min_dmg, 50);
    EXPECT_EQ(row(11020000, false).name, "Slash");
    EXPECT_EQ(row(11020000, false).job, "검성");
    EXPECT_EQ(row(11020000, true).name, "Slash - DOT");
    EXPECT_EQ(row(11030010, false).name, "Cleave II");
    EXPECT_EQ(row(3000000, false).name, "Potion");
    // The same actor owns both this row and the Slash row, so the job follows the skill code and
    // not the actor.
    EXPECT_EQ(row(3000000, false).job, "");
    EXPECT_TRUE(by_key.contains({11040000, true}));
    EXPECT_EQ(row(11040000, true).min_dmg, 0);  // sentinel closed to 0
    for (const auto& e : d.skills) {
        EXPECT_EQ(e.actor_id, 10);
        EXPECT_EQ(e.specs.size(), 5u);
    }

    // Hit times relative to the first hit, in stored order.
    TargetDetailsFixture times;
    times.player(10, "Aerin");
    times.actor(10, {{11020000}});
    times.fight().first_hit_ms = 1000;
    times.fight().last_hit_ms = 1150;
    for (int64_t t : {1000, 1150, 900}) times.fight().actors.edit()[10].skills[{11020000, false}].hit_samples.push_back({t, 0, false});
    const auto timed = times.build();
    ASSERT_EQ(timed.skills.size(), 1u);
    // The samples at 1000, 1150 and 900 become 0, 150 and 0: the one before the first hit is
    // raised to 0, and the list is not sorted.
    EXPECT_EQ(timed.skills[0].hit_timestamps, (std::vector<int64_t>{0, 150, 0}));
    EXPECT_EQ(timed.start_time, 1000);
    EXPECT_EQ(timed.battle_time, 150);

    // Two records that fold into one row and pass the 32-bit limit saturate.
    TargetDetailsFixture big;
    big.player(10, "Aerin");
    // Only the base code has a name here, and 11020010 still folds into it.
    big.skill_name(11020000, "Slash");
    big.actor(10, {{11020000, 1, 2'000'000'000}, {11020010, 1, 2'000'000'000}});
    const auto saturated = big.build();
    ASSERT_EQ(saturated.skills.size(), 1u);
    // The true sum is 4,000,000,000, above the limit of 2,147,483,647, and must not wrap to a
    // negative number.
    EXPECT_EQ(saturated.skills[0].dmg, INT32_MAX);
}

// Checks under whose id an actor's rows appear, depending on owner links, names, mob codes and the
// class that the skill codes belong to.
TEST(TargetDetailsBuilder, ActorIdentity) {
    // A summon's rows go to its owner.
    TargetDetailsFixture summon;
    summon.player(10, "Aerin");
    summon.actor(10, {{16010000}, {16020000}});
    summon.actor(500, {{16990001}});
    summon.s.summon_owner[500] = 10;
    EXPECT_EQ(rows_of(summon.build()), (std::set<std::pair<int32_t, int32_t>>{{10, 16010000}, {10, 16020000}, {10, 16990001}}));

    // An unnamed one-skill actor of one named player's class merges into him;
    // an unnamed actor with two player skills and no mob code stays apart.
    TargetDetailsFixture phantom;
    phantom.player(10, "Aerin");
    phantom.player(11, "Bryn");
    phantom.actor(10, {{11020000}, {11030000}});
    phantom.actor(11, {{14020000}, {14030000}});
    // The code starts with 11 like Aerin's and unlike Bryn's 14, so only one named player fits.
    // The fixture gives these actors the same class_index, so the codes have to tell them apart.
    phantom.actor(600, {{11050000}});
    phantom.actor(601, {{12020000}, {12030000}});
    const auto rows = rows_of(phantom.build());
    EXPECT_TRUE(rows.contains({10, 11050000}));
    EXPECT_TRUE(rows.contains({601, 12020000}));

    // A requested player brings in the phantom merged into him.
    TargetDetailsResponse only = phantom.build(std::vector<EntityId>{10});
    EXPECT_EQ(rows_of(only), (std::set<std::pair<int32_t, int32_t>>{{10, 11020000}, {10, 11030000}, {10, 11050000}}));
    // An empty request is not the same as no request: it yields no rows.
    EXPECT_TRUE(phantom.build(std::vector<EntityId>{}).skills.empty());

    // One named player: a mob-coded actor counts for him.
    TargetDetailsFixture single;
    single.player(10, "Aerin");
    single.actor(10, {{11020000}, {11030000}});
    single.actor(700, {{2000001}, {2000002}});
    single.s.mob_codes[700] = 2100001;
    EXPECT_TRUE(rows_of(single.build()).contains({10, 2000001}));

    // An unlinked actor whose codes are all installed-effect bases of one
    // class has no rows.
    TargetDetailsFixture installed;
    installed.player(10, "Aerin");
    installed.player(11, "Bryn");
    installed.actor(10, {{11020000}});
    installed.actor(11, {{11020000}});
    // Both named players use 11 codes, so these 14 codes point to neither of them.
    installed.actor(800, {{14171000}, {141805}});
    for (const auto& e : installed.build().skills) EXPECT_NE(e.actor_id, 800);
}

TEST(TargetDetailsBuilder, BossCodeTargetWithoutPhantoms) {
    TargetDetailsFixture f;
    f.s.mob_codes[kDetailsBoss] = 2400032;
    f.npcs->field_boss_codes.insert(2400032);
    f.player(10, "Aerin");
    f.player(11, "Bryn");
    f.actor(10, {{11020000}}, 1000);
    f.actor(11, {{14020000}}, 500);
    f.actor(601, {{12020000}}, 50);                   // one skill, unlinked: dropped
    f.actor(602, {{12020000}, {12030000}}, 70);       // two player skills: kept
    auto d = f.build();
    std::set<int32_t> actors;
    for (const auto& e : d.skills) actors.insert(e.actor_id);
    EXPECT_EQ(actors, (std::set<int32_t>{10, 11, 602}));
    // 1000 + 500 + 70: the 50 of the dropped actor leaves the total too, although the stored fight
    // still holds 1620.
    EXPECT_EQ(d.total_target_damage, 1570);

    // Linked to a catalogued party buff: kept.
    store::BuffRecord fury;
    fury.entity_id = 601;
    fury.caster_id = 10;
    fury.skill_code = 12780057;
    EXPECT_TRUE(is_catalogued_rdps_buff(fury, false));

    // Showing phantoms brings the 50 back on the same fixture, so the first build must have left
    // the stored rows alone.
    f.calc->show_phantom_entities = 1;
    d = f.build();
    EXPECT_EQ(d.total_target_damage, 1620);
}

// Both ends of the fight belong to the window: heals at 1000 and 3000 stay, those at 999 and 3001
// go.
TEST(TargetDetailsBuilder, HealTimelineWindowAndParticipants) {
    TargetDetailsFixture f;
    f.player(10, "Aerin");
    f.actor(10, {{11020000}});
    f.fight().first_hit_ms = 1000;
    f.fight().last_hit_ms = 3000;
    f.s.summon_owner[55] = 10;
    f.s.heal_log = {{100, 90, 999, 10, 10, 17010000},    // before the fight
                    {100, 90, 1000, 55, 10, 17010000},   // healer is a summon of 10
                    {100, 90, 3000, 77, 78, 17010000},   // no participant
                    {100, 90, 3000, 77, 10, 17010000},
                    {100, 90, 3001, 10, 10, 17010000}};  // after the fight
    const auto d = f.build();
    ASSERT_EQ(d.heal_timeline.size(), 2u);
    EXPECT_EQ(d.heal_timeline[0], (HealRecord{10, 10, 17010000, 100, 90, 0}));
    // Healer 77 took no part in the fight, but the healed player did, which is enough. The time is
    // 3000 - 1000.
    EXPECT_EQ(d.heal_timeline[1], (HealRecord{77, 10, 17010000, 100, 90, 2000}));
}

// A personal request passes only if its actor is the snapshot's local player, the mode is not PvP,
// and the list is not empty and names only targets in view. Otherwise it gets the one
// scope-changed error.
TEST(SkillDetailsCommands, PersonalRefusalTable) {
    struct Case {
        const char* what;
        bool snapshot;
        std::vector<int32_t> targets;
        int32_t actor;
        std::string mode;
        bool accepted;
    };
    const Case cases[] = {
        {"accepted", true, {900}, 10, "bossTargets", true},
        {"duplicates collapse", true, {900, 900}, 10, "bossTargets", true},
        {"snapshot target counts", true, {901}, 10, "bossTargets", true},
        {"no snapshot", false, {900}, 10, "bossTargets", false},
        {"empty list", true, {}, 10, "bossTargets", false},
        {"another actor", true, {900}, 11, "bossTargets", false},
        {"target out of view", true, {902}, 10, "bossTargets", false},
        {"pvp mode", true, {900}, 10, "pvpTargets", false},
        {"more than in view", true, {900, 901, 902}, 10, "bossTargets", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TargetDetailsFixture f;
        f.player(10, "Aerin");
        f.player(11, "Bryn");
        f.actor(10, {{11020000, 2, 300}}, 300);
        f.actor(11, {{12020000, 1, 50}}, 50);
        if (c.snapshot) {
            DpsSnapshot view;
            view.local_player_id = 10;
            view.all_target_ids = {900};
            // The view's targets are all_target_ids together with target_id, here 900 and 901.
            // Only 900 has a fight in the store.
            view.target_id = 901;
            // The fixture's fight has no such length, so the answer must have taken its battle
            // time from the snapshot.
            view.battle_time = 4321;
            view.target_mode = c.mode;
            f.calc->last_snapshot = view;
        }
        const auto answer = personal_skill_details(*f.calc, c.targets, c.actor);
        ASSERT_EQ(answer.has_value(), c.accepted) << (answer ? "" : answer.error());
        if (!answer) {
            EXPECT_EQ(answer.error(), kPersonalScopeChanged);
            continue;
        }
        EXPECT_EQ(answer->target_id, 0);
        EXPECT_EQ(answer->battle_time, 4321);
        if (std::find(c.targets.begin(), c.targets.end(), 900) != c.targets.end()) {
            ASSERT_EQ(answer->skills.size(), 1u);
            EXPECT_EQ(answer->skills[0].actor_id, 10);
            EXPECT_TRUE(answer->skills[0].hit_timestamps.empty());
            // The total covers the whole target, 300 + 50, though only the local player's row is
            // returned. With 900 requested twice it stays 350 and does not become 700.
            EXPECT_EQ(answer->total_target_damage, 350);
        } else {
            EXPECT_TRUE(answer->skills.empty());  // a target without hits adds nothing
        }
    }

    // Any id is answered by get_skill_details, with the empty response when
    // it is no target.
    TargetDetailsFixture f;
    EXPECT_EQ(skill_details(*f.calc, 12345, std::nullopt).target_id, 12345);
    EXPECT_TRUE(skill_details(*f.calc, 12345, std::nullopt).skills.empty());
}

TEST(TargetDetailsBuilder, BuffPlacement) {
    struct Case {
        const char* what;
        int64_t start_ms, end_ms;  // absolute; end 0 = running
        // Offsets from the start of the fight, or nothing where the buff is left out.
        std::optional<std::pair<int64_t, int64_t>> placed;
    };
    // Fight from 1000, 2000 long.
    const Case cases[] = {
        {"running since before the fight", 500, 0, std::nullopt},
        {"before the fight, ended during it", 500, 1500, std::pair(0, 500)},
        {"running, started during the fight", 1200, 0, std::pair(200, 2000)},
        {"ended before the fight", 100, 900, std::nullopt},
        {"starts after the fight", 3001, 3500, std::nullopt},
        {"starts at the fight's end", 3000, 3500, std::pair(2000, 2000)},
        {"longer than the fight", 1500, 9000, std::pair(500, 2000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store::BuffRecord r;
        r.start_ms = c.start_ms;
        r.end_ms = c.end_ms;
        // The arguments are the fight's start and its length, so it ends at 3000. A buff from 1500
        // to 9000 is cut to 500..2000, and one starting exactly at 3000 is kept with no length.
        const auto placed = place_buff_in_fight(r, 1000, 2000);
        // Comparing presence first, and stopping on a mismatch, makes it valid to read c.placed
        // below.
        ASSERT_EQ(placed.has_value(), c.placed.has_value());
        if (placed) {
            EXPECT_EQ(placed->start_ms, c.placed->first);
            EXPECT_EQ(placed->end_ms, c.placed->second);
        }
    }
}

}  // namespace
}  // namespace analysis
