/*
 * Checks the rebuilding of a fight's damage from its replay events. A Fight gathers a saved
 * record, replay data and an NPC name table through chained helpers, and rebuild() hands all three
 * to rebuild_replay_damage. A table of cases compares the credited hits, the unassigned damage and
 * the add targets. Separate tests cover hit order, agreement with the saved totals, owner
 * resolution and class matching.
 */
#include "replay_view/replay_damage.h"

#include <gtest/gtest.h>

#include "store/registry.h"

namespace replay_view {
namespace {

constexpr int32_t kBoss = 1000;
constexpr int32_t kBossCode = 2000;
constexpr int32_t kMobCode = 500;

// A fight window of 100..200 ms against the boss, with helpers to add
// record actors, replay actors and hits.
struct Fight {
    history::FightRecord record;
    replay::ReplayData data;
    store::NpcNameTable npc;

    Fight() {
        record.target_id = kBoss;
        record.mob_code = kBossCode;
        data.fight_start_ms = 100;
        data.end_ms = 200;
        npc.npcs[kMobCode] = {"Mob", false};
        npc.npcs[kBossCode] = {"Boss", true};
        // The boss is a replay actor like the others, with its mob code but no owner.
        entity(kBoss, kBossCode);
    }
    // Puts the player in both the record and the replay, whereas entity() adds to the replay
    // alone. An entity is therefore never a record actor, and its hits need an owner or a class
    // match to be credited.
    Fight& player(int32_t id, std::string nickname, std::string job = "", int32_t job_id = 0) {
        analysis::DetailsActorSummary a;
        a.actor_id = id;
        a.nickname = std::move(nickname);
        a.job = std::move(job);
        a.job_id = job_id;
        record.actors.push_back(a);
        // The nickname is read back from the record because the parameter has already been moved
        // from.
        data.actors.push_back({id, record.actors.back().nickname, std::nullopt, std::nullopt, id});
        return *this;
    }
    Fight& entity(int32_t id, std::optional<int32_t> mob_code = {}, std::optional<int32_t> owner = {}) {
        data.actors.push_back({id, "", mob_code, owner, id});
        return *this;
    }
    Fight& hit(int64_t at, int32_t actor, int32_t target, int64_t amount, int32_t skill = 11000000) {
        replay::HitEvent h;
        h.at_ms = at;
        h.actor = actor;
        h.target = target;
        h.amount = amount;
        h.skill = skill;
        data.events.push_back(h);
        return *this;
    }
    // Adds one saved skill row; an actor may have several, and their damage is summed when totals
    // are compared.
    Fight& saved(int32_t actor, int32_t dmg) {
        analysis::DetailSkillEntry row;
        row.actor_id = actor;
        row.dmg = dmg;
        record.details.skills.push_back(row);
        return *this;
    }
    ReplayDamage rebuild() const { return rebuild_replay_damage(record, data, &npc); }
};

// Reduces the hits to amount and credited actor. Many cases use powers of two as amounts, so a
// wrong sum shows which hits went astray.
std::vector<std::pair<int64_t, int32_t>> credited(const ReplayDamage& d) {
    std::vector<std::pair<int64_t, int32_t>> out;
    for (const auto& h : d.hits) out.emplace_back(h.amount, h.actor);
    return out;
}

using Credits = std::vector<std::pair<int64_t, int32_t>>;

// The fight is held by shared_ptr, so copying a Case into the vector does not copy its fight.
struct Case {
    const char* name;
    std::shared_ptr<Fight> fight;
    Credits credits;            // (amount, credited actor) in hit order
    int64_t unassigned;
    std::vector<int32_t> adds;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        // Both ends of the 100..200 window count. The hits at 99 and 201 are dropped altogether:
        // their 4 and 8 are not in the unassigned damage either.
        f.player(1, "Ab").hit(100, 1, kBoss, 1).hit(200, 1, kBoss, 2).hit(99, 1, kBoss, 4).hit(201, 1, kBoss, 8);
        replay::HitEvent heal;
        heal.at_ms = 150, heal.actor = 1, heal.target = kBoss, heal.amount = 16, heal.heal = true;
        // Copied from the heal with the flag cleared, so that resource_kind alone keeps it out.
        // The zero hit below clears that too and is left with no amount.
        replay::HitEvent resource = heal;
        resource.heal = false, resource.resource_kind = 1;
        replay::HitEvent zero = resource;
        zero.resource_kind = 0, zero.amount = 0;
        f.data.events.insert(f.data.events.end(), {heal, resource, zero});
        out.push_back({"inclusive window, heals and resource hits left out", fp, {{1, 1}, {2, 1}}, 0, {}});
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        // 11 leads to 10 and then to player 1, while 12 and 13 own each other, so the hit of 4
        // finds no player.
        f.player(1, "Ab").entity(10, {}, 1).entity(11, {}, 10).entity(12, {}, 13).entity(13, {}, 12);
        f.hit(110, 10, kBoss, 1).hit(120, 11, kBoss, 2).hit(130, 12, kBoss, 4);
        out.push_back({"owner chains resolve, loops stay unassigned", fp, {{1, 1}, {2, 1}}, 4, {}});
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        f.player(1, "Ab", "마도성").player(2, "Cd", "검성").entity(20);
        // Entity 20 has neither owner nor mob code, so only its skill can place it: 15200001
        // begins with 15, the family of player 1's class.
        f.hit(110, 1, kBoss, 1).hit(111, 2, kBoss, 1).hit(120, 20, kBoss, 5, 15200001);
        out.push_back({"summon family credits the one player of its class", fp, {{1, 1}, {1, 2}, {5, 1}}, 0, {}});
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        f.player(1, "Ab", "", 15).entity(20).hit(110, 1, kBoss, 1).hit(120, 20, kBoss, 5, 152050);
        out.push_back({"short code counts as its family, class by jobId", fp, {{1, 1}, {5, 1}}, 0, {}});
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        // Same set-up as the case above except for the skill code: 150000 also begins with 15, yet
        // it gives no class.
        f.player(1, "Ab", "", 15).entity(20).hit(110, 1, kBoss, 1).hit(120, 20, kBoss, 5, 150000);
        out.push_back({"a lone short code gives no class", fp, {{1, 1}}, 5, {}});
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        // One player has the class by job name and the other by job id 15. Both count, so the
        // match is ambiguous.
        f.player(1, "Ab", "마도성").player(2, "Cd", "", 15).entity(20);
        f.hit(110, 1, kBoss, 1).hit(111, 2, kBoss, 1).hit(120, 20, kBoss, 5, 15200001);
        out.push_back({"two players of the class leave the hit unassigned", fp, {{1, 1}, {1, 2}}, 5, {}});
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        // Skill 15200001 alone would point to family 15; the mob code wins and the job 16 player
        // gets the 5.
        f.player(1, "Ab", "", 16).entity(20, 2920704).hit(110, 1, kBoss, 1).hit(120, 20, kBoss, 5, 15200001);
        out.push_back({"spirit mob code is class 6 whatever its skills", fp, {{1, 1}, {5, 1}}, 0, {}});
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        f.player(1, "Ab", "정령성").entity(20).hit(110, 1, kBoss, 1).hit(120, 20, kBoss, 5, 161000).hit(121, 20, kBoss, 6, 120000);
        out.push_back({"class-6 skills with short codes", fp, {{1, 1}, {5, 1}, {6, 1}}, 0, {}});
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        // The entity's skills are judged together. 161000 was credited in the case above, but
        // beside 11000000 it is not, and 5 + 6 = 11 stays unassigned.
        f.player(1, "Ab", "정령성").entity(20).hit(110, 1, kBoss, 1).hit(120, 20, kBoss, 5, 161000).hit(121, 20, kBoss, 6, 11000000);
        out.push_back({"class-6 skill beside a class skill goes to the family test", fp, {{1, 1}}, 11, {}});
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        f.player(1, "Ab").player(2, "Cd").entity(30, kMobCode).entity(31, kMobCode).entity(32, kBossCode);
        // Mob 30 is hit by player 1, who also hits the boss, so it is an add. Mob 31 is hit only
        // by player 2, who never does. The 4, 8 and 16 are ignored, not unassigned.
        f.hit(110, 1, kBoss, 1).hit(120, 1, 30, 2).hit(130, 2, 31, 4).hit(140, 1, 32, 8).hit(150, 1, 2, 16);
        out.push_back({"adds only through boss hitters, plain NPC names, not record actors", fp, {{1, 1}, {2, 1}}, 0, {30}});
    }
    for (const std::optional<bool> adds : {std::optional<bool>{false}, std::optional<bool>{true}}) {
        // A record without the field (saved before it was kept) counts adds.
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        f.record.boss_adds = adds;
        f.player(1, "Ab").entity(30, kMobCode).hit(110, 1, kBoss, 1).hit(120, 1, 30, 2);
        if (*adds) {
            out.push_back({"a fight saved counting adds", fp, {{1, 1}, {2, 1}}, 0, {30}});
        } else {
            out.push_back({"a fight saved with adds off counts the boss alone", fp, {{1, 1}}, 0, {}});
        }
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        // boss_adds is unset here, which would count adds; the field boss code alone rules them
        // out.
        f.npc.field_boss_codes.insert(kBossCode);
        f.player(1, "Ab").entity(30, kMobCode).hit(110, 1, kBoss, 1).hit(120, 1, 30, 2);
        out.push_back({"field boss fights count no adds", fp, {{1, 1}}, 0, {}});
    }
    {
        // The saved fight counts such a mob with the boss, so the rebuild must too.
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        f.player(1, "Ab").entity(30, 777).hit(110, 1, kBoss, 1).hit(120, 1, 30, 2);
        out.push_back({"a mob code missing from the name table is an add", fp, {{1, 1}, {2, 1}}, 0, {30}});
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        // Player 1 is in the record, but a nickname of digits does not count as a name, so the 3
        // is unassigned.
        f.player(1, "12345").player(2, "Ab").hit(110, 1, kBoss, 3).hit(120, 2, kBoss, 1);
        out.push_back({"digits-only actors are not named", fp, {{1, 2}}, 3, {}});
    }
    {
        auto fp = std::make_shared<Fight>();
        Fight& f = *fp;
        f.data.actors.clear();
        f.player(1, "Ab");
        // player() has added a replay actor as well, so the list is emptied again to leave the
        // record actor alone. Dealer 1 is then credited by its own id, while 7 is not in the
        // record.
        f.data.actors.clear();
        f.hit(110, 1, kBoss, 1).hit(120, 7, kBoss, 2);
        out.push_back({"no replay actors: hits credited to their dealers", fp, {{1, 1}}, 2, {}});
    }
    return out;
}

TEST(ReplayDamage, EdgeCaseTable) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const ReplayDamage d = c.fight->rebuild();
        EXPECT_EQ(credited(d), c.credits);
        EXPECT_EQ(d.unassigned_damage, c.unassigned);
        EXPECT_EQ(d.add_targets, c.adds);
    }
}

TEST(ReplayDamage, HitsCarrySourceAndAddFlagInTimeOrder) {
    Fight f;
    f.player(1, "Ab").entity(10, {}, 1).entity(30, kMobCode);
    // Hits are added out of time order. The result is sorted by time, and the two at 120 keep the
    // order they were added in.
    f.hit(150, 10, kBoss, 1).hit(120, 1, 30, 2).hit(120, 1, kBoss, 3);
    const auto d = f.rebuild();
    ASSERT_EQ(d.hits.size(), 3u);
    EXPECT_EQ(d.hits[0], (ReplayHit{120, 2, 1, 1, 30, true}));
    EXPECT_EQ(d.hits[1], (ReplayHit{120, 3, 1, 1, kBoss, false}));
    // The credited actor is the owner 1, while the source stays the summon 10 that dealt the hit.
    EXPECT_EQ(d.hits[2], (ReplayHit{150, 1, 1, 10, kBoss, false}));
    // Names are keyed by mob code, not by the entity id used in add_targets.
    EXPECT_EQ(d.add_names, (std::vector<std::pair<int32_t, std::string>>{{kMobCode, "Mob"}}));
    // An add whose code the table lacks has no name to give.
    f.entity(31, 777).hit(160, 1, 31, 4);
    EXPECT_EQ(f.rebuild().add_targets, (std::vector<int32_t>{30, 31}));
    EXPECT_EQ(f.rebuild().add_names.size(), 1u);
}

TEST(ReplayDamage, TotalsAgainstTheRecord) {
    Fight f;
    f.player(1, "Ab").player(2, "Cd").player(3, "999");
    f.hit(110, 1, kBoss, 10).hit(120, 2, kBoss, 20).hit(130, 1, kBoss, 5);
    // Player 1 matches because 7 + 8 = 10 + 5, and player 2 with 20. The 50 saved for the
    // digits-only actor has no hits behind it, yet does not break the match.
    f.saved(1, 7).saved(1, 8).saved(2, 20).saved(3, 50);
    EXPECT_TRUE(f.rebuild().matches_history);
    // Row 2 is player 2's, so 21 is now set against 20 from the replay.
    f.record.details.skills[2].dmg = 21;
    EXPECT_FALSE(f.rebuild().matches_history);

    Fight none;
    none.hit(110, 1, kBoss, 10);
    const auto d = none.rebuild();
    // With no record actors there is nothing to disagree with, so the totals match even though the
    // 10 is unassigned. Unassigned hits are not listed in hits.
    EXPECT_TRUE(d.matches_history);
    EXPECT_EQ(d.unassigned_damage, 10);
    EXPECT_TRUE(d.hits.empty());
}

TEST(ReplayDamage, OwnerResolutionAndClassMatching) {
    std::vector<replay::Actor> actors = {{1, "P", {}, {}, 1}, {2, "", {}, 1, 2}, {3, "", {}, {}, 1},
                                 {4, "", {}, 5, 4}, {5, "", {}, 4, 5}, {6, "", {}, -1, 6}};
    ActorIndex index;
    // The index points into the vector, so actors must not grow or go away while it is in use.
    for (const auto& a : actors) index[a.id] = &a;
    EXPECT_EQ(resolve_replay_owner(2, index), 1);   // by owner
    EXPECT_EQ(resolve_replay_owner(3, index), 1);   // by canonical id
    EXPECT_EQ(resolve_replay_owner(4, index), 0);   // loop
    EXPECT_EQ(resolve_replay_owner(6, index), 6);   // negative owner
    EXPECT_EQ(resolve_replay_owner(77, index), 77); // unknown
    EXPECT_EQ(resolve_replay_owner(2, {}), 2);

    analysis::DetailsActorSummary a{.actor_id = 1, .nickname = "A", .job = "궁성"};
    analysis::DetailsActorSummary b{.actor_id = 2, .nickname = "B", .job_id = 14};
    // Neither this job name nor this job id is known, which gives 9. The other two reach class 2
    // by different ways, one by name and one by id.
    analysis::DetailsActorSummary c{.actor_id = 3, .nickname = "C", .job = "x", .job_id = 99};
    NamedActors named = {{1, &a}, {2, &b}, {3, &c}};
    EXPECT_EQ(record_actor_class(a), 2);
    EXPECT_EQ(record_actor_class(b), 2);
    EXPECT_EQ(record_actor_class(c), 9);
    IdSet ids = {1, 2, 3};
    auto it = ids.cbegin();
    // The loop ends only because each call moves `it` past the match it returns; the class 9
    // player is passed over, which leaves two matches.
    int matches = 0;
    while (next_class_match(named, 2, it, ids.cend())) ++matches;
    EXPECT_EQ(matches, 2);
}

}  // namespace
}  // namespace replay_view
