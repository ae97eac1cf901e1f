#include "analysis/target_scope.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "actor_ids_support.h"
#include "scope_fixture.h"

namespace analysis {
namespace {

using store::EntityId;

constexpr EntityId kDummy = 500;
constexpr store::MobCode kDummyCode = 2300229;

using fixture::add_hits;

std::vector<EntityId> sorted(const IdSet& set) {
    std::vector<EntityId> ids(set.begin(), set.end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

class TargetScope : public ::testing::Test {
protected:
    TargetScope() {
        auto names = std::make_shared<store::NpcNameTable>();
        names->field_boss_codes.insert(kWorldBossCode);
        calc = new_dps_calculator(store::new_data_storage(), nullptr, names, nullptr);
        owners = {{kSummon, kLocal}};
    }
    store::DataStorage& data() { return calc->store->data; }
    void set_local() { data().local_player_id = kLocal; }
    void automatic(TargetMode chosen) {
        calc->override_mode = 0;
        calc->chosen_mode = static_cast<uint32_t>(chosen);
    }
    TargetSelection select(TargetMode mode, const ScopeTable& scope) {
        return select_mode_targets(*calc, static_cast<uint8_t>(mode), scope, names, owners,
                                   store::mob_code_table_copy(*calc->store));
    }

    std::unique_ptr<DpsCalculator> calc;
    OwnerMap owners;
    NameTable names;
};

TEST_F(TargetScope, OwnSetsAreAbsentWithoutALocalPlayerAndGrowWithIt) {
    EXPECT_FALSE(read_target_context(*calc, owners));
    EXPECT_FALSE(selected_target_ids(*calc, owners));
    EXPECT_FALSE(pvp_own_side_ids(*calc, owners, names));

    set_local();
    owners[12] = kSummon;  // a summon of the summon
    owners[30] = kOther;
    data().self_aliases[15] = kLocal;
    data().self_aliases[16] = 99;
    data().live_party.insert(40);
    EXPECT_EQ(sorted(*read_target_context(*calc, owners)), (std::vector<EntityId>{kLocal, kSummon, 12}));
    EXPECT_EQ(sorted(*selected_target_ids(*calc, owners)), (std::vector<EntityId>{kLocal, kSummon, 12, 15}));
    EXPECT_EQ(sorted(*pvp_own_side_ids(*calc, owners, names)), (std::vector<EntityId>{kLocal, kSummon, 12, 15, 40}));
}

TEST_F(TargetScope, ModeGateDecidesWhetherTheScopeIsTrimmed) {
    set_local();
    data().mob_codes[kDummy] = kDummyCode;
    ScopeTable base;
    add_hits(base, 100, kLocal, 50, {1000, 2000});
    add_hits(base, 100, kOther, 70, {500, 3000});
    add_hits(base, kDummy, kOther, 30, {4000});

    struct Case {
        uint8_t override_mode;
        TargetMode chosen;
        bool mob_trimmed;
        bool dummy_removed;
    };
    const Case cases[] = {
        {2, TargetMode::AllTargets, false, false},  // user's mostDamage
        {4, TargetMode::AllTargets, false, false},  // user's lastHitByMe
        {0, TargetMode::PvpTargets, false, false},  // automatic pvp
        {0, TargetMode::AllTargets, true, true},    // automatic allTargets
        {0, TargetMode::TrainTargets, false, true}, // automatic train: dummies only
        {6, TargetMode::AllTargets, false, true},   // user's train
    };
    for (const Case& c : cases) {
        calc->override_mode = c.override_mode;
        calc->chosen_mode = static_cast<uint32_t>(c.chosen);
        ScopeTable scope = base;
        resolve_target_scope(*calc, scope, names, owners);
        SCOPED_TRACE(::testing::Message() << int(c.override_mode) << "/" << int(c.chosen));
        EXPECT_EQ(scope.contains(kDummy), !c.dummy_removed);
        ASSERT_TRUE(scope.contains(100));
        EXPECT_EQ(scope.at(100).actors.size(), c.mob_trimmed ? 1u : 2u);
        EXPECT_EQ(scope.at(100).damage, c.mob_trimmed ? 50 : 120);
        // The span follows the remaining hits.
        EXPECT_EQ(scope.at(100).first_hit_ms, c.mob_trimmed ? 1000 : 500);
        EXPECT_EQ(scope.at(100).last_hit_ms, c.mob_trimmed ? 2000 : 3000);
    }
}

TEST_F(TargetScope, TrimmingKeepsSummonsHealersAndWorldBossesAndRosterOnTheAutoTarget) {
    set_local();
    automatic(TargetMode::BossTargets);
    data().mob_codes[300] = kWorldBossCode;
    data().bosses = {200, 400};
    calc->auto_target_id = 200;
    ScopeTable scope;
    add_hits(scope, 100, kSummon, 40, {1000});
    add_hits(scope, 100, 21, 40, {1000});
    add_hits(scope, 150, kLocal, 0, {});  // heals only: kept with total 0
    add_hits(scope, 300, kOther, 40, {1000});
    add_hits(scope, 200, kOther, 40, {1000});
    add_hits(scope, 400, kOther, 40, {1000});
    add_hits(scope, 400, kLocal, 5, {1000});

    // kOther was shown for boss 200 in this encounter.
    names[kOther] = "Other";
    BossNameTableEntry entry;
    entry.target_id = 200;
    entry.actors.push_back({kOther, "Other", std::nullopt});
    calc->boss_name_tables[200] = entry;

    resolve_target_scope(*calc, scope, names, owners);
    EXPECT_EQ(scope.at(100).damage, 40);
    EXPECT_TRUE(scope.at(100).actors.contains(kSummon));
    EXPECT_FALSE(scope.at(100).actors.contains(21));
    ASSERT_TRUE(scope.contains(150));
    EXPECT_EQ(scope.at(150).damage, 0);
    EXPECT_EQ(scope.at(300).actors.size(), 1u);  // world boss untouched
    EXPECT_TRUE(scope.at(200).actors.contains(kOther));
    EXPECT_FALSE(scope.at(400).actors.contains(kOther));  // another boss: own side only
}

TEST_F(TargetScope, AllTargetsStaysEmptyUntilTheLocalPlayerHits) {
    ScopeTable scope;
    add_hits(scope, 100, kOther, 40, {1000});
    automatic(TargetMode::AllTargets);
    EXPECT_TRUE(all_targets_mode_ids(*calc, scope, owners));  // no local player
    set_local();
    EXPECT_TRUE(all_targets_mode_ids(*calc, scope, owners));
    EXPECT_TRUE(all_targets_mode_ids(*calc, ScopeTable{}, owners));
    add_hits(scope, 100, kSummon, 1, {1000});
    EXPECT_FALSE(all_targets_mode_ids(*calc, scope, owners));
    calc->override_mode = 5;
    ScopeTable others;
    add_hits(others, 100, kOther, 40, {1000});
    EXPECT_FALSE(all_targets_mode_ids(*calc, others, owners));  // only for the automatic choice
}

TEST_F(TargetScope, SingleTargetModes) {
    ScopeTable scope;
    add_hits(scope, 100, kOther, 500, {1000, 2000});
    add_hits(scope, 101, kLocal, 100, {1500});
    add_hits(scope, 102, kOther, 50, {9000});
    EXPECT_EQ(select(TargetMode::MostDamage, scope).primary, 100u);
    EXPECT_EQ(select(TargetMode::MostRecent, scope).primary, 102u);
    // No local player: the most recent target.
    EXPECT_EQ(select(TargetMode::LastHitByMe, scope).primary, 102u);
    set_local();
    auto mine = select(TargetMode::LastHitByMe, scope);
    EXPECT_EQ(mine.primary, 101u);
    EXPECT_EQ(mine.target_ids, (std::vector<EntityId>{101}));
    add_hits(scope, 103, kSummon, 1, {1600});  // a summon's hit counts as own
    EXPECT_EQ(select(TargetMode::LastHitByMe, scope).primary, 103u);

    ScopeTable others;
    add_hits(others, 100, kOther, 500, {1000});
    EXPECT_EQ(select(TargetMode::LastHitByMe, others).primary, 0u);
    EXPECT_EQ(select(TargetMode::MostDamage, ScopeTable{}).target_ids.size(), 0u);
}

TEST_F(TargetScope, AllTargetsByUserAndByTheAutomaticStep) {
    set_local();
    data().bosses.insert(200);
    data().mob_codes = {{300, kWorldBossCode}, {kDummy, kDummyCode}, {600, 2000001}};
    data().players = {kOther, 601};
    ScopeTable scope;
    for (EntityId target : {100u, 200u, 300u, kDummy, 600u, 601u}) add_hits(scope, target, kLocal, 10, {1000});
    add_hits(scope, 700, kLocal, 0, {1000});
    data().mob_codes[601] = kDummyCode;
    data().players.insert(602);
    add_hits(scope, 602, kLocal, 10, {1000});  // a player without a mob code

    calc->override_mode = 5;
    auto user = select(TargetMode::AllTargets, scope);
    EXPECT_EQ(user.name, "All Targets");
    EXPECT_EQ(user.target_ids.size(), scope.size());
    EXPECT_EQ(user.primary, 0u);

    automatic(TargetMode::AllTargets);
    auto chosen = select(TargetMode::AllTargets, scope);
    EXPECT_EQ(chosen.target_ids, (std::vector<EntityId>{100, 600}));
}

TEST_F(TargetScope, TrainAndPvpSelections) {
    data().mob_codes = {{kDummy, kDummyCode}, {501, kDummyCode}};
    ScopeTable scope;
    add_hits(scope, kDummy, kSummon, 10, {1000});
    add_hits(scope, 501, kOther, 10, {1000});
    add_hits(scope, 100, kLocal, 10, {1000});
    EXPECT_TRUE(select(TargetMode::TrainTargets, scope).target_ids.empty());  // no own set
    set_local();
    auto train = select(TargetMode::TrainTargets, scope);
    EXPECT_EQ(train.name, "Train");
    EXPECT_EQ(train.target_ids, (std::vector<EntityId>{kDummy}));

    ScopeTable pvp;
    names = {{30, "Enemy"}, {31, "Ally"}};
    data().players.insert(32);
    add_hits(pvp, 30, kLocal, 10, {1000});  // named enemy hit by me
    add_hits(pvp, 32, kOther, 10, {1000});  // known player hit by a stranger
    add_hits(pvp, 33, kLocal, 10, {1000});  // a mob
    auto selection = select(TargetMode::PvpTargets, pvp);
    EXPECT_EQ(selection.name, "PvP");
    EXPECT_EQ(selection.target_ids, (std::vector<EntityId>{30}));
    data().local_player_id.reset();
    EXPECT_EQ(select(TargetMode::PvpTargets, pvp).target_ids, (std::vector<EntityId>{30, 32}));
}

// The fights in the order a walk over the copy meets them (the digest's
// order where the fights were left out of it).
std::vector<EntityId> copy_order(const ScopeTable& scope, ScopeDigest& digest) {
    std::vector<EntityId> in_order;
    if (digest.leave_out) {
        const IdSet& order = laid_out(digest);
        in_order.assign(order.begin(), order.end());
    } else {
        for (const auto& [target, record] : scope) in_order.push_back(target);
    }
    return in_order;
}

// The last-hit answer of a walk in that order: the first fight with the
// newest own hit.
std::optional<EntityId> walked_last_hit(const std::vector<EntityId>& in_order, const auto& fights,
                                        const auto& context, const OwnerMap& owners) {
    std::optional<EntityId> walked;
    int64_t newest = 0;
    for (EntityId target : in_order) {
        for (const auto& [actor, row] : fights.at(target).actors) {
            if (!context.contains(store::resolve_owner_chain(actor, owners))) continue;
            if (!walked || row.last_hit_ms > newest) {
                walked = target;
                newest = row.last_hit_ms;
            }
        }
    }
    return walked;
}

// The last-hit selection from the copy's notes (rows read in the copy, or in
// the store with the fights left out) answers what a walk over the table in
// its order answers: the first fight in that order with the newest own hit;
// so do the newest and the most damaged fight. Hits share their
// millisecond, so ties are many, and every copy has a new order.
TEST_F(TargetScope, LastHitFromTheCopysNotesMatchesTheWalkInTableOrder) {
    set_local();
    auto& fights = data().target_fights;
    for (EntityId target = 100; target < 160; ++target) {
        const int64_t t = 1000 * (1 + static_cast<int64_t>(target % 3));
        add_hits(fights, target, target % 4 == 0 ? kOther : kLocal, 10, {t});
        if (target % 5 == 0) add_hits(fights, target, kSummon, 10, {t});
        if (target % 7 == 0) add_hits(fights, target, kOther, 10, {t + 500});
    }
    const auto context = read_target_context(*calc, owners);
    ASSERT_TRUE(context);
    for (int round = 0; round < 12; ++round) {
        ScopeDigest digest;
        digest.leave_out = round % 2 == 1;
        const ScopeTable scope = scope_entity_table(*calc->store, false, nullptr, &digest);
        if (digest.leave_out) {
            ASSERT_TRUE(digest.order);
        }
        const std::vector<EntityId> in_order = copy_order(scope, digest);
        const auto walked = walked_last_hit(in_order, fights, *context, owners);
        const auto selection = select_mode_targets(*calc, static_cast<uint8_t>(TargetMode::LastHitByMe), scope,
                                                   names, owners, store::mob_code_table_copy(*calc->store),
                                                   &digest);
        ASSERT_TRUE(walked);
        EXPECT_EQ(selection.primary, *walked) << "round " << round;
        EXPECT_EQ(digest.fights.size(), fights.size());
        // The newest and the most damaged fight: the later in table order on ties.
        for (const auto mode : {TargetMode::MostRecent, TargetMode::MostDamage}) {
            std::optional<EntityId> greatest;
            int64_t best = 0;
            for (EntityId target : in_order) {
                const store::TargetFight& fight = fights.at(target);
                const int64_t key = mode == TargetMode::MostRecent ? fight.last_hit_ms : fight.damage;
                if (!greatest || key >= best) {
                    greatest = target;
                    best = key;
                }
            }
            const auto chosen = select_mode_targets(*calc, static_cast<uint8_t>(mode), scope, names, owners,
                                                    store::mob_code_table_copy(*calc->store), &digest);
            EXPECT_EQ(chosen.primary, *greatest) << "round " << round;
        }
        EXPECT_EQ(scope.empty(), digest.leave_out);
    }
}

// Where the own side's actors are fewer than a fight's rows, their rows are
// looked up instead of walking every row. The answer must stay the walk's:
// the first fight in table order with the newest own hit, with a summon's
// summon, a summon passed to another player, several players beside the own
// side in each fight and many ties.
TEST_F(TargetScope, LastHitByLookingUpTheOwnRowsMatchesTheWalkOfEveryRow) {
    static constexpr EntityId kSummonsSummon = 12, kOthersSummon = 21;
    set_local();
    auto& fights = data().target_fights;
    for (EntityId target = 100; target < 140; ++target) {
        const int64_t t = 1000 * (1 + static_cast<int64_t>(target % 3));
        for (EntityId other = 30; other < 30 + target % 6; ++other) add_hits(fights, target, other, 5, {t + 900});
        if (target % 4 != 0) add_hits(fights, target, kLocal, 10, {t});
        if (target % 5 == 0) add_hits(fights, target, kSummon, 10, {t + 100});
        if (target % 7 == 0) add_hits(fights, target, kSummonsSummon, 10, {t + 200});
        if (target % 11 == 0) add_hits(fights, target, kOthersSummon, 10, {t + 300});
    }
    struct Case {
        const char* name;
        OwnerMap owners;
    };
    const Case cases[] = {
        {"no summons", {}},
        {"the own summon", {{kSummon, kLocal}, {kOthersSummon, kOther}}},
        {"a summon's summon", {{kSummon, kLocal}, {kSummonsSummon, kSummon}}},
        {"the summon passed to another player", {{kSummon, kOther}, {kSummonsSummon, kSummon}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owners = c.owners;
        const auto context = read_target_context(*calc, owners);
        ASSERT_TRUE(context);
        for (int round = 0; round < 4; ++round) {
            ScopeDigest digest;
            digest.leave_out = round % 2 == 1;
            const ScopeTable scope = scope_entity_table(*calc->store, false, nullptr, &digest);
            const auto walked = walked_last_hit(copy_order(scope, digest), fights, *context, owners);
            const auto selection = select_mode_targets(*calc, static_cast<uint8_t>(TargetMode::LastHitByMe), scope,
                                                       names, owners, store::mob_code_table_copy(*calc->store),
                                                       &digest);
            ASSERT_TRUE(walked);
            EXPECT_EQ(selection.primary, *walked) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace analysis
