#include "analysis/pvp_roster.h"

#include <gtest/gtest.h>

#include "analysis/skill_codes.h"
#include "analysis/snapshot_json.h"
#include "store/data_storage.h"
#include "store/pvp.h"

namespace analysis {
namespace {

using store::EntityId;

constexpr EntityId kMe = 1000;

struct Roster : ::testing::Test {
    store::StoreHandle store = store::new_data_storage();
    store::DataStorage& d = store->data;

    void player(EntityId id, const std::string& name) {
        d.nicknames[id] = name;
        d.players.insert(id);
    }
    void me() {
        player(kMe, "Me");
        d.local_player_id = kMe;
    }
    // A hit as the store logs it, with the names the ids carry now.
    void hit(int64_t at, EntityId actor, EntityId target, uint32_t amount = 100, bool marked = false) {
        store::PvpHitLogEntry e;
        e.ts_ms = at;
        e.actor = actor;
        e.target = target;
        e.amount = amount;
        e.heal = marked;
        if (auto n = d.nicknames.find(actor); n != d.nicknames.end()) e.actor_name = n->second;
        if (auto n = d.nicknames.find(target); n != d.nicknames.end()) e.target_name = n->second;
        d.pvp_hit_log.push_back(e);
    }
    void party(int64_t at, std::vector<std::string> names) {
        d.party_rosters.push_back(store::PartyRosterEntry{at, 0, std::move(names)});
    }
    PvpTeamSnapshot query(int64_t now = 100'000) { return pvp_roster_query(*store, now); }
};

std::vector<std::string> names_of(const PvpTeam& team) {
    std::vector<std::string> out;
    for (const auto& m : team.members) out.push_back(m.name);
    return out;
}

const PvpTeamMember& member(const PvpTeamSnapshot& s, const std::string& name) {
    for (const PvpTeam* team : {&s.own, &s.opponents}) {
        for (const auto& m : team->members) {
            if (m.name == name) return m;
        }
    }
    static const PvpTeamMember none;
    ADD_FAILURE() << "no member " << name;
    return none;
}

using Names = std::vector<std::string>;

TEST_F(Roster, NothingKnownGivesTheEmptySnapshot) {
    player(2000, "Foe");
    hit(1'000, 2000, 2001);  // a stranger's hit, no local player
    const PvpTeamSnapshot s = query(5'000);
    std::string text;
    serialize_pvp_team_snapshot(s, text);
    EXPECT_EQ(text,
              R"({"nowMs":5000,"matchKey":null,"localId":0,"activeMs":0,)"
              R"("own":{"total":0,"perSecond":0.0,"members":[]},"opponents":{"total":0,"perSecond":0.0,"members":[]},)"
              R"("rosterConfirmed":false,"truncated":false,"ownPartyGroups":[]})");

    // A local id without a name keeps the roster empty too.
    d.local_player_id = kMe;
    d.pvp_hit_log_truncated = true;
    const PvpTeamSnapshot named = query();
    EXPECT_EQ(named.local_id, 1000);
    EXPECT_TRUE(named.truncated);
    EXPECT_TRUE(named.own.members.empty());
    EXPECT_TRUE(named.opponents.members.empty());
}

TEST_F(Roster, ArenaMatchWithTheLocalPlayerFixesBothSides) {
    me();
    player(2000, "Foe");
    player(1001, "Ally");
    d.class_by_name["Ally"] = 3;
    d.class_by_name["Foe"] = 1;  // the arena's job code goes first
    // Three teams, the third on our side by its marker; "Dup" appears twice
    // and the later entry decides its side and job code; 42 names no class.
    store::begin_pvp_match(*store, 500, {{"Me", "Ally", "Dup"}, {"Foe", "Idle", "Dup"}, {"Friend"}},
                           0x1'0000'0007, {1, 2, 1}, {{5, 42, 9}, {29, 44, 13}, {37}});
    // The arena resets the force roster and party log: these come after it.
    d.force_roster = store::ForceRoster{600, {store::ForceParty{{store::ForceMember{"Me"}}}}};
    d.own_char_name = "Me";
    hit(1'000, kMe, 2000, 300);
    hit(3'000, 2000, kMe, 200);
    hit(3'500, 2000, 1001, 100, true);  // marked: no total, no activity

    const PvpTeamSnapshot s = query();
    EXPECT_EQ(s.match_key, std::optional<uint32_t>(7));
    EXPECT_TRUE(s.roster_confirmed);
    EXPECT_TRUE(s.own_party_groups.empty());
    EXPECT_EQ(s.active_ms, 2'000);
    EXPECT_EQ(names_of(s.own), (Names{"Me", "Ally", "Friend"}));
    EXPECT_EQ(names_of(s.opponents), (Names{"Foe", "Dup", "Idle"}));
    EXPECT_EQ(s.own.total, 300);
    EXPECT_DOUBLE_EQ(s.own.per_second, 150.0);
    EXPECT_EQ(s.opponents.total, 200);

    EXPECT_EQ(member(s, "Me").job, class_job_name(0));
    EXPECT_EQ(member(s, "Me").id, 1000);
    EXPECT_EQ(member(s, "Ally").job, class_job_name(3));  // code 42: the roster class table
    EXPECT_EQ(member(s, "Foe").job, class_job_name(5));
    EXPECT_EQ(member(s, "Dup").job, class_job_name(2));
    EXPECT_EQ(member(s, "Idle").job, "");  // code 44, no other class source
    EXPECT_EQ(member(s, "Friend").job, class_job_name(8));
    EXPECT_EQ(member(s, "Idle").id, 0);
}

TEST_F(Roster, ArenaMatchIsIgnoredWithoutTheLocalPlayerOrBeforeTheStartMark) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> teams;
        int64_t entered_ms;
    };
    const Case cases[] = {
        {"local player in no team", {{"A", "B"}, {"C"}}, 0},
        {"start mark after the match start", {{"Me", "B"}, {"Foe"}}, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store = store::new_data_storage();
        store::DataStorage& fresh = store->data;
        store::begin_pvp_match(*store, 500, c.teams, 9, {1, 2});
        fresh.map_visit = store::MapVisit{1, c.entered_ms};
        fresh.nicknames[kMe] = "Me";
        fresh.players.insert(kMe);
        fresh.local_player_id = kMe;
        fresh.party_rosters.push_back(store::PartyRosterEntry{900, 0, {"Pal", "Me"}});
        const PvpTeamSnapshot s = pvp_roster_query(*store, 1'000);
        EXPECT_FALSE(s.match_key);
        EXPECT_TRUE(s.roster_confirmed);  // from the party log
        EXPECT_EQ(names_of(s.own), (Names{"Me", "Pal"}));
        EXPECT_TRUE(s.opponents.members.empty());
    }
}

TEST_F(Roster, OpponentGroupIsTheMostRecentAndMostDirectFoe) {
    me();
    player(1001, "Pal");
    player(3001, "X");
    player(4001, "A1");
    player(4002, "A2");
    player(5001, "B1");
    player(6001, "Stray");
    party(0, {"Me", "Pal"});
    party(0, {"Pal", "X"});    // shares a name with the roster: never the foe
    party(0, {"A1", "A2"});
    party(0, {"B1"});
    hit(9'000, 3001, 1001);    // X: latest of all
    hit(5'000, 1001, 4001);    // A1 fought Pal late
    hit(2'000, 5001, kMe);     // B1 fought the local player earlier
    hit(9'500, 6001, kMe);     // in no logged party: no row
    const PvpTeamSnapshot s = query();
    EXPECT_EQ(names_of(s.opponents), (Names{"B1"}));
    EXPECT_EQ(names_of(s.own), (Names{"Me", "Pal"}));
    // Stray has no side, so its hit is no fighting between the sides.
    EXPECT_EQ(member(s, "B1").total, 100);
    EXPECT_EQ(s.active_ms, 0);

    // Equal ranks: the later group in the log wins.
    d.pvp_hit_log.clear();
    hit(4'000, 1001, 4001);
    hit(4'000, 1001, 5001);
    EXPECT_EQ(names_of(query().opponents), (Names{"B1"}));
    d.party_rosters.erase(d.party_rosters.begin() + 2);  // A1's group now last
    d.party_rosters.push_back(store::PartyRosterEntry{0, 0, {"A1", "A2"}});
    EXPECT_EQ(names_of(query().opponents), (Names{"A1", "A2"}));
}

TEST_F(Roster, TotalsCountOnlyHitsAcrossTheSides) {
    d.nicknames[kMe] = "B";
    d.players.insert(kMe);
    d.local_player_id = kMe;
    player(1001, "Abc");
    player(1002, "Ab");
    player(2000, "Foe");
    player(2001, "Lurker");
    player(2002, "Nobody");
    party(0, {"B", "Abc", "Ab"});
    party(0, {"Foe"});
    d.pvp_events.push_back(store::PvpEvent{500, 2001});  // Lurker: known from the PvP records only

    hit(0, kMe, 2000);
    hit(30'000, 1001, 2000);          // 30 s later: counts 10 s
    hit(31'000, 1002, 2000);
    hit(31'100, 2000, 1001, 50);
    hit(31'200, kMe, 1001, 999);      // same side
    hit(31'300, kMe, kMe, 999);       // self
    hit(31'400, 1001, 2000, 999, true);  // marked
    hit(31'500, 2001, 1002, 70);      // Lurker: fighting, but no row
    hit(31'600, 2002, 1002, 999);     // Nobody has no side
    const PvpTeamSnapshot s = query();
    EXPECT_EQ(s.active_ms, 10'000 + 1'000 + 100 + 400);
    EXPECT_EQ(names_of(s.own), (Names{"Ab", "Abc", "B"}));
    for (const auto& m : s.own.members) EXPECT_EQ(m.total, 100) << m.name;
    EXPECT_EQ(s.own.total, 300);
    EXPECT_DOUBLE_EQ(s.own.per_second, 300 / 11.5);
    EXPECT_EQ(names_of(s.opponents), (Names{"Foe"}));
    EXPECT_EQ(s.opponents.total, 50);

    // A single hit: no active time, totals over one second.
    d.pvp_hit_log.clear();
    hit(1'000, kMe, 2000, 250);
    const PvpTeamSnapshot one = query();
    EXPECT_EQ(one.active_ms, 0);
    EXPECT_DOUBLE_EQ(member(one, "B").per_second, 250.0);
    EXPECT_DOUBLE_EQ(one.own.per_second, 250.0);
}

TEST_F(Roster, EventsOutsideTheWindowOrUnderAnOldNameAreLeftOut) {
    me();
    player(2000, "Foe");
    player(2001, "Renamed");
    d.players.insert(7000);  // a summon of Foe's
    d.summon_owner[7000] = 2000;
    player(8000, "Beast");
    d.mob_codes[8000] = 2'100'000;
    party(5'000, {"Me"});
    party(5'000, {"Foe", "Renamed", "Beast"});
    d.map_visit = store::MapVisit{1, 5'000};

    hit(4'999, kMe, 2000, 1'000);   // before the window
    hit(6'000, 7000, kMe, 40);       // the summon's hit is its owner's
    hit(6'500, kMe, 2001, 500);
    d.pvp_hit_log.back().target_name = "OldName";  // recorded under another name
    hit(7'000, kMe, 8000, 500);      // a mob code
    hit(7'000, kMe, 2000, 60);
    const PvpTeamSnapshot s = query();
    EXPECT_EQ(member(s, "Foe").total, 40);
    EXPECT_EQ(member(s, "Foe").id, 2000);
    EXPECT_EQ(member(s, "Me").total, 60);
    EXPECT_EQ(s.active_ms, 1'000);
    EXPECT_EQ(member(s, "Renamed").total, 0);
}

TEST_F(Roster, MemberHealthDeathIdsAndEffects) {
    me();
    player(2000, "Old");
    player(2001, "Zero");
    player(2002, "Twin");
    player(2003, "Twin");
    player(2004, "Buffed");
    party(1'000, {"Me"});
    party(1'000, {"Old", "Zero", "Twin", "Buffed"});
    d.map_visit = store::MapVisit{1, 1'000};
    hit(2'000, kMe, 2000);
    hit(2'100, kMe, 2001);
    hit(2'200, kMe, 2004);

    d.current_hp[2000] = 500;
    d.hp_updated_ms[2000] = 900;  // read before the window
    d.max_hp[2000] = 9'000;
    d.dead.insert(2000);
    d.death_time_ms[2000] = 1'500;
    d.current_hp[2001] = 0;
    d.hp_updated_ms[2001] = 1'200;
    d.max_hp[2002] = 7;
    d.gear_score_by_entity[2002] = 3'000;
    d.gear_score_by_entity[2004] = 3'100;
    d.combat_power_by_entity[2004] = 0;  // not above 0: absent
    d.class_by_entity[2004] = 6;
    // One buff (its own), one debuff from Me, one long over, one toggle.
    store::ActiveEffect buff{std::nullopt, 3u, 1'000, 90'000, 5, 101, 2004};
    store::ActiveEffect debuff{77u, std::nullopt, 1'000, 200'000, 0, 102, kMe};
    store::ActiveEffect over{std::nullopt, std::nullopt, 1'000, 2'000, 0, 103, 2004};
    store::ActiveEffect toggle{std::nullopt, std::nullopt, 1'000, store::kToggleEndMs, 0, 104, 2004};
    d.effects_by_entity[2004] = {{1, buff}, {2, debuff}, {3, over}, {4, toggle}};

    const PvpTeamSnapshot s = query(50'000);
    const PvpTeamMember& old = member(s, "Old");
    EXPECT_FALSE(old.hp);
    EXPECT_EQ(old.max_hp, std::optional<int64_t>(9'000));
    EXPECT_TRUE(old.dead);  // the dead set, with a death in the window

    const PvpTeamMember& zero = member(s, "Zero");
    EXPECT_EQ(zero.hp, std::optional<int64_t>(0));
    EXPECT_TRUE(zero.dead);

    const PvpTeamMember& twin = member(s, "Twin");  // two ids, no event: none
    EXPECT_EQ(twin.id, 0);
    EXPECT_FALSE(twin.gs);
    EXPECT_FALSE(twin.max_hp);
    EXPECT_FALSE(twin.hp);
    EXPECT_FALSE(twin.dead);

    const PvpTeamMember& buffed = member(s, "Buffed");
    EXPECT_EQ(buffed.id, 2004);
    EXPECT_EQ(buffed.gs, std::optional<int64_t>(3'100));
    EXPECT_FALSE(buffed.cp);
    EXPECT_EQ(buffed.job, class_job_name(6));
    ASSERT_EQ(buffed.buffs.size(), 1u);
    EXPECT_EQ(buffed.buffs[0].skill_code, 101u);
    EXPECT_EQ(buffed.buffs[0].remaining_ms, 40'000);
    EXPECT_EQ(buffed.buffs[0].duration_ms, 89'000);
    EXPECT_EQ(buffed.buffs[0].stack_count, std::optional<uint32_t>(3));
    EXPECT_FALSE(buffed.buffs[0].abnormal_id);
    ASSERT_EQ(buffed.debuffs.size(), 1u);
    EXPECT_EQ(buffed.debuffs[0].abnormal_id, std::optional<uint32_t>(77));
    EXPECT_FALSE(buffed.debuffs[0].stack_count);

    // Once the twins fight, the events tie the name to the id seen last; on
    // equal times the greater id wins.
    hit(2'500, 2002, kMe);
    hit(2'400, 2003, kMe);
    EXPECT_EQ(member(query(50'000), "Twin").id, 2002);
    hit(2'500, 2003, kMe);
    EXPECT_EQ(member(query(50'000), "Twin").id, 2003);
}

TEST_F(Roster, OwnPartyGroupsKeepTheOwnSideOfTheForce) {
    me();
    d.own_char_name = "Me";
    player(1001, "Pal");
    party(0, {"Me", "Pal"});
    store::ForceParty first{{store::ForceMember{"Me"}, store::ForceMember{"Pal"}, store::ForceMember{"Guest"}}};
    store::ForceParty second{{store::ForceMember{"Stranger"}}};
    d.force_roster = store::ForceRoster{10, {first, second}};
    const PvpTeamSnapshot s = query();
    EXPECT_TRUE(s.roster_confirmed);
    ASSERT_EQ(s.own_party_groups.size(), 1u);
    EXPECT_EQ(s.own_party_groups[0], (Names{"Me", "Pal"}));

    // A force recorded before the start mark does not count.
    d.map_visit = store::MapVisit{1, 11};
    EXPECT_TRUE(query().own_party_groups.empty());
}

TEST(ArenaJobCodes, MapToClassesByRange) {
    const std::pair<uint32_t, uint8_t> cases[] = {
        {0, 9}, {4, 9}, {5, 0}, {8, 0}, {9, 1}, {12, 1}, {13, 2}, {17, 3}, {20, 3}, {21, 6}, {24, 6}, {25, 4},
        {28, 4}, {29, 5}, {32, 5}, {33, 7}, {36, 7}, {37, 8}, {40, 8}, {41, 9}, {44, 9}, {45, 8}, {48, 8}, {49, 9},
    };
    for (const auto& [code, cls] : cases) EXPECT_EQ(class_of_arena_job_code(code), cls) << code;
}

}  // namespace
}  // namespace analysis
