/*
 * Checks how part of a hit's damage is credited to the players whose buffs raised it and debited
 * from the attacker. Fixtures fill RdpsInputs with buff windows and hits, pass them with identity
 * maps and catalogues to compute_rdps_credit, and tests read the added and reduced columns of the
 * returned table. The party model looks buffs up by skill in a hand-made catalogue; the direct
 * model looks them up by abnormal id and level in shipped rows. In both, a hit D raised by a total
 * factor F has D - D / F to hand out. Two randomised tests then check general rules over many
 * fights.
 */
#include "analysis/rdps.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace analysis {
namespace {

using store::BuffRecord;
using store::EntityId;

constexpr EntityId kTarget = 100;

// The holder carries the buff and the caster earns the credit. The party model reads the skill,
// while the direct model needs both abnormal and level, which is why these two may be left out.
BuffRecord buff(EntityId holder, EntityId caster, uint32_t skill, int64_t start, int64_t end,
                std::optional<uint32_t> abnormal = std::nullopt, std::optional<uint8_t> level = std::nullopt) {
    BuffRecord r;
    r.entity_id = holder;
    r.caster_id = caster;
    r.skill_code = skill;
    r.start_ms = start;
    r.end_ms = end;
    r.abnormal_id = abnormal;
    r.effect_level = level;
    return r;
}

// amp is a percentage: 20 means a factor of 1.2. party_amp separates buffs held by the attacker
// from debuffs held by the target, and entries with the same group number compete with each other.
gamedata::CatalogBuff entry(double amp, bool party_amp, std::optional<uint32_t> group = std::nullopt,
                            bool owner_only = false, bool crit_only = false) {
    gamedata::CatalogBuff e;
    e.levels = {{0, amp}};
    e.party_amp = party_amp;
    e.exclusive_group = group;
    e.owner_only = owner_only;
    e.crit_damage_taken = crit_only;
    return e;
}

// Skill bases of a hand-made party-buff catalogue.
constexpr uint32_t kAmp20 = 90010000, kAmp10 = 90020000, kDebuff20 = 90030000, kGroupA30 = 90040000,
                   kGroupA20 = 90050000, kGroupA30b = 90060000, kOwnerOnly = 90070000, kCritOnly = 90080000;

// Holds the inputs and identity maps for one calculation. The maps start empty, so ids stand for
// themselves unless a test fills one in.
struct PartyFixture {
    gamedata::PartyBuffCatalog catalog{
        {kAmp20, entry(20, true)},          {kAmp10, entry(10, true)},
        {kDebuff20, entry(20, false)},      {kGroupA30, entry(30, true, 1)},
        {kGroupA20, entry(20, true, 1)},    {kGroupA30b, entry(30, true, 1)},
        {kOwnerOnly, entry(20, false, std::nullopt, true)}, {kCritOnly, entry(20, true, std::nullopt, false, true)},
    };
    store::HashMap<EntityId, EntityId> owners;
    store::HashMap<EntityId, std::string> names;
    store::HashMap<std::string, EntityId> groups;
    store::HashMap<EntityId, EntityId> merge;
    RdpsInputs in;

    PartyFixture() { in.selected_targets = {kTarget}; }
    // Adds a hit under its attacker with no word of the target. Kind 1 is a critical hit, as the
    // critical-only tests show.
    void hit(EntityId row, int64_t t, int32_t damage, uint8_t kind = 0) { in.row_hits[row].push_back({t, damage, kind}); }
    // The identity and the catalogue argument point into this fixture, and the credit table is
    // returned by value. A test can therefore change the inputs and run again, and each result
    // stands by itself.
    CreditTable run(bool flag = false, store::StoreLock* store = nullptr,
                        const gamedata::GlobalEffectCatalog* global = nullptr) {
        RdpsIdentity identity{store, &owners, &names, &groups, &merge, flag};
        return compute_rdps_credit(in, identity, {&catalog, global}).credit;
    }
};

// ASSERT_NE leaves this helper before the iterator is used, so a missing id fails the test without
// reading past the table. The trace names the id, since the failing line is the same for all
// callers.
void expect_credit(const CreditTable& table, EntityId id, double added, double reduced) {
    SCOPED_TRACE(id);
    const auto it = table.find(id);
    ASSERT_NE(it, table.end());
    EXPECT_NEAR(it->second.added, added, 1e-9);
    EXPECT_NEAR(it->second.reduced, reduced, 1e-9);
}

TEST(RdpsPartyModel, OneSourceOnOneHitIsTheFormulaToTheUnit) {
    PartyFixture f;
    f.in.buffs = {buff(10, 20, kAmp20, 1000, 2000)};
    f.hit(10, 1500, 1200);
    const auto credit = f.run();
    expect_credit(credit, 20, 200, 0);  // 1200 - 1200 / 1.2
    expect_credit(credit, 10, 0, 200);
    EXPECT_EQ(credit.size(), 2u);
}

TEST(RdpsPartyModel, TwoSourcesSplitByTheLogarithmOfTheirFactors) {
    PartyFixture f;
    // An end of 0 means the window stays open, so both buffs cover the hit at 5.
    f.in.buffs = {buff(10, 20, kAmp20, 0, 0), buff(10, 21, kAmp10, 0, 0)};
    f.hit(10, 5, 1320);
    const auto credit = f.run();
    // The factors multiply: 1.2 * 1.1 = 1.32, and 1320 / 1.32 = 1000 leaves 320 to share. Shares
    // by logarithm add up to the whole: about 210.15 for the 20% buff and 109.85 for the 10% one.
    const double part = 1320 - 1320 / 1.32;  // 320
    EXPECT_NEAR(part, 320, 1e-9);
    expect_credit(credit, 20, part * std::log(1.2) / std::log(1.32), 0);
    expect_credit(credit, 21, part * std::log(1.1) / std::log(1.32), 0);
    expect_credit(credit, 10, 0, part);
}

TEST(RdpsPartyModel, WindowEdgesTogglesAndOpenEnds) {
    struct Case {
        const char* what;
        BuffRecord record;
        int64_t t;
        double added;
    };
    BuffRecord toggle = buff(10, 20, kAmp20, 0, 5000);
    toggle.is_toggle = true;
    // A window includes its start and excludes its end, and an end of 0 or below never closes it.
    // The remaining rows are records that must be skipped whatever their window: toggles, a caster
    // of 0 or above 2^31, and skills without a catalogue entry.
    const Case cases[] = {
        {"hit at the start", buff(10, 20, kAmp20, 1000, 2000), 1000, 200},
        {"hit at the end", buff(10, 20, kAmp20, 1000, 2000), 2000, 0},
        {"hit before", buff(10, 20, kAmp20, 1000, 2000), 999, 0},
        {"open end", buff(10, 20, kAmp20, 1000, 0), 9'000'000, 200},
        {"open end, negative", buff(10, 20, kAmp20, 1000, -1), 9'000'000, 200},
        {"toggle", toggle, 1000, 0},
        {"no caster", buff(10, 0, kAmp20, 0, 0), 5, 0},
        {"caster over 2^31", buff(10, 0x80000001u, kAmp20, 0, 0), 5, 0},
        {"not in the catalogue", buff(10, 20, 91000000, 0, 0), 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartyFixture f;
        f.in.buffs = {c.record};
        f.hit(10, c.t, 1200);
        const auto credit = f.run();
        // A skipped buff leaves no row for the caster, so a missing id is read as 0 instead of
        // failing.
        const double added = credit.contains(20) ? credit.at(20).added : 0;
        EXPECT_NEAR(added, c.added, 1e-9);
    }
}

TEST(RdpsPartyModel, RefreshOwnSourcesAndZeroDamage) {
    // A refreshed buff of one caster counts once, with the later window.
    PartyFixture f;
    f.in.buffs = {buff(10, 20, kAmp20, 0, 3000), buff(10, 20, kAmp20, 1000, 4000)};
    f.hit(10, 2000, 1200);
    f.hit(10, 3500, 1200);
    f.hit(10, 3600, 0);
    f.hit(10, 3700, -50);
    // At 2000 both windows are open but count once, giving 200; at 3500 the later one still holds
    // and gives 200 more. The hits of 0 and -50 add nothing.
    expect_credit(f.run(), 20, 400, 0);

    // A party amp cast on oneself counts in S for one's own hits but gives
    // nothing; a second source then gets only its logarithmic share.
    PartyFixture self;
    self.in.buffs = {buff(10, 10, kAmp20, 0, 0), buff(10, 21, kAmp10, 0, 0)};
    self.hit(10, 5, 1320);
    const auto credit = self.run();
    expect_credit(credit, 21, 320 * std::log(1.1) / std::log(1.32), 0);
    // The attacker is debited only what went to others, about 109.85 of the 320. The rest belongs
    // to the attacker's own buff and moves nowhere.
    expect_credit(credit, 10, 0, 320 * std::log(1.1) / std::log(1.32));
    EXPECT_FALSE(credit.contains(20));
}

TEST(RdpsPartyModel, ExclusiveGroups) {
    // Only the strongest member counts.
    PartyFixture f;
    f.in.buffs = {buff(10, 20, kGroupA30, 0, 0), buff(10, 21, kGroupA20, 0, 0)};
    f.hit(10, 5, 1300);
    auto credit = f.run();
    // 1300 - 1300 / 1.3 = 300. With the 20% member counted as well, the factor would be 1.56.
    expect_credit(credit, 20, 300, 0);
    EXPECT_FALSE(credit.contains(21));

    // Equal strength from two owners: half each; one owner twice: once.
    PartyFixture tie;
    // Owner 20 holds two members of equal strength, yet the split is 150 and 150 by owner, not 200
    // and 100 by record.
    tie.in.buffs = {buff(10, 20, kGroupA30, 0, 0), buff(10, 21, kGroupA30b, 0, 0), buff(10, 20, kGroupA30b, 0, 0)};
    tie.hit(10, 5, 1300);
    credit = tie.run();
    expect_credit(credit, 20, 150, 0);
    expect_credit(credit, 21, 150, 0);
    expect_credit(credit, 10, 0, 300);
}

TEST(RdpsPartyModel, TargetDebuffsAmplifyEveryAttackerOnEverySelectedTarget) {
    PartyFixture f;
    f.in.selected_targets = {kTarget, kTarget + 1};
    f.in.buffs = {buff(kTarget, 30, kDebuff20, 0, 0)};
    f.hit(10, 5, 1200);  // the model does not tell targets apart
    f.hit(11, 6, 2400);
    auto credit = f.run();
    // 200 from the hit of 1200 plus 400 from the hit of 2400, both at a factor of 1.2.
    expect_credit(credit, 30, 600, 0);
    expect_credit(credit, 10, 0, 200);
    expect_credit(credit, 11, 0, 400);

    // Owner-only: only the caster's own hits, which give no credit at all.
    PartyFixture own;
    own.in.buffs = {buff(kTarget, 10, kOwnerOnly, 0, 0)};
    own.hit(10, 5, 1200);
    own.hit(11, 5, 1200);
    // The caster's own hit would credit the caster, so it is dropped, and the debuff does not
    // reach the hit by 11. The table must have no rows at all, not rows of zero.
    EXPECT_TRUE(own.run().empty());

    // A party amp on the target itself is ignored; a debuff on a holder that
    // is no selected target counts only when the holder is its caster.
    PartyFixture other;
    other.in.buffs = {buff(kTarget, 30, kAmp20, 0, 0), buff(55, 30, kDebuff20, 0, 0), buff(30, 30, kDebuff20, 0, 0)};
    other.hit(10, 5, 1200);
    credit = other.run();
    // One of the three records counts, the one that 30 holds and cast. A second 20% factor would
    // raise the credit from 200 to about 367.
    expect_credit(credit, 30, 200, 0);
}

TEST(RdpsPartyModel, CriticalOnlyEntries) {
    PartyFixture f;
    f.in.buffs = {buff(10, 20, kCritOnly, 0, 0)};
    f.hit(10, 5, 1200, 0);
    f.hit(10, 6, 1200, 1);
    // Two equal hits, but just the critical one is amplified, so the credit is 200 and not 400.
    expect_credit(f.run(), 20, 200, 0);
}

TEST(RdpsPartyModel, PhantomMergedAttackerIsDebitedUnderTheSurvivor) {
    PartyFixture f;
    // The chain has two steps, 50 to 51 to 10, so a single lookup would stop at 51. The buff
    // holder is resolved in the same way: the buff held by 50 also covers the hit made by 10,
    // which gives 200 twice.
    f.merge = {{50, 51}, {51, 10}};
    f.in.buffs = {buff(50, 20, kAmp20, 0, 0)};  // buff held by the phantom entity
    f.hit(50, 5, 1200);
    f.hit(10, 6, 1200);
    const auto credit = f.run();
    expect_credit(credit, 10, 0, 400);
    expect_credit(credit, 20, 400, 0);
    EXPECT_FALSE(credit.contains(50));

    // A cyclic merge map ends after its step limit.
    PartyFixture cycle;
    cycle.merge = {{1, 2}, {2, 1}};
    cycle.hit(1, 5, 10);
    cycle.in.buffs = {buff(1, 20, kAmp20, 0, 0)};
    // What matters here is that the call returns; the credit itself is not checked.
    EXPECT_NO_FATAL_FAILURE(cycle.run());
}

TEST(RdpsPartyModel, SummonsAndNameGroupsCreditTheirRow) {
    PartyFixture f;
    f.owners = {{900, 20}};  // the caster is a summon of 20
    f.names = {{20, "Aerin"}, {21, "Aerin"}};
    f.groups = {{"Aerin", 21}};
    f.in.buffs = {buff(10, 900, kAmp20, 0, 0)};
    f.hit(10, 5, 1200);
    // The caster is resolved in steps: summon 900 to owner 20, then the name Aerin to its group
    // row 21. The credit must land on 21, not on 20 or 900.
    expect_credit(f.run(), 21, 200, 0);
}

TEST(RdpsPartyModel, EmptyCatalogueOrNoHitsGiveNothing) {
    PartyFixture f;
    f.in.buffs = {buff(10, 20, kAmp20, 0, 0)};
    f.hit(10, 5, 1200);
    f.catalog.clear();
    EXPECT_TRUE(f.run().empty());
    PartyFixture none;
    none.in.buffs = {buff(10, 20, kAmp20, 0, 0)};
    EXPECT_TRUE(none.run().empty());
}

// ---------------------------------------------------------------------------
// Direct-effect model, on the shipped rows.

struct DirectFixture : PartyFixture {
    // The member has the same name as the namespace. This works because a name before :: is looked
    // up among namespaces and types, not data members.
    store::StoreHandle store = store::new_data_storage();
    DirectFixture() {
        // The direct model ignores casters that are not known players, so the ids used as casters
        // are registered here. A test that needs an unknown caster picks another id, such as 77.
        for (EntityId id : {10u, 11u, 20u, 21u, 30u}) store->data.players.insert(id);
    }
    // Records the hit both by target and by attacker row, so the two views of the fight agree. A
    // test that replaces its hits must clear both maps.
    void target_hit(EntityId target, EntityId actor, int64_t t, int32_t damage, uint8_t kind = 0) {
        in.target_hits[target][actor].push_back({t, damage, kind});
        hit(actor, t, damage, kind);
    }
    // Switches the direct model on and passes the two things it needs beyond the party model: the
    // store, for players and mob codes, and the shipped effect rows.
    CreditTable run_direct() { return run(true, store.get(), &gamedata::load_global_effect_catalog()); }
};

constexpr uint32_t kDamage10 = 191300001, kAttack20 = 100100101, kCrit = 118000081, kDebuff = 121200501,
                   kWeapon10 = 124500201;

TEST(RdpsDirectModel, BucketsMultiplyAcrossAndAddWithin) {
    // Two {damage: 10} windows of one group from two owners are a tie: each
    // adds half its buckets, so the bucket holds 10 and S = ln 1.1.
    DirectFixture same_group;
    same_group.in.buffs = {buff(10, 20, 1, 0, 0, kDamage10, 1), buff(10, 21, 2, 0, 0, kDamage10, 1)};
    same_group.target_hit(kTarget, 10, 5, 1100);
    auto credit = same_group.run_direct();
    // 1100 - 1100 / 1.1 = 100, half to each owner. If the two tied windows were added up, the
    // factor would be 1.2 and the amount about 183.
    expect_credit(credit, 20, 50, 0);
    expect_credit(credit, 21, 50, 0);

    // {attack: 20} and {weapon: 10} from two owners: S = ln 1.2 + ln 1.1.
    DirectFixture two;
    two.in.buffs = {buff(10, 20, 1, 0, 0, kAttack20, 1), buff(10, 21, 2, 0, 0, kWeapon10, 1)};
    two.target_hit(kTarget, 10, 5, 1320);
    credit = two.run_direct();
    // Attack and weapon are different buckets, so their factors multiply to 1.32 and 320 is
    // shared. Effects within one bucket add their percentages before the factor is formed.
    const double s = std::log(1.2) + std::log(1.1);
    expect_credit(credit, 20, 320 * std::log(1.2) / s, 0);
    expect_credit(credit, 21, 320 * std::log(1.1) / s, 0);
    expect_credit(credit, 10, 0, 320);
}

TEST(RdpsDirectModel, DebuffsStayOnTheirTargetAndBuffsFollowThePlayer) {
    DirectFixture f;
    // The skill codes 1 to 3 are not in the party catalogue, so whatever credit appears comes from
    // the abnormal ids.
    f.in.buffs = {buff(kTarget, 30, 1, 0, 0, kDebuff, 1), buff(11, 20, 2, 0, 0, kDamage10, 1),
                  buff(kTarget + 1, 21, 3, 0, 0, kDamage10, 1)};  // a buff on a target is ignored there
    f.target_hit(kTarget, 10, 5, 1100);
    f.target_hit(kTarget + 1, 10, 6, 1100);
    f.target_hit(kTarget, 11, 7, 1210);
    f.target_hit(kTarget + 1, 11, 8, 1210);
    const auto credit = f.run_direct();
    // Debuff {damage: 10} on kTarget: 10's hit there gives 100; 11's hit
    // there has damage 10 + 10 in one bucket: 1210 * (1 - 1/1.2) split half.
    const double both = 1210 - 1210 / 1.2;
    // both is about 201.67, so 30 gets 100 + 100.83. The hit by 11 on the second target has the
    // player's own buff alone: 1210 - 1210 / 1.1 = 110, which goes to 20.
    expect_credit(credit, 30, 100 + both / 2, 0);
    expect_credit(credit, 20, both / 2 + 110, 0);  // and 11's hit on the other target
    // The buff held by the second target must not act as a debuff there, so its caster 21 earns
    // nothing from the hit by 10 or the one by 11.
    EXPECT_FALSE(credit.contains(21));
    expect_credit(credit, 10, 0, 100);
}

TEST(RdpsDirectModel, CriticalSideLevelsAndKnownPlayers) {
    DirectFixture f;
    f.in.buffs = {buff(10, 20, 1, 0, 0, kCrit, 1)};
    f.target_hit(kTarget, 10, 5, 1000, 0);  // normal buckets empty
    auto credit = f.run_direct();
    EXPECT_TRUE(credit.empty());
    // Both maps must be emptied, or the normal hit would stay in the fight next to the critical
    // one.
    f.in.target_hits.clear();
    f.in.row_hits.clear();
    f.target_hit(kTarget, 10, 5, 1000, 1);
    credit = f.run_direct();
    const double c = 3.66666667;
    // About 35.37 of the 1000 damage. The same effect gave no row for the normal hit, so hit kind
    // decides which buckets apply.
    expect_credit(credit, 20, 1000 - 1000 / (1 + c / 100), 0);

    // A level without an exact entry, or no level, does nothing.
    DirectFixture level;
    level.in.buffs = {buff(10, 20, 1, 0, 0, kAttack20, 41), buff(10, 20, 1, 0, 0, kAttack20, std::nullopt),
                      buff(10, 20, 1, 0, 0, std::nullopt, 1)};
    level.target_hit(kTarget, 10, 5, 1000);
    // The three records fail one by one: level 41 has no entry, the second has no level, the third
    // has no abnormal id. A lower level is not used in its place.
    EXPECT_TRUE(level.run_direct().empty());

    // An attacker with a mob code gets no debit; a caster that is no known
    // player gives no window.
    DirectFixture mob;
    mob.store->data.mob_codes[10] = 2000001;
    mob.in.buffs = {buff(10, 20, 1, 0, 0, kAttack20, 1), buff(11, 77, 1, 0, 0, kAttack20, 1)};
    mob.target_hit(kTarget, 10, 5, 1200);
    mob.target_hit(kTarget, 11, 5, 1200);
    // The mob's hit gives nothing to 20 either, although 20 is a known player: without a debit
    // there is no credit.
    EXPECT_TRUE(mob.run_direct().empty());
}

TEST(RdpsDirectModel, EmptyPartyCatalogueSwitchesItOff) {
    DirectFixture f;
    f.in.buffs = {buff(10, 20, 1, 0, 0, kAttack20, 1)};
    f.target_hit(kTarget, 10, 5, 1200);
    f.catalog.clear();
    // The direct model does not read its effects from the party catalogue, yet an empty one must
    // switch it off too.
    EXPECT_TRUE(f.run_direct().empty());
}

// ---------------------------------------------------------------------------
// Credit only moves damage between players: over any fight the added column
// sums to the reduced column, nobody is debited more than the damage of his
// hits, and every value is finite and not negative.

TEST(RdpsProperty, CreditOnlyMovesDamage) {
    // The fixed seed lets the same build repeat the same fights, so the fight number in a failure
    // message is enough to find the case again.
    std::mt19937_64 rng(20260101);
    const uint32_t party_codes[] = {kAmp20, kAmp10, kDebuff20, kGroupA30, kGroupA20, kGroupA30b, kOwnerOnly, kCritOnly};
    const uint32_t effects[] = {kDamage10, kAttack20, kCrit, kDebuff, kWeapon10, 112500201};
    int credited[2] = {0, 0};
    for (int fight = 0; fight < 200; ++fight) {
        const bool direct = fight % 2 == 1;
        DirectFixture f;
        f.in.selected_targets = {kTarget, kTarget + 1};
        const EntityId players[] = {10, 11, 20, 21, 30};
        auto pick = [&](auto& list) { return list[rng() % std::size(list)]; };
        const int buffs = static_cast<int>(rng() % 12);
        for (int i = 0; i < buffs; ++i) {
            const EntityId holder = rng() % 3 == 0 ? kTarget + rng() % 2 : pick(players);
            const int64_t start = static_cast<int64_t>(rng() % 10'000);
            // One window in four is open-ended. The others last 0 to 4,999 ms, so windows of no
            // length occur as well.
            const int64_t end = rng() % 4 == 0 ? 0 : start + static_cast<int64_t>(rng() % 5000);
            // The added 0 to 299 turns a skill base into a variant code, so the lookup has to find
            // the base again.
            BuffRecord r = buff(holder, pick(players), pick(party_codes) + static_cast<uint32_t>(rng() % 300), start,
                                end, pick(effects), static_cast<uint8_t>(1 + rng() % 3));
            r.is_toggle = rng() % 10 == 0;
            f.in.buffs.push_back(r);
        }
        store::HashMap<EntityId, double> dealt;
        const int hits = static_cast<int>(rng() % 60);
        for (int i = 0; i < hits; ++i) {
            const EntityId actor = pick(players);
            // Runs from -1,000 to 98,999, which mixes in hits without damage. The upper bound also
            // fits the 32-bit damage parameter of the fixture.
            const int64_t damage = static_cast<int64_t>(rng() % 100'000) - 1000;
            const int64_t t = static_cast<int64_t>(rng() % 12'000);
            const uint8_t kind = static_cast<uint8_t>(rng() % 2);
            if (direct) {
                f.target_hit(kTarget + rng() % 2, actor, t, damage, kind);
            } else {
                f.hit(actor, t, damage, kind);
            }
            // Counts positive damage alone, the same hits that can be debited. No merge map is
            // set, so the attacker id is also the id of the debited row.
            if (damage > 0) dealt[actor] += static_cast<double>(damage);
        }
        const auto credit = direct ? f.run_direct() : f.run();
        double added = 0, reduced = 0;
        for (const auto& [id, entry] : credit) {
            ASSERT_TRUE(std::isfinite(entry.added) && std::isfinite(entry.reduced));
            ASSERT_GE(entry.added, 0);
            ASSERT_GE(entry.reduced, 0);
            // Looking up an id that dealt no damage yields 0, so a pure supporter may not be
            // debited at all.
            ASSERT_LE(entry.reduced, dealt[id] + 1e-6) << "fight " << fight;
            added += entry.added;
            reduced += entry.reduced;
        }
        // The tolerance grows with the total, because rounding errors grow with the sums; small
        // totals keep a fixed limit of 1e-6.
        ASSERT_NEAR(added, reduced, 1e-6 * std::max(1.0, added)) << "fight " << fight;
        if (added > 0) ++credited[direct];
    }
    // Both models did move damage in a good part of the fights.
    EXPECT_GT(credited[0], 30);
    EXPECT_GT(credited[1], 30);
}

// The windows chosen for one attacker's hit are kept and reused, for that
// attacker and, for shared windows, across attackers: an attacker's credit
// must still be what it gets when it is credited alone.
TEST(RdpsProperty, AnAttackersCreditIsItsOwnAmongOthers) {
    std::mt19937_64 rng(20261215);
    const uint32_t party_codes[] = {kAmp20, kAmp10, kDebuff20, kGroupA30, kGroupA20, kGroupA30b, kOwnerOnly, kCritOnly};
    const uint32_t effects[] = {kDamage10, kAttack20, kCrit, kDebuff, kWeapon10};
    const EntityId players[] = {10, 11, 20, 21, 30};
    for (int fight = 0; fight < 120; ++fight) {
        const bool direct = fight % 2 == 1;
        auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
        std::vector<BuffRecord> buffs;
        const int count = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < count; ++i) {
            // Half of the buffs sit on the single target, so many windows are shared between
            // attackers, which is the case this test is after.
            const EntityId holder = rng() % 2 == 0 ? kTarget : pick(players);
            const int64_t start = static_cast<int64_t>(rng() % 10'000);
            const int64_t end = rng() % 5 == 0 ? 0 : start + 1 + static_cast<int64_t>(rng() % 4000);
            buffs.push_back(buff(holder, pick(players), pick(party_codes), start, end, pick(effects),
                                 static_cast<uint8_t>(1 + rng() % 3)));
        }
        struct Hit {
            EntityId actor;
            int64_t t, damage;
            uint8_t kind;
        };
        std::vector<Hit> hits;
        const int hit_count = 20 + static_cast<int>(rng() % 80);
        for (int i = 0; i < hit_count; ++i) {
            hits.push_back({pick(players), static_cast<int64_t>(rng() % 12'000),
                            1 + static_cast<int64_t>(rng() % 50'000), static_cast<uint8_t>(rng() % 2)});
        }
        // Each actor's hits in two runs, as a row's skills come one after another.
        auto credit_of = [&](std::optional<EntityId> only) {
            // A fresh fixture for each call keeps one calculation from influencing the next. The
            // buffs stay complete even when one attacker is selected, so players who do not hit
            // can still earn credit.
            DirectFixture f;
            f.in.buffs = buffs;
            for (int run = 0; run < 2; ++run) {
                // The first run takes indexes 0, 2, 4 and so on, the second 1, 3, 5. An attacker's
                // hits therefore do not arrive in the order they were drawn.
                for (size_t i = run; i < hits.size(); i += 2) {
                    const Hit& h = hits[i];
                    if (only && h.actor != *only) continue;
                    if (direct) {
                        f.target_hit(kTarget, h.actor, h.t, h.damage, h.kind);
                    } else {
                        f.hit(h.actor, h.t, h.damage, h.kind);
                    }
                }
            }
            return direct ? f.run_direct() : f.run();
        };
        const CreditTable together = credit_of(std::nullopt);
        store::HashMap<EntityId, double> added;
        for (EntityId actor : players) {
            const CreditTable alone = credit_of(actor);
            const auto mine = alone.find(actor);
            const double reduced = mine == alone.end() ? 0 : mine->second.reduced;
            const auto shared = together.find(actor);
            // Debits compare one to one, because an attacker is debited for nobody else's hits. An
            // id without a row counts as 0 on both sides.
            EXPECT_NEAR(shared == together.end() ? 0 : shared->second.reduced, reduced, 1e-6)
                << "fight " << fight << " actor " << actor;
            for (const auto& [id, entry] : alone) added[id] += entry.added;
        }
        for (EntityId id : players) {
            const auto shared = together.find(id);
            // An owner can earn from several attackers, so the credit in the full fight must equal
            // the sum over the separate runs.
            EXPECT_NEAR(shared == together.end() ? 0 : shared->second.added, added[id], 1e-6)
                << "fight " << fight << " owner " << id;
        }
    }
}

}  // namespace
}  // namespace analysis
