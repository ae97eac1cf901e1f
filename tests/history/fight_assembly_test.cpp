/*
 * Checks how a finished or running boss fight becomes a saved record, and what the calculator
 * remembers afterwards. Each assembly test fills a store, a snapshot pass and a boss candidate,
 * calls assemble_fight_record and compares the fields of the result. Smaller tests call the
 * rounding and job list helpers directly. The last test runs settle_candidate, which changes the
 * calculator and the pass's view of saved bosses instead of building a record, so it looks at that
 * state before and after.
 */
#include "history/fight_assembly.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "history/boss_snapshot.h"
#include "snapshot_fixture.h"

namespace history {
namespace {

using fixture::kBoss;
using fixture::SnapshotStore;

constexpr int64_t kFirstHit = 1'700'000'000'000;

// The job is empty by default, so a row then relies on assembly to work the job out.
SkillRow assembly_row(EntityId actor, uint32_t code, int32_t dmg, std::string job = "") {
    SkillRow r;
    r.actor_id = static_cast<int32_t>(actor);
    r.code = static_cast<int32_t>(code);
    r.dmg = dmg;
    r.job = std::move(job);
    return r;
}

// Holds the three inputs of one assembly, with a fight of 60 seconds and 1000 damage against one
// target. Tests change the members between construction and the call to assemble().
struct Assembly {
    SnapshotStore f;
    SnapshotPass pass;
    BossCandidate c;

    Assembly(EntityId target = kBoss, int64_t mob_code = 0) {
        c.target = target;
        c.entry.first_hit_ms = kFirstHit;
        c.entry.last_hit_ms = kFirstHit + 60000;
        c.entry.damage = 1000;
        c.duration_ms = 60000;
        c.total_damage = 1000;
        // A mob code of 0 leaves the target out of the map, which tests a boss whose code was
        // never seen.
        if (mob_code != 0) pass.mob_codes[target] = static_cast<store::MobCode>(mob_code);
    }
    FightRecord assemble() {
        // Nicknames and owners are taken over here and not in the constructor, because tests name
        // actors after the object is built.
        c.nicknames = f.s.nicknames;
        c.owners = f.s.summon_owner;
        return assemble_fight_record(*f.calc, pass, c);
    }
};

TEST(FightAssembly, IdDamageCapTrainAndVersion) {
    Assembly a(static_cast<EntityId>(-256), 2300229);
    // 3,000,000,000 does not fit a signed 32-bit number, so the record must hold the cap
    // 2147483647 and not a wrapped negative value.
    a.c.total_damage = 3'000'000'000;
    const FightRecord r = a.assemble();
    // The id joins the signed target id and the first hit time, so saving the same fight again
    // gives the same id.
    EXPECT_EQ(r.id, "auto_-256_1700000000000");
    EXPECT_EQ(r.target_id, -256);
    EXPECT_EQ(r.total_damage, 2147483647);
    EXPECT_TRUE(r.is_train);
    EXPECT_EQ(r.mob_code, 2300229);
    EXPECT_EQ(r.app_version, "1.1.55");
    EXPECT_EQ(r.start_time_ms, kFirstHit);
    EXPECT_EQ(r.duration_ms, 60000);
    EXPECT_TRUE(r.upload_status.empty());
    EXPECT_FALSE(r.replay.has_value());

    Assembly plain;
    EXPECT_FALSE(plain.assemble().is_train);
}

// The region comes from the store if it has one, then from the calculator, and is "EU" if neither
// knows it. An unknown server is saved as 0.
TEST(FightAssembly, RegionAndServerFallbacks) {
    {
        Assembly a;
        const FightRecord r = a.assemble();
        EXPECT_EQ(r.region, "EU");
        EXPECT_EQ(r.server_id, 0);
    }
    {
        Assembly a;
        a.f.calc->region = "NAW";
        EXPECT_EQ(a.assemble().region, "NAW");
    }
    {
        Assembly a;
        a.f.calc->region = "NAW";
        a.f.s.region = "KR";
        a.f.s.local_server_id = 2001;
        const FightRecord r = a.assemble();
        EXPECT_EQ(r.region, "KR");
        EXPECT_EQ(r.server_id, 2001);
    }
}

// The window opens at the map entry only if the map belongs to the boss's dungeon and was entered
// no later than the first hit. Otherwise it opens 5000 ms before the first hit. It closes at the
// last hit in both cases.
TEST(FightAssembly, ReplayWindow) {
    struct Case {
        const char* what;
        int64_t mob_code;
        std::optional<store::MapVisit> visit;
        int64_t from;
    };
    const Case cases[] = {
        {"dungeon map entered before the first hit", 2300171, store::MapVisit{600002, kFirstHit - 90000},
         kFirstHit - 90000},
        {"entered exactly at the first hit", 2300171, store::MapVisit{600002, kFirstHit}, kFirstHit},
        {"entered after the first hit", 2300171, store::MapVisit{600002, kFirstHit + 1}, kFirstHit - 5000},
        {"another dungeon's map", 2300171, store::MapVisit{600011, kFirstHit - 90000}, kFirstHit - 5000},
        {"boss outside the catalogue", 2300229, store::MapVisit{600002, kFirstHit - 90000}, kFirstHit - 5000},
        {"no map visit", 2300171, std::nullopt, kFirstHit - 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Assembly a(kBoss, c.mob_code);
        a.f.s.map_visit = c.visit;
        const FightRecord r = a.assemble();
        ASSERT_TRUE(r.capture_window.has_value());
        EXPECT_EQ(r.capture_window->start_ms, c.from);
        EXPECT_EQ(r.capture_window->end_ms, kFirstHit + 60000);
        // The visit is recorded even where it was not fit to open the window.
        EXPECT_EQ(r.map_visit, c.visit);
    }
}

TEST(FightAssembly, SpiritstoneEvents) {
    // Turns an optional death time into the flag and value pair of the store, with 0 as the value
    // when there was no death.
    const auto use = [](EntityId who, int64_t at, std::optional<int64_t> death) {
        store::SpiritstoneUse u;
        u.entity = who;
        u.at_ms = at;
        u.had_death = death.has_value();
        u.death_ms = death.value_or(0);
        return u;
    };
    {
        Assembly a;
        // An absent list means that the uses are not known, which differs from an empty list for a
        // fight without uses.
        EXPECT_FALSE(a.assemble().spiritstone_events.has_value()) << "no log start";
    }
    {
        Assembly a;
        a.f.s.first_spiritstone_ms = kFirstHit + 1;
        // A log that began even 1 ms after the first hit may lack early uses, so no list is given
        // at all.
        EXPECT_FALSE(a.assemble().spiritstone_events.has_value()) << "log started after the first hit";
    }
    Assembly a;
    a.f.name(1, "Aa");
    a.c.details.skills = {assembly_row(1, 11010000, 500)};
    a.f.s.first_spiritstone_ms = kFirstHit;
    // A use is placed by its death time if it has one, and by its own time otherwise. So the use
    // at +70000 with a death at +60000 is in, and the one at +10 with a death at -1 is out. Both
    // ends of the fight are included.
    a.f.s.spiritstone_uses = {
        use(1, kFirstHit, std::nullopt),               // at the start: in
        use(1, kFirstHit + 70000, kFirstHit + 60000),  // death at the end: in
        use(1, kFirstHit + 61000, std::nullopt),       // after the end: out
        use(2, kFirstHit + 100, std::nullopt),         // not an actor: out
        use(1, kFirstHit + 10, kFirstHit - 1),         // death before the start: out
    };
    const FightRecord r = a.assemble();
    ASSERT_TRUE(r.spiritstone_events.has_value());
    EXPECT_EQ(*r.spiritstone_events,
              (std::vector<SpiritstoneEvent>{{1, kFirstHit, std::nullopt}, {1, kFirstHit + 70000, kFirstHit + 60000}}));
}

// Live bonuses are used first. Without them the cache is asked under "server:name:class", built
// from an identity that has both a name and a server id.
TEST(FightAssembly, OwnBonuses) {
    store::LocalPlayerBonuses live;
    live.pet_count = 3;
    {
        Assembly a;
        a.f.s.own_bonuses = live;
        const FightRecord r = a.assemble();
        ASSERT_TRUE(r.own_bonuses.has_value());
        EXPECT_EQ(r.own_bonuses->pet_count, 3u);
    }
    store::LocalPlayerBonuses cached;
    // One default wing is enough for the cached bonuses to count as having data.
    cached.wings.push_back({});
    {
        Assembly a;
        // This identity has no name, so it is passed over and the cached identity supplies the key
        // 1001:Me:12.
        a.f.s.own_identity = store::CharIdentity{"", 1, 12, 1001};
        a.f.s.cached_own_identity = store::CharIdentity{"Me", 1, 12, 1001};
        a.f.s.bonuses_by_character["1001:Me:12"] = cached;
        const FightRecord r = a.assemble();
        ASSERT_TRUE(r.own_bonuses.has_value()) << "the first slot with a name and a server";
        EXPECT_EQ(r.own_bonuses->wings.size(), 1u);
    }
    {
        Assembly a;
        a.f.s.own_identity = store::CharIdentity{"Me", 1, 12, 1001};
        a.f.s.bonuses_by_character["1001:Me:12"] = store::LocalPlayerBonuses{};
        EXPECT_FALSE(a.assemble().own_bonuses.has_value()) << "a cache entry without data";
    }
    {
        Assembly a;
        a.f.s.own_identity = store::CharIdentity{"Me", 1, 12, 0};
        // The entry exists under the key that server 0 would give, so the empty result shows that
        // the identity is refused before the lookup.
        a.f.s.bonuses_by_character["0:Me:12"] = cached;
        EXPECT_FALSE(a.assemble().own_bonuses.has_value()) << "no server id";
    }
}

TEST(FightAssembly, RdpsRounding) {
    struct Case {
        double in;
        int64_t out;
    };
    // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. Values beyond the 64-bit
    // range stop at its limits, and NaN becomes 0, since casting such values directly is undefined
    // in C++.
    const Case cases[] = {
        {0.5, 1},
        {-0.5, -1},
        {1.49, 1},
        {2.5, 3},
        {-2.5, -3},
        {std::nan(""), 0},
        {1e30, std::numeric_limits<int64_t>::max()},
        {-1e30, std::numeric_limits<int64_t>::min()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::max()},
    };
    for (const Case& c : cases) EXPECT_EQ(rdps_credit_value(c.in), c.out) << c.in;
}

TEST(FightAssembly, ActorsJobsAndRdpsOnlyActors) {
    Assembly a;
    a.f.name(1, "Gladi");
    a.f.name(2, "12345");
    a.f.name(3, "Cleric");
    a.f.s.class_by_name["Mystery"] = 4;
    a.c.details.skills = {
        assembly_row(1, 11010000, 500), assembly_row(1, 11020000, 100, "검성"), assembly_row(2, 15010000, 100),
        assembly_row(3, 99, 50, "Unknown"),
    };
    // Actor 1 healed 70 in the boss's fight and 30 in another, which must add up to 100. The
    // 8,000,000,000 hits and the largest unsigned damage value exceed the record's signed fields
    // and must stop at their maximum.
    a.f.s.target_fights[kBoss].actors.edit()[1].heal_amount = 70;
    a.f.s.target_fights[777].actors.edit()[1].heal_amount = 30;
    a.f.s.target_fights[777].actors.edit()[1].damage_received = std::numeric_limits<uint64_t>::max();
    a.f.s.target_fights[777].actors.edit()[1].hits_received = 4'000'000'000u;
    a.f.s.target_fights[778].actors.edit()[1].hits_received = 4'000'000'000u;
    // Set after the edits above, so that the pass holds them.
    a.pass.table = a.f.s.target_fights;
    analysis::DpsSnapshot view;
    view.rdps_approximate = true;
    view.map[1].rdps_added = 10.5;
    view.map[1].amount = 500;
    // Actor 9 has no damage row and gets its job from the class stored under its name.
    view.map[9].nickname = "Mystery";
    view.map[9].rdps_added = 4;
    view.map[9].amount = 0;
    // Id 10 has no row either, but its nickname is that of actor 3, so its credit goes there and
    // no fifth actor appears.
    view.map[10].nickname = "Cleric";
    view.map[10].rdps_reduced = -2.5;
    view.map[10].amount = 5;
    a.f.calc->boss_snapshots[kBoss] = view;
    const FightRecord r = a.assemble();

    ASSERT_EQ(r.actors.size(), 4u);
    // Actors are looked up by id, so the checks do not depend on their order in the record.
    std::map<int32_t, decltype(FightRecord::actors)::value_type> by_id;
    for (const auto& actor : r.actors) by_id[actor.actor_id] = actor;
    EXPECT_EQ(by_id[1].job, "검성") << "the first row's empty job is filled from its class";
    EXPECT_EQ(by_id[1].job_id, 11);
    EXPECT_EQ(by_id[1].party_heal, 100) << "summed over every target";
    EXPECT_EQ(by_id[1].damage_received, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(by_id[1].hits_received, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(by_id[1].rdps_added, 11);
    EXPECT_EQ(by_id[2].nickname, "12345");
    EXPECT_EQ(by_id[2].job_id, 15);
    EXPECT_EQ(by_id[3].job, "Unknown");
    EXPECT_EQ(by_id[3].rdps_reduced, -3) << "found by nickname";
    EXPECT_EQ(by_id[9].nickname, "Mystery") << "an rDPS-only actor of the meter view";
    EXPECT_EQ(by_id[9].job_id, 15);
    EXPECT_EQ(by_id[9].rdps_added, 4);

    // Actor 2 also has job id 15. If its digits-only name were counted, 15 would stand here twice.
    std::multiset<int32_t> ids(r.job_ids.begin(), r.job_ids.end());
    EXPECT_EQ(ids, (std::multiset<int32_t>{11, 15})) << "digits-only names left out";
    std::multiset<std::string> jobs(r.jobs.begin(), r.jobs.end());
    EXPECT_EQ(jobs, (std::multiset<std::string>{"검성", "마도성"})) << "\"Unknown\" left out";
}

TEST(FightAssembly, JobListsKeepDuplicates) {
    FightRecord r;
    r.actors.resize(4);
    r.actors[0].nickname = "A";
    r.actors[0].job = "검성";
    r.actors[0].job_id = 11;
    r.actors[1] = r.actors[0];
    r.actors[1].nickname = "B";
    // Without a nickname this actor is left out although its job id 12 is valid.
    r.actors[2].nickname = "";
    r.actors[2].job_id = 12;
    r.actors[3].nickname = "C";
    r.actors[3].job = "Unknown";
    r.actors[3].job_id = 0;
    fill_job_lists(r);
    EXPECT_EQ(r.job_ids, (std::vector<int32_t>{11, 11}));
    EXPECT_EQ(r.jobs, (std::vector<std::string>{"검성", "검성"}));
}

TEST(FightAssembly, BookkeepingAndLastBossReset) {
    struct Case {
        bool final_flag;
        bool dead;
        bool saved;
        bool last_boss_cleared;
    };
    // A boss is marked as saved only when it is dead, while the final flag alone clears the last
    // boss and the current target.
    const Case cases[] = {
        {true, true, true, true},
        {true, false, false, true},
        {false, true, false, false},
        {false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "final=" << c.final_flag << " dead=" << c.dead);
        Assembly a;
        a.f.s.force_generation = 4;
        // These numbers differ from those of the candidate's entry, so the saved stats below can
        // only have come from the pass's table.
        a.pass.table[kBoss].first_hit_ms = 1;
        a.pass.table[kBoss].last_hit_ms = 2;
        a.pass.table[kBoss].damage = 3;
        // Indexing creates actor 1, which gives the actor count of 1 expected in the mark.
        a.c.entry.actors.edit()[1];
        a.c.final_flag = c.final_flag;
        a.c.dead = c.dead;
        // An old mark that must be removed for a dead boss and replaced for a living one.
        a.f.calc->snapshot_marks[kBoss] = {9, 9, 9};
        a.f.calc->last_boss_id = static_cast<int32_t>(kBoss);
        a.f.s.current_target_id = kBoss;
        settle_candidate(*a.f.calc, a.pass, a.c);
        EXPECT_EQ(a.f.calc->saved_boss_targets.contains(kBoss), c.saved);
        if (c.saved) {
            EXPECT_EQ(a.f.calc->saved_boss_stats.at(kBoss), (analysis::SavedBossStats{1, 2, 3}));
            EXPECT_FALSE(a.f.calc->snapshot_marks.contains(kBoss));
        } else {
            // The new mark holds the damage 1000, one actor and the force generation 4.
            EXPECT_EQ(a.f.calc->snapshot_marks.at(kBoss), (analysis::SnapshotMark{1000, 1, 4}));
        }
        EXPECT_EQ(a.f.calc->last_boss_id == 0, c.last_boss_cleared);
        EXPECT_EQ(a.f.s.current_target_id == 0, c.last_boss_cleared);
    }
    Assembly other;
    other.c.final_flag = true;
    other.f.calc->last_boss_id = 42;
    other.f.s.current_target_id = 42;
    settle_candidate(*other.f.calc, other.pass, other.c);
    EXPECT_EQ(other.f.calc->last_boss_id, 42) << "another boss stays";
    EXPECT_EQ(other.f.s.current_target_id, 42u);
}

}  // namespace
}  // namespace history
