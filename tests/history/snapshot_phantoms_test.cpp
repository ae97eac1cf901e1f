/*
 * Saved boss rows whose actor is no recognisable player are folded into a player of the same
 * class, dropped with their damage taken off the total, or left alone, and these tests pin down
 * which. A test fills a SnapshotStore, turns rows into a BossCandidate through candidate(), which
 * runs build_identities, and then calls merge_phantoms, which changes the candidate in place.
 * Folding and dropping both come out of that one call, so the rows, the names and the total are
 * read back afterwards. The choice of player, the buff lookup and the region decision are also
 * tested by direct calls.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "history/boss_snapshot.h"
#include "logging/logger.h"
#include "snapshot_fixture.h"

namespace history {
namespace {

using fixture::kBoss;
using fixture::SnapshotStore;

// A party-buff catalogue key (skill id rounded to 10,000).
constexpr uint32_t kCataloguedBuffSkill = 12780001;

SkillRow phantom_row(EntityId actor, uint32_t code, int32_t dmg, bool dot = false, int32_t min_dmg = 0) {
    SkillRow r;
    r.actor_id = static_cast<int32_t>(actor);
    r.code = static_cast<int32_t>(code);
    r.dmg = dmg;
    // A fixed time of 1 lets a fold be counted: two rows folded into one show a time of 2.
    r.time = 1;
    r.min_dmg = min_dmg;
    r.is_dot = dot;
    return r;
}

// A candidate after the identity step over these rows.
BossCandidate candidate(SnapshotStore& f, std::vector<SkillRow> rows, int64_t total) {
    BossCandidate c;
    c.target = kBoss;
    c.nicknames = f.s.nicknames;
    c.owners = f.s.summon_owner;
    c.details.skills = std::move(rows);
    // Names, owners and rows have to be in place before this step, because merge_phantoms is
    // called on the identities it builds.
    build_identities(*f.calc, c);
    // The total comes from the caller and is not summed from the rows, so a case can make the two
    // disagree, as with a total of 800 over rows worth 1201.
    c.total_damage = total;
    return c;
}

// Answers 0 both for an actor without rows and for rows worth nothing. The tests give their rows
// positive damage, so a 0 here means that the rows have left the actor.
int64_t damage_of(const BossCandidate& c, EntityId actor) {
    int64_t sum = 0;
    for (const auto& r : c.details.skills)
        if (r.actor_id == static_cast<int32_t>(actor)) sum += r.dmg;
    return sum;
}

TEST(ChooseSameClassPlayer, TiesGoToTheLaterPlayer) {
    EXPECT_EQ(choose_same_class_player({1}, {{1, 5}}), 1u);
    EXPECT_EQ(choose_same_class_player({1, 2}, {{1, 500}, {2, 500}}), 2u);
    EXPECT_EQ(choose_same_class_player({1, 2}, {{1, 501}, {2, 500}}), 1u);
    // The only damage entry belongs to 9, who is not a member. Players 1, 2 and 3 therefore tie at
    // 0 and the last one wins.
    EXPECT_EQ(choose_same_class_player({1, 2, 3}, {{9, 5}}), 3u) << "missing members count 0";
    // Player 1 at -1 is below player 2, who has no entry and counts as 0.
    EXPECT_EQ(choose_same_class_player({1, 2}, {{1, -1}}), 2u);
    EXPECT_EQ(choose_same_class_player({1, 2}, {}), 2u) << "no damage known: the last";
}

TEST(PhantomMerge, TwoPhantomsGoToOneSameClassPlayer) {
    SnapshotStore f;
    f.name(1, "PlayerOne");
    f.name(2, "PlayerTwo");
    // Players of class 0 with two codes each; two nameless phantoms of class 0.
    auto c = candidate(f,
                       {phantom_row(1, 11010000, 250), phantom_row(1, 11020000, 250), phantom_row(2, 11010000, 250),
                        phantom_row(2, 11020000, 250), phantom_row(30, 11030000, 40), phantom_row(31, 11030000, 60)},
                       1100);
    // The capture has to exist before the merge, or the log line checked next would be missed.
    logging::LogCapture log;
    merge_phantoms(*f.calc, c);
    EXPECT_EQ(log.matching("[PHANTOM_MERGE] collapsed 2 phantom effect actor(s) into same-class players").size(), 1u);
    const int64_t one = damage_of(c, 1), two = damage_of(c, 2);
    // Both players start with 250 + 250 = 500. The phantoms' 40 + 60 go together to one of them,
    // and which one is left open; a split such as 540 and 560 would fail.
    EXPECT_TRUE((one == 600 && two == 500) || (one == 500 && two == 600)) << one << " " << two;
    EXPECT_EQ(damage_of(c, 30) + damage_of(c, 31), 0);
    EXPECT_FALSE(c.actor_names.contains(30));
    // Folding moves damage between actors and leaves the total alone: 4 x 250 + 40 + 60 = 1100
    // before and after.
    EXPECT_EQ(c.total_damage, 1100);
    const auto merged = std::count_if(c.details.skills.begin(), c.details.skills.end(),
                                      [](const SkillRow& r) { return r.code == 11030000; });
    EXPECT_EQ(merged, 1) << "both phantom rows fold into one row";
}

TEST(PhantomMerge, NamedSingleCodeActorMergedWithFold) {
    SnapshotStore f;
    f.name(1, "Ele");
    f.name(2, "Spirit");
    // The player's row shares its code with the phantom's row and carries its own name, job and
    // hit time, so the checks below can tell which side's values survive the fold.
    SkillRow player_row = phantom_row(1, 16001100, 100, false, 0);
    player_row.name = "player's";
    player_row.job = "정령성";
    player_row.hit_timestamps = {5};
    auto c = candidate(f,
                       {player_row, phantom_row(1, 16010000, 100), phantom_row(1, 16020000, 100),
                        phantom_row(2, 16001100, 70, false, 35)},
                       370);
    merge_phantoms(*f.calc, c);
    // Actor 2 has a nickname, yet its single code still gets it merged: a name alone does not keep
    // an actor apart.
    EXPECT_EQ(damage_of(c, 2), 0);
    EXPECT_EQ(damage_of(c, 1), 370);
    const auto merged = std::find_if(c.details.skills.begin(), c.details.skills.end(),
                                     [](const SkillRow& r) { return r.code == 16001100; });
    ASSERT_NE(merged, c.details.skills.end());
    // Damage is added, 100 + 70, and so is time, 1 + 1. The other fields keep the player's values.
    EXPECT_EQ(merged->dmg, 170);
    EXPECT_EQ(merged->time, 2);
    EXPECT_EQ(merged->min_dmg, 0) << "a stored zero minimum stays";
    EXPECT_EQ(merged->name, "player's");
    EXPECT_EQ(merged->job, "정령성");
    EXPECT_EQ(merged->hit_timestamps, (std::vector<int64_t>{5}));
}

TEST(PhantomMerge, ListedOrBuffedOrRealActorsStay) {
    struct Case {
        const char* what;
        bool listed;
        bool buffed;
        std::vector<uint32_t> codes;
        // False means that the actor's rows must still stand under its own id after the merge.
        bool merged;
    };
    const Case cases[] = {
        {"plain phantom", false, false, {11030000}, true},
        {"listed", true, false, {11030000}, false},
        {"catalogued buff", false, true, {11030000}, false},
        {"two ordinary codes", false, false, {11030000, 11040000}, false},
        {"two codes, one an effect code", false, false, {11030000, 1005}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new store for each case keeps a listing or a buff from reaching the next one.
        SnapshotStore f;
        f.name(1, "Gladi");
        constexpr EntityId kPhantom = 40;
        if (k.listed) f.listed(kPhantom);
        if (k.buffed) {
            // The phantom is the holder of this buff; being the caster is tested in
            // CataloguedBuffAsCasterKeeps.
            store::BuffRecord buff;
            buff.entity_id = static_cast<int32_t>(kPhantom);
            buff.skill_code = kCataloguedBuffSkill;
            buff.end_ms = 10;
            f.s.ended_buffs.push_back(buff);
        }
        // The player gets two ordinary codes, since the table shows that an actor with two such
        // codes stays and one with a single code is merged.
        std::vector<SkillRow> rows = {phantom_row(1, 11010000, 100), phantom_row(1, 11020000, 100)};
        for (uint32_t code : k.codes) rows.push_back(phantom_row(kPhantom, code, 10));
        auto c = candidate(f, rows, 300);
        merge_phantoms(*f.calc, c);
        // Phantom rows carry 10 damage each, so a sum of 0 proves that they moved.
        EXPECT_EQ(damage_of(c, kPhantom) == 0, k.merged);
    }
}

TEST(PhantomDrop, RulesAndLowerBound) {
    struct Case {
        const char* what;
        std::vector<SkillRow> rows;
        bool local;
        int64_t total;
        // When true, the rows, the name entry and the log line are all checked for the drop.
        bool dropped;
        // 5000 - 1200 leaves 3800. With a total of 800 and rows worth 1201 the subtraction would
        // give -401, and the result is held at 1.
        int64_t total_after;
    };
    const Case cases[] = {
        {"DoT only, no class: dropped", {phantom_row(50, 3000001, 1200, true)}, false, 5000, true, 3800},
        {"one player code: dropped, total bounded below",
         {phantom_row(50, 3000001, 1200), phantom_row(50, 2000, 1)}, false, 800, true, 1},
        {"two player codes: kept", {phantom_row(50, 3000001, 600), phantom_row(50, 3000002, 600)}, false, 5000, false,
         5000},
        {"the local player: kept", {phantom_row(50, 3000001, 1200, true)}, true, 5000, false, 5000},
        {"a class: kept", {phantom_row(50, 11010000, 1200, true), phantom_row(50, 101000, 5)}, false, 5000, false,
         5000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SnapshotStore f;
        if (k.local) f.local(50);
        // Actor 50 is the only actor here, so there is no player to fold it into and the choice is
        // between keeping and dropping.
        auto c = candidate(f, k.rows, k.total);
        logging::LogCapture log;
        merge_phantoms(*f.calc, c);
        EXPECT_EQ(c.details.skills.empty(), k.dropped);
        EXPECT_EQ(c.actor_names.contains(50), !k.dropped);
        EXPECT_EQ(c.total_damage, k.total_after);
        EXPECT_EQ(log.matching("[PHANTOM_DROP] dropped 1 unidentifiable actor(s) {50} from the saved record").size(),
                  k.dropped ? 1u : 0u);
    }
}

TEST(PhantomDrop, CataloguedBuffAsCasterKeeps) {
    // Actor 7 is the caster and actor 3 the holder: having cast a catalogued buff is enough.
    EXPECT_TRUE(has_catalogued_buff(7, {{.entity_id = 3, .skill_code = kCataloguedBuffSkill, .caster_id = 7}}, false));
    EXPECT_FALSE(has_catalogued_buff(7, {{.entity_id = 3, .skill_code = 11010000, .caster_id = 7}}, false));
    EXPECT_FALSE(has_catalogued_buff(7, {{.entity_id = 3, .skill_code = kCataloguedBuffSkill, .caster_id = 8}}, false));
    // The same skill code on the holder itself does not count once the last argument selects the
    // global catalogue, because the record has no abnormal id.
    EXPECT_FALSE(has_catalogued_buff(3, {{.entity_id = 3, .skill_code = kCataloguedBuffSkill}}, true))
        << "the global catalogue needs an abnormal id";
}

TEST(GlobalRegion, RegionThenServerId) {
    struct Case {
        std::optional<std::string> region;
        std::optional<uint16_t> server;
        bool global;
    };
    // " nae " shows that blanks and letter case do not matter in a region. Without a region the
    // server id decides: 2550 is global, while 1100, 1151, 1600 and 3101 are not. With neither
    // known the answer is no.
    const Case cases[] = {
        {"EU", std::nullopt, true},  {" nae ", std::nullopt, true}, {"KR", 1101, true}, {std::nullopt, 1151, false},
        {std::nullopt, 2550, true},  {std::nullopt, 1600, false},   {std::nullopt, 3101, false},
        {"TW", std::nullopt, false}, {std::nullopt, std::nullopt, false}, {std::nullopt, 1100, false},
    };
    for (const Case& k : cases) {
        SnapshotStore f;
        f.s.region = k.region;
        f.s.local_server_id = k.server;
        EXPECT_EQ(is_global_region(*f.store), k.global) << k.region.value_or("-") << " " << k.server.value_or(0);
    }
}

}  // namespace
}  // namespace history
