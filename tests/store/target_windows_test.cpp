#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/clock.h"
#include "epoch_support.h"
#include "hit_support.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/local_player.h"
#include "store/registry.h"
#include "store/target_windows.h"

namespace store {
namespace {

class WindowTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;
    common::NowOverride clock{kT0};

    // Two actors on target 100 from kT0 to kT0 + 9000, one hit a second each;
    // target 200 only from kT0 + 6000.
    void fight() {
        for (int i = 0; i < 10; ++i) {
            HitPacket a = hit(1, 100, 100 + i, kT0 + i * 1000);
            a.multi_damage = i;  // the total counts the multi-hit damage
            record_hit(store, a, false);
            record_hit(store, hit(2, 100, 1000 * (i + 1), kT0 + i * 1000 + 500, 12'010'000), false);
        }
        record_hit(store, hit(1, 200, 77, kT0 + 6000), false);
        record_hit(store, hit(3, 200, 33, kT0 + 7000), false);
    }
};

TEST_F(WindowTest, WindowEqualsTheSumOfItsHits) {
    fight();
    const int64_t start = kT0 + 4000;
    auto result = target_damage_since(store, start, false, 0);

    int64_t expected_actor1 = 0, expected_actor2 = 0;
    for (int i = 4; i < 10; ++i) {
        expected_actor1 += 100 + i + i;
        expected_actor2 += 1000 * (i + 1);
    }
    ASSERT_TRUE(result.contains(100));
    const TargetFight& rebuilt = result.at(100);
    EXPECT_EQ(rebuilt.damage, expected_actor1 + expected_actor2);
    EXPECT_EQ(rebuilt.actors.at(1).damage, expected_actor1);
    EXPECT_EQ(rebuilt.actors.at(2).damage, expected_actor2);
    EXPECT_EQ(rebuilt.first_hit_ms, start);
    EXPECT_EQ(rebuilt.last_hit_ms, kT0 + 9500);
    EXPECT_EQ(rebuilt.actors.at(2).skills.at({12'010'000, false}).hits, 6u);
    EXPECT_EQ(rebuilt.last_seq, s.target_fights.at(100).last_seq);

    // Target 200 lies wholly in the window: copied as it stands.
    ASSERT_TRUE(result.contains(200));
    EXPECT_EQ(result.at(200).damage, 110);
    EXPECT_EQ(result.at(200).first_hit_ms, kT0 + 6000);

    // One target only, and a window after every hit.
    auto one = target_damage_since(store, start, true, 200);
    EXPECT_EQ(one.size(), 1u);
    EXPECT_TRUE(target_damage_since(store, kT0 + 20'000, false, 0).empty());
    // The whole fight: the same figures as the live table.
    EXPECT_EQ(target_damage_since(store, kT0, false, 0).at(100).damage, s.target_fights.at(100).damage);
}

// A target rebuilt from its ledger gets the same skill rows as a live table
// fed the same hits: the ledger keeps each hit's dot mark, spec flags and
// special codes.
TEST_F(WindowTest, RebuiltRowsKeepEveryMarkOfTheirHits) {
    std::vector<HitPacket> marked;
    for (int k = 0; k < 5; ++k) {
        HitPacket p = hit(1, 100, 100 + k, kT0 + 1000 + k);
        p.spec_flags[k] = true;
        if (k % 2 == 1) p.spec_flags[(k + 2) % 5] = true;
        marked.push_back(p);
    }
    HitPacket dot = hit(1, 100, 40, kT0 + 2000);
    dot.dot = true;
    dot.specials = {2, 7, 12};
    marked.push_back(dot);
    HitPacket plain = hit(1, 100, 60, kT0 + 3000);
    plain.specials = {0, 4};
    marked.push_back(plain);

    record_hit(store, hit(1, 100, 5, kT0), false);  // before the window: the target is rebuilt
    for (const HitPacket& p : marked) record_hit(store, p, false);
    StoreHandle alone = new_data_storage();
    for (const HitPacket& p : marked) record_hit(*alone, p, false);

    auto result = target_damage_since(store, kT0 + 1000, false, 0);
    ASSERT_TRUE(result.contains(100));
    const SkillTable& rebuilt = result.at(100).actors.at(1).skills;
    const SkillTable& live = alone->data.target_fights.at(100).actors.at(1).skills;
    ASSERT_EQ(rebuilt.size(), 2u);
    ASSERT_EQ(live.size(), 2u);
    for (const auto& [key, want] : live) {
        ASSERT_TRUE(rebuilt.contains(key)) << key.first << " dot " << key.second;
        const SkillStats& got = rebuilt.at(key);
        EXPECT_EQ(got.hits, want.hits);
        EXPECT_EQ(got.damage, want.damage);
        EXPECT_EQ(std::tie(got.crit, got.back, got.extras().block, got.extras().double_hit, got.extras().smite),
                  std::tie(want.crit, want.back, want.extras().block, want.extras().double_hit, want.extras().smite));
        const SpecFigures a = got.spec();
        const SpecFigures b = want.spec();
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(std::tie(a.spec_hits[k], a.spec_damage[k], a.spec_min[k], a.spec_max[k], a.spec_seen[k]),
                      std::tie(b.spec_hits[k], b.spec_damage[k], b.spec_min[k], b.spec_max[k], b.spec_seen[k]))
                << "spec " << k;
        }
    }
    EXPECT_EQ(rebuilt.at({11'010'000, true}).crit, 1u);
    EXPECT_EQ(rebuilt.at({11'010'000, false}).spec().spec_hits[3], 2u);
}

TEST_F(WindowTest, TargetWithIncompleteLedgerIsLeftOut) {
    fight();
    s.hit_ledger.at(100).complete = false;
    auto result = target_damage_since(store, kT0 + 4000, false, 0);
    EXPECT_FALSE(result.contains(100));
    EXPECT_TRUE(result.contains(200));
    s.hit_ledger.erase(100);
    EXPECT_FALSE(target_damage_since(store, kT0 + 4000, false, 0).contains(100));
}

TEST_F(WindowTest, HealsAndDamageReceivedAreRebuiltForTheWindow) {
    fight();
    // A heal before the window does not count; the whole-window copy drops the
    // live heal figures.
    s.target_fights.edit(200)->actors.edit().at(1).heal_amount = 999;
    s.heal_log.push_back(HealEvent{50, 40, kT0 + 1000, 1, 2, 1});
    s.heal_log.push_back(HealEvent{60, 30, kT0 + 7000, 3, 3, 1});    // self heal
    s.heal_log.push_back(HealEvent{70, 20, kT0 + 7000, 9, 1, 1});    // healer without rows
    s.incoming_hits.push_back(IncomingHit{kT0 + 8000, 2, 500});
    s.incoming_hits.push_back(IncomingHit{kT0 + 8000, 42, 500});    // no row anywhere
    s.incoming_hits.push_back(IncomingHit{kT0 + 1000, 2, 500});     // before the window

    auto result = target_damage_since(store, kT0 + 6000, false, 0);
    const ActorRow& healer = result.at(200).actors.at(3);
    EXPECT_EQ(healer.regen, 60);
    EXPECT_EQ(healer.self_healing, 30u);
    EXPECT_EQ(healer.heal_amount, 0u);
    EXPECT_EQ(healer.heal_hits, 1u);
    EXPECT_EQ(result.at(200).actors.at(1).heal_amount, 0u);

    // The row-less healer lands on the first table of the result.
    int rows_for_9 = 0;
    for (const auto& [target, table] : result) {
        if (auto row = table.actors.find(9); row != table.actors.end()) {
            ++rows_for_9;
            EXPECT_EQ(row->second.heal_amount, 70u);
            EXPECT_EQ(row->second.other_healing, 20u);
            EXPECT_EQ(row->second.class_index, kUnknownClass);
            EXPECT_EQ(row->second.damage, 0);
        }
    }
    EXPECT_EQ(rows_for_9, 1);

    uint64_t received = 0;
    for (const auto& [target, table] : result) {
        if (auto row = table.actors.find(2); row != table.actors.end()) received += row->second.damage_received;
        EXPECT_FALSE(table.actors.contains(42));
    }
    EXPECT_EQ(received, 500u);
}

TEST_F(WindowTest, HealsAreDroppedWithAnEmptyResult) {
    s.heal_log.push_back(HealEvent{50, 40, kT0, 1, 2, 1});
    EXPECT_TRUE(target_damage_since(store, 0, false, 0).empty());
}

TEST_F(WindowTest, TakenPvpHitsCountForTheLocalPlayer) {
    fight();
    s.local_player_id = 2;
    s.pvp_events.push_back(PvpEvent{kT0 + 8000, 77, 1, 300, 0, 0, 0, 0, 0});
    s.pvp_events.push_back(PvpEvent{kT0 + 8000, 77, 1, 400, 0, 0, 0, 1, 0});  // dealt
    auto result = target_damage_since(store, kT0, true, 100);
    EXPECT_EQ(result.at(100).actors.at(2).damage_received, 300u);
    EXPECT_EQ(result.at(100).actors.at(2).hits_received, 1u);
}

TEST_F(WindowTest, PvpModeKeepsOnlyTargetsOfTheLocalSide) {
    // 50 and 51 fight strangers; the local player's summon 60 hits 300. The
    // strangers carry their names, so neither is taken for a self proxy.
    s.local_player_id = 5;
    s.nicknames[50] = "Stranger";
    s.nicknames[51] = "Other";
    record_hit(store, hit(50, 51, 10, kT0), false);
    record_hit(store, hit(60, 300, 20, kT0), false);
    s.summon_owner[60] = 5;

    s.pvp_targets_mode = true;
    auto result = target_damage_since(store, 0, false, 0);
    EXPECT_TRUE(result.contains(300));
    EXPECT_FALSE(result.contains(51));

    // Without a local player the self proxy stands for it.
    s.local_player_id.reset();
    s.self_proxy_id = 50;
    result = target_damage_since(store, 0, false, 0);
    EXPECT_TRUE(result.contains(51));
    EXPECT_FALSE(result.contains(300));
}

// Every figure of a window's result, and the seeds and orders of its tables.
std::string described(const HashMap<EntityId, TargetFight>& result) {
    std::string out = "table seed " + std::to_string(result.seed()) + "\n";
    auto add = [&](auto... values) { ((out += std::to_string(values) + " "), ...); };
    for (const auto& [target, fight] : result) {
        out += "fight ";
        add(target, fight.damage, fight.first_hit_ms, fight.last_hit_ms, fight.last_seq, fight.target_id,
            fight.actors.rows().seed());
        out += "\n";
        for (const auto& [actor, row] : fight.actors) {
            out += " row ";
            add(actor, row.actor_id, row.class_index, row.damage, row.last_hit_ms, row.heal_amount, row.regen,
                row.self_healing, row.other_healing, row.damage_received, row.heal_hits, row.hits_received);
            for (const auto& [key, skill] : row.skills) {
                out += "\n  skill ";
                add(key.first, key.second, skill.hits, skill.damage, skill.min_amount, skill.max_amount, skill.crit,
                    skill.back, skill.front, skill.extras().regen, skill.spec().spec_hits[0]);
                for (const HitSample& sample : skill.hit_samples.items()) add(sample.at_ms(), sample.amount);
            }
            out += "\n";
        }
    }
    return out;
}

// Fights rebuilt from the ledger and kept from call to call give what a
// rebuild gives, in tables of the same seeds, after each kind of change of
// what they are read from: hits appended in and before the window, the start
// moved, attributions repaired and credited to another, an alias, classes,
// the ledger removed, left incomplete or cleared with every fight.
TEST_F(WindowTest, KeptRebuildsAnswerAsRebuildsAfterEveryChange) {
    fight();
    int64_t start = kT0 + 4000;
    int64_t now = kT0 + 10'000;
    struct Change {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Change> changes = {
        {"nothing", [] {}},
        {"nothing again", [] {}},
        {"hits in the window",
         [&] {
             record_hit(store, hit(1, 100, 70, now += 100), false);
             record_hit(store, hit(4, 100, 80, now += 100, 12'010'000), false);
         }},
        {"a hit before the window", [&] { record_hit(store, hit(2, 100, 90, kT0 + 1000), false); }},
        {"the start moved", [&] { start = kT0 + 5000; }},
        {"a summon's hits credited to its owner",
         [&] {
             // A summon's dots count for its owner, a player.
             s.players.insert(1);
             s.summons.insert(60);
             s.summon_owner[60] = 1;
             for (int32_t amount : {33, 34}) {
                 HitPacket dot = hit(60, 100, amount, now += 100);
                 dot.dot = true;
                 record_hit(store, dot, false);
             }
         }},
        {"the summon's owner dropped",
         [&] {
             EXPECT_EQ(s.redirected_hits[std::make_pair(EntityId{60}, EntityId{1})], 2u);
             EXPECT_TRUE(drop_owner(s, 60));
         }},
        {"rows moved to another actor", [&] { move_actor_rows(s, 2, 3); }},
        {"an alias", [&] { s.self_aliases[4] = 1; }},
        {"the alias dropped", [&] { s.self_aliases.erase(4); }},
        {"a class learned", [&] { s.class_by_entity[4] = 3; }},
        {"the fight's row of another class", [&] { s.target_fights.edit(100)->actors.edit().at(1).class_index = 5; }},
        {"the ledger removed, the target hit again",
         [&] {
             remove_hit_ledger(s, 100);
             record_hit(store, hit(3, 100, 55, now += 100), false);
         }},
        {"the start moved back", [&] { start = kT0 + 4000; }},
        {"the ledger incomplete", [&] { s.hit_ledger.at(100).complete = false; }},
        {"the ledger whole again", [&] { s.hit_ledger.at(100).complete = true; }},
        {"every fight cleared and fought again",
         [&] {
             s.target_fights.clear();
             s.hit_ledger.clear();
             s.hit_ledger_len = 0;
             fight();
         }},
        {"hits in the window again", [&] { record_hit(store, hit(2, 100, 71, kT0 + 9900), false); }},
    };
    KeptRebuilds kept;
    size_t rebuilt = 0;
    for (const Change& change : changes) {
        change.make();
        const std::vector<EntityId> among = {100, 200};
        const uint64_t before = hash_seeds_drawn();
        const std::string from_kept = described(target_damage_since(store, start, among, &kept));
        const uint64_t after = hash_seeds_drawn();
        skip_hash_seeds(before - hash_seeds_drawn());
        const std::string fresh = described(target_damage_since(store, start, among));
        EXPECT_EQ(hash_seeds_drawn(), after) << change.name;
        EXPECT_EQ(from_kept, fresh) << change.name;
        rebuilt += kept.size();
    }
    // Target 100 was rebuilt at every step but the incomplete ledger's.
    EXPECT_EQ(rebuilt, changes.size() - 1);
}

// A fight begun in the window is handed out from the copy kept of it while
// its rows keep their stamp: the same rows (nothing copied, one stamp from
// call to call), and what the caller or the logs add to them never reaches
// the kept copy. Every answer is that of a call without the kept copies.
TEST_F(WindowTest, KeptWholeCopiesShareRowsWhileTheFightStands) {
    fight();
    const int64_t start = kT0 + 4000;
    const std::vector<EntityId> among = {100, 200};
    int64_t now = kT0 + 10'000;
    KeptRebuilds kept;
    auto first = target_damage_since(store, start, among, &kept);
    auto second = target_damage_since(store, start, among, &kept);
    const ActorTable& whole = second.at(200).actors;
    EXPECT_NE(whole.stamp(), 0u);
    // No row holds a heal or received figure to zero: the rows handed out
    // are the fight's own, stamp and all.
    EXPECT_EQ(whole.stamp(), s.target_fights.at(200).actors.stamp());
    EXPECT_EQ(&whole.rows(), &s.target_fights.at(200).actors.rows());
    EXPECT_EQ(whole.stamp(), first.at(200).actors.stamp());
    EXPECT_EQ(&whole.rows(), &first.at(200).actors.rows());
    // The caller's change copies the rows first.
    second.at(200).actors.edit().at(1).damage = 1;
    EXPECT_EQ(first.at(200).actors.at(1).damage, s.target_fights.at(200).actors.at(1).damage);

    struct Change {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Change> changes = {
        {"nothing", [] {}},
        {"live heal figures", [&] { s.target_fights.edit(200)->actors.edit().at(1).heal_amount = 999; }},
        {"heals in the window", [&] {
             s.heal_log.push_back(HealEvent{60, 30, kT0 + 7000, 3, 3, 1});
             s.heal_log.push_back(HealEvent{70, 20, kT0 + 7000, 9, 1, 1});
         }},
        {"nothing after the heals", [] {}},
        {"damage received", [&] { s.incoming_hits.push_back(IncomingHit{kT0 + 8000, 3, 500}); }},
        {"a hit on the fight", [&] { record_hit(store, hit(3, 200, 40, now += 100), false); }},
        {"a new actor on the fight", [&] { record_hit(store, hit(5, 200, 41, now += 100, 12'010'000), false); }},
        {"a row of another class", [&] { s.target_fights.edit(200)->actors.edit().at(3).class_index = 6; }},
        {"the fight gone", [&] { s.target_fights.erase(200); }},
        {"fought again", [&] { record_hit(store, hit(1, 200, 42, now += 100), false); }},
    };
    for (const Change& change : changes) {
        change.make();
        const uint64_t before = hash_seeds_drawn();
        const std::string from_kept = described(target_damage_since(store, start, among, &kept));
        const uint64_t after = hash_seeds_drawn();
        skip_hash_seeds(before - hash_seeds_drawn());
        const std::string fresh = described(target_damage_since(store, start, among));
        EXPECT_EQ(hash_seeds_drawn(), after) << change.name;
        EXPECT_EQ(from_kept, fresh) << change.name;
    }
}

TEST(RecentDamage, CountsTargetsWithinTwoMinutesOfTheLatest) {
    HashMap<EntityId, TargetFight> fights;
    EXPECT_EQ(recent_damage_of(fights, 1), 0);
    auto add = [&](EntityId target, int64_t last, int64_t damage) {
        TargetFight& f = fights[target];
        f.last_hit_ms = last;
        f.actors.edit()[1].damage = damage;
        f.actors.edit()[2].damage = 1;
    };
    add(10, kT0, 100);
    add(11, kT0 - 120'000, 20);  // exactly two minutes: counted
    add(12, kT0 - 120'001, 3);   // just past: not
    fights[13].last_hit_ms = kT0;  // no rows
    EXPECT_EQ(recent_damage_of(fights, 1), 120);
    EXPECT_EQ(recent_damage_of(fights, 7), 0);
}

}  // namespace
}  // namespace store
