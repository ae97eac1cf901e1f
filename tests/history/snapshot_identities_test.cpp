/*
 * Checks who counts as part of a boss fight and what is derived about them. party_filter_keeps
 * decides on one actor, filter_party applies party rules to a whole BossCandidate, and
 * class_from_skill_code turns a skill code into a class. The filter_party tests put party sets and
 * roster classes into a SnapshotStore and rows and nicknames into the candidate, then read totals,
 * names and classes back from that candidate.
 */
#include <gtest/gtest.h>

#include "history/boss_snapshot.h"
#include "logging/logger.h"
#include "snapshot_fixture.h"

namespace history {
namespace {

using fixture::kBoss;
using fixture::SnapshotStore;

// The casts are needed because the row stores ids and codes as int32_t; fields not set here keep
// their defaults.
SkillRow identity_row(EntityId actor, uint32_t code, int32_t dmg, bool dot = false) {
    SkillRow r;
    r.actor_id = static_cast<int32_t>(actor);
    r.code = static_cast<int32_t>(code);
    r.dmg = dmg;
    r.is_dot = dot;
    return r;
}

// A summon is first traced to its root owner, and the rules then run in order: outsiders are
// dropped, live members kept, and the rest kept if their nickname is a party name or they have
// none.
TEST(PartyFilterKeeps, RuleOrder) {
    // 10 named "Out" is an outsider, 11 "Live" in the live party, 12 "Pal"
    // a party name, 13 "Stranger" nothing; 20.. are summons.
    PartySets sets;
    sets.party_names = {"Pal"};
    // Actor 10 is also an outsider, which exposes the order of the two rules; summon 21 is listed
    // itself to show that its owner 10 decides.
    sets.live_party = {10, 11, 21};
    sets.known_outsiders = {10};
    const NameTable names = {{10, "Out"}, {11, "Live"}, {12, "Pal"}, {13, "Stranger"}};
    const OwnerMap owners = {{20, 12}, {21, 10}, {22, 11}, {23, 24}};
    struct Case {
        const char* what;
        EntityId actor;
        bool keeps;
    };
    const Case cases[] = {
        {"outsider wins over live party", 10, false},
        {"live party wins over a name missing from the party names", 11, true},
        {"party name", 12, true},
        {"named, not live, not a party name", 13, false},
        {"summon judged by its root owner's name", 20, true},
        {"summon of an outsider dropped though itself live", 21, false},
        {"summon of a live member", 22, true},
        {"no nickname, root without one either", 23, true},
        {"unknown actor without a nickname", 99, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(party_filter_keeps(c.actor, owners, sets, names), c.keeps);
    }
    // With an empty nickname copy everyone but the outsiders stays.
    EXPECT_TRUE(party_filter_keeps(13, owners, sets, {}));
    // Summon 21 leads to owner 10, and the outsider rule needs no nickname, so the empty name
    // table changes nothing.
    EXPECT_FALSE(party_filter_keeps(21, owners, sets, {}));
    // Empty sets are never consulted.
    EXPECT_FALSE(party_filter_keeps(13, owners, PartySets{.party_names = {"Pal"}}, names));
}

// The flags set up the store, while total and rows_left are the expected outcome.
struct FilterCase {
    const char* what;
    bool exempt;
    bool party_names;
    std::vector<SkillRow> rows;
    int64_t total;
    size_t rows_left;
};

TEST(FilterParty, TotalDamageRules) {
    const FilterCase cases[] = {
        {"filtered: sum of kept rows", false, true,
         {identity_row(1, 11010000, 300), identity_row(2, 11010000, 700)}, 300, 1},
        {"filtered: everything dropped gives 1", false, true, {identity_row(2, 11010000, 700)}, 1, 0},
        {"exempt: plain sum over all rows", true, true,
         {identity_row(1, 11010000, 300), identity_row(2, 11010000, 700)}, 1000, 2},
        {"exempt without rows: 0", true, false, {}, 0, 0},
        {"no party names: the entry's total", false, false,
         {identity_row(1, 11010000, 300), identity_row(2, 11010000, 700)}, 4321, 2},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.what);
        SnapshotStore f;
        f.boss(kBoss, 8000);
        // The exemption needs both halves: the boss entity mapped to code 8000 and that code
        // listed among the field bosses.
        if (c.exempt) f.world_boss_code(8000);
        // Without a party name nobody is dropped, so "Stranger" keeps the row in that case.
        if (c.party_names) f.party_name("Pal");
        f.name(1, "Pal");
        f.name(2, "Stranger");
        BossCandidate cand;
        cand.target = kBoss;
        // Differs from the row sum of 1000, so the expected total shows whether the entry or the
        // rows were used.
        cand.entry.damage = 4321;
        cand.details.skills = c.rows;
        cand.nicknames = f.s.nicknames;
        logging::LogCapture log(logging::Level::Trace);
        filter_party(*f.calc, cand);
        EXPECT_EQ(cand.total_damage, c.total);
        EXPECT_EQ(cand.details.skills.size(), c.rows_left);
        // Each row belongs to a different actor here, so the names left must match the rows left.
        EXPECT_EQ(cand.actor_names.size(), c.rows_left);
        EXPECT_EQ(log.matching("[SNAP_FILTER] boss=5123 stage=after_party actors=[").size(), 1u);
        EXPECT_EQ(log.matching("[SNAP_FILTER] boss=5123 party_names=[").size(), 1u);
    }
}

TEST(FilterParty, PartyLineShape) {
    SnapshotStore f;
    f.party_name("b");
    f.party_name("a");
    // The id must be logged as a signed number and sorted before 7; the names, inserted as b then
    // a, must come out sorted too.
    f.live(static_cast<EntityId>(-5));
    f.live(7);
    BossCandidate cand;
    cand.target = kBoss;
    logging::LogCapture log(logging::Level::Trace);
    filter_party(*f.calc, cand);
    EXPECT_EQ(log.matching("[SNAP_FILTER] boss=5123 party_names=[a,b] live_party=[-5, 7]").size(), 1u);
}

TEST(FilterParty, IdentitiesDotRowsAndClasses) {
    SnapshotStore f;
    f.name(1, "Gladi");
    f.name(2, "Roster");
    f.name(3, "Both");
    // "Both" is given class 5 here but uses skill 12020000, which yields class 1, so the two
    // sources disagree on purpose.
    f.s.class_by_name["Roster"] = 5;
    f.s.class_by_name["Both"] = 5;
    // A trap for actor 4, who has no nickname and is shown as "4": a roster lookup by that text
    // would wrongly give class 2.
    f.s.class_by_name["4"] = 2;
    f.party_name("Gladi");
    BossCandidate cand;
    cand.target = kBoss;
    cand.entry.damage = 10;
    cand.nicknames = f.s.nicknames;
    cand.details.skills = {
        identity_row(1, 11010000, 100), identity_row(1, 12010000, 50), identity_row(1, 11010000, 7, true),
        identity_row(2, 11340000, 20, true),  // DoT only: class from the roster
        identity_row(3, 12020000, 30),        // skill class wins over the roster
        identity_row(4, 17400050, 40),        // digits-only name: no roster lookup
    };
    filter_party(*f.calc, cand);
    // Damage over time counts towards damage, 100 + 50 + 7 = 157, but such rows add no skill
    // codes, which is why actor 2 has none.
    EXPECT_EQ(cand.actor_damage.at(1), 157);
    EXPECT_EQ(cand.actor_skill_codes.at(1), (store::HashSet<uint32_t>{11010000, 12010000}));
    EXPECT_EQ(cand.first_skill_codes.at(1), 11010000u);
    EXPECT_FALSE(cand.actor_skill_codes.contains(2));
    EXPECT_FALSE(cand.first_skill_codes.contains(2));
    EXPECT_EQ(cand.actor_names.at(4), "4");
    // Actor 1 used codes of two classes; the first one, 11010000, decides and gives 0, not the 1
    // of 12010000.
    EXPECT_EQ(cand.actor_classes.at(1), 0);
    EXPECT_EQ(cand.actor_classes.at(2), 5);
    EXPECT_EQ(cand.actor_classes.at(3), 1);
    EXPECT_FALSE(cand.actor_classes.contains(4));
}

TEST(ClassFromSkillCode, RuleBoundaries) {
    struct Case {
        uint32_t code;
        // Class 0 is a real class, as 11010000 shows, so "no class" has to be nullopt and not
        // zero.
        std::optional<uint8_t> cls;
    };
    // Many entries sit on both sides of a border: 17399999 gives 5, 17400000 and 17400099 give
    // nothing, and 17400100 gives 5 again. When a range changes, move both neighbours with it.
    const Case cases[] = {
        {11340000, std::nullopt}, {17399999, 5},           {17400000, std::nullopt}, {17400099, std::nullopt},
        {17400100, 5},            {100509, std::nullopt},  {100510, 6},              {101000, 6},
        {103500, 6},              {103501, std::nullopt},  {109299, std::nullopt},   {109300, 6},
        {109362, 6},              {109363, std::nullopt},  {9999999, std::nullopt},  {10000000, std::nullopt},
        {10500000, std::nullopt}, {20000000, std::nullopt}, {19999999, 8},           {16001099, std::nullopt},
        {16001100, 6},            {16001399, 6},           {16001400, std::nullopt}, {11010000, 0},
        {12345678, 1},            {13010000, 3},           {14010000, 2},            {15010000, 4},
        {18010000, 7},            {16010000, 6},           {16080000, 6},            {16090000, std::nullopt},
        {16100000, std::nullopt}, {16140000, 6},           {16160000, std::nullopt}, {16210000, 6},
        {16260000, 6},            {16270000, std::nullopt}, {16330000, std::nullopt}, {16340000, 6},
        {16370000, 6},            {16380000, std::nullopt}, {16690000, std::nullopt}, {16700000, 6},
        {16800000, 6},            {16810000, std::nullopt},
    };
    // The code is streamed into the message because the loop sets no trace, and a failure would
    // otherwise not tell which entry broke.
    for (const Case& c : cases) EXPECT_EQ(class_from_skill_code(c.code), c.cls) << c.code;
}

}  // namespace
}  // namespace history
