/*
 * Checks how backfill_fight_identities carries player identity (name, class, server tag, combat
 * power) from a live combat store into an already built fight record. Each test starts from a
 * Fixture in which store and record describe the same fight, alters one side, runs the backfill
 * and compares its boolean result and the record's fields. The result tells whether the record
 * changed, so a second run over a filled record is expected to return false.
 */
#include "history/identity_backfill.h"

#include <gtest/gtest.h>

#include "gamedata/skill_codes.h"
#include "record_support.h"

namespace history {
namespace {

using fixture::actor;

constexpr int32_t kBackfillBoss = 900;
constexpr int64_t kBackfillStart = 5000;

struct Fixture {
    store::StoreLock store;
    FightRecord record;
    Fixture() {
        // Target id and first hit time here must equal the record's target_id and start_time_ms,
        // or the backfill refuses the whole record.
        store.data.target_fights[kBackfillBoss].first_hit_ms = kBackfillStart;
        record.id = "f";
        record.target_id = kBackfillBoss;
        record.start_time_ms = kBackfillStart;
    }
    // A known player with a name (class Ranger, tag and power by id).
    void known(int32_t id, std::string name) {
        const auto e = static_cast<store::EntityId>(id);
        store.data.players.insert(e);
        store.data.nicknames[e] = std::move(name);
        // Class 2 in the store is expected to come out as job_id 14 in the record, and class 5 as
        // 17.
        store.data.class_by_entity[e] = 2;
        store.data.server_tags[e] = "S1";
        store.data.combat_power_by_entity[e] = 777;
    }
};

TEST(IdentityBackfill, ActorRules) {
    struct Case {
        const char* name;
        std::string record_name;
        std::string store_name;
        bool player = true;
        bool summon = false;
        std::string expected_name;
        bool filled;
    };
    // Refusal covers the whole actor: with "Cd" in the record and "Ab" in the store, job, tag and
    // power stay unset too, not just the name.
    const Case cases[] = {
        {"own id as placeholder", "10", "Ab", true, false, "Ab", true},
        {"hash and id as placeholder", "#10", "Ab", true, false, "Ab", true},
        {"empty name", "", "Ab", true, false, "Ab", true},
        {"same name still filled", "Ab", "Ab", true, false, "Ab", true},
        {"other proper name left alone", "Cd", "Ab", true, false, "Cd", false},
        {"digits-only store name never copied", "", "12345", true, false, "", false},
        {"summon never filled", "", "Ab", true, true, "", false},
        {"unknown player never filled", "", "Ab", false, false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.known(10, c.store_name);
        // The name, class, tag and power stay in the store, so missing membership in players is
        // the sole reason for the refusal.
        if (!c.player) f.store.data.players.erase(10);
        if (c.summon) f.store.data.summons.insert(10);
        f.record.actors.push_back(actor(10, c.record_name));
        // A skill row of the same actor has to receive the job as well, so that it agrees with the
        // actor row.
        analysis::DetailSkillEntry row;
        row.actor_id = 10;
        f.record.details.skills.push_back(row);
        EXPECT_EQ(backfill_fight_identities(f.store, f.record), c.filled);
        const auto& a = f.record.actors[0];
        EXPECT_EQ(a.nickname, c.expected_name);
        EXPECT_EQ(a.job, c.filled ? std::string(gamedata::class_job_name(2)) : "");
        EXPECT_EQ(a.job_id, c.filled ? 14 : 0);
        EXPECT_EQ(f.record.details.skills[0].job, a.job);
        EXPECT_EQ(a.server_tag, c.filled ? "S1" : "");
        EXPECT_EQ(a.cp, c.filled ? 777 : 0);
        EXPECT_EQ(f.record.jobs, c.filled ? std::vector<std::string>{a.job} : std::vector<std::string>{});
    }
}

TEST(IdentityBackfill, OnlyTheFightTheStoreHolds) {
    Fixture f;
    f.known(10, "Ab");
    f.record.actors.push_back(actor(10, ""));
    // One millisecond off with the right target, then the right start with the wrong target: each
    // mismatch alone must block the backfill.
    f.record.start_time_ms = kBackfillStart + 1;
    EXPECT_FALSE(backfill_fight_identities(f.store, f.record));
    f.record.start_time_ms = kBackfillStart;
    f.record.target_id = kBackfillBoss + 1;
    EXPECT_FALSE(backfill_fight_identities(f.store, f.record));
    EXPECT_EQ(f.record.actors[0].nickname, "");
}

TEST(IdentityBackfill, RosterByNameSortedListsAndTheOwnRow) {
    Fixture f;
    f.known(10, "Ab");
    f.known(11, "Cd");
    // Player 11 keeps a nickname but loses the entries keyed by id, so 17, "S2" and 55 can come
    // only from the tables keyed by "Cd".
    f.store.data.class_by_entity.erase(11);
    f.store.data.class_by_name["Cd"] = 5;
    f.store.data.server_tags.erase(11);
    f.store.data.party_tag_by_name["Cd"] = "S2";
    f.store.data.combat_power_by_entity.erase(11);
    f.store.data.combat_power_by_name["Cd"] = 55;
    f.store.data.own_char_name = "Ab";
    f.store.data.own_actor_id = 10;
    f.store.data.local_player_id = 10;
    f.store.data.local_server_id = 2001;
    f.store.data.region = "KR";
    // Actor 11 comes first, so the jobs arrive as 17, 14 and job_ids must be sorted to give 14,
    // 17.
    f.record.actors = {actor(11, ""), actor(10, "")};
    // A filled record gets its lists rebuilt, not appended to, so this entry must disappear.
    f.record.jobs = {"stale"};
    ASSERT_TRUE(backfill_fight_identities(f.store, f.record));
    EXPECT_EQ(f.record.actors[0].job_id, 17);
    EXPECT_EQ(f.record.actors[0].server_tag, "S2");
    EXPECT_EQ(f.record.actors[0].cp, 55);
    std::vector<std::string> jobs = {std::string(gamedata::class_job_name(5)), std::string(gamedata::class_job_name(2))};
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(f.record.jobs, jobs);
    EXPECT_EQ(f.record.job_ids, (std::vector<int32_t>{14, 17}));
    EXPECT_EQ(f.record.server_id, 2001);
    EXPECT_EQ(f.record.region, "KR");

    // Values already set are kept; an unchanged record keeps its lists.
    Fixture g;
    g.known(10, "Ab");
    g.store.data.own_char_name = "Ab";
    g.store.data.own_actor_id = 10;
    g.store.data.local_player_id = 10;
    g.store.data.local_server_id = 2001;
    g.store.data.region = "KR";
    g.record.server_id = 7;
    g.record.region = "EU";
    g.record.actors = {actor(10, "")};
    ASSERT_TRUE(backfill_fight_identities(g.store, g.record));
    EXPECT_EQ(g.record.server_id, 7);
    EXPECT_EQ(g.record.region, "EU");
    // Planted after the first run has filled everything: a rebuild would overwrite it, so its
    // survival shows that the second run left the lists alone.
    g.record.jobs = {"kept"};
    EXPECT_FALSE(backfill_fight_identities(g.store, g.record));
    EXPECT_EQ(g.record.jobs, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace history
