/*
 * Exercises what HP readings, battle toggles and battle states do to an entity: accepting or
 * holding back a reading, counting deaths and revives, crediting heals, detecting a boss wipe and
 * retiring old bosses. The tests call the store functions and then look straight into DataStorage.
 * Two times are in play: the one passed with an event, and the store clock pinned by NowOverride,
 * which decides when heals, registrations, finalised codes and ghosts expire. WipeTest begins with
 * a boss that has just jumped to full health, so its tests differ in what follows the jump.
 */
#include <gtest/gtest.h>

#include "common/clock.h"
#include "epoch_support.h"
#include "logging/logger.h"
#include "store/bosses.h"
#include "store/hits.h"
#include "store/registry.h"

namespace store {
namespace {

constexpr EntityId kBoss = 500;
constexpr EntityId kPlayer = 7;
// 2^32, that is 4,294,967,296: the first reading too large for 32 bits, from which the stricter
// rules for wide values apply.
constexpr int64_t kWide = int64_t{1} << 32;

// Holds a new storage with the clock pinned at kT0. Tests that need another time create a further
// NowOverride, usually in a block of its own. The handle comes first because store and s refer
// into it.
class LifeTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;
    common::NowOverride clock{kT0};

    // Writes the record directly, without sending hits through the store, and returns a reference
    // so that the caller can add actors or change times.
    TargetFight& add_fight(EntityId target, int64_t damage, int64_t first_ms, int64_t last_ms) {
        TargetFight& fight = s.target_fights[target];
        fight.target_id = target;
        fight.damage = damage;
        fight.first_hit_ms = first_ms;
        fight.last_hit_ms = last_ms;
        return fight;
    }

    // Uses find, since operator[] would insert a 0 and make "never read" look like "read as 0".
    std::optional<int64_t> hp_of(EntityId entity) {
        auto it = s.current_hp.find(entity);
        if (it == s.current_hp.end()) return std::nullopt;
        return it->second;
    }

    // Counts the recorded replay events of one type; holds_alternative yields 0 or 1 for each
    // entry of the ring.
    template <class E>
    size_t events_of_kind() const {
        size_t n = 0;
        for (const auto& e : s.replay_recorder.event_ring) n += std::holds_alternative<E>(e);
        return n;
    }
};

// --- HP readings ------------------------------------------------------------

TEST_F(LifeTest, RejectsInvalidEntityOrNegativeHp) {
    // Entity 0, an id with the top bit set and a negative HP are each refused before anything is
    // stored, so neither the HP map nor the replay ring changes.
    apply_hp_update(store, 0, 10, kT0);
    apply_hp_update(store, 0x8000'0000u, 10, kT0);
    apply_hp_update(store, 5, -1, kT0);
    EXPECT_TRUE(s.current_hp.empty());
    EXPECT_TRUE(s.replay_recorder.event_ring.empty());

    apply_hp_update(store, 5, 0, kT0);  // a monster at 0: recorded, no death
    EXPECT_EQ(hp_of(5), 0);
    EXPECT_FALSE(s.dead.contains(5));
    EXPECT_EQ(events_of_kind<replay::HpEvent>(), 1u);
}

TEST_F(LifeTest, WideReadingsNeedAKnownMaximumOrAStreak) {
    s.players.insert(kPlayer);
    apply_hp_update(store, kPlayer, 5'000'000'000, kT0);
    EXPECT_FALSE(hp_of(kPlayer));  // a player without maximum

    // With a known maximum a wide reading becomes believable, up to and including that maximum;
    // one point above it is refused.
    s.max_hp[kPlayer] = 6'000'000'000;
    apply_hp_update(store, kPlayer, 6'000'000'001, kT0);
    EXPECT_FALSE(hp_of(kPlayer));  // above its maximum
    apply_hp_update(store, kPlayer, 5'000'000'000, kT0);
    EXPECT_EQ(hp_of(kPlayer), 5'000'000'000);

    s.bosses.insert(kBoss);
    // A boss without a known maximum may prove a wide value by repetition. Four readings 100 ms
    // apart are held back, the fifth is accepted, becomes the maximum and ends the streak.
    for (int i = 0; i < 4; ++i) {
        apply_hp_update(store, kBoss, 5'000'000'000, kT0 + i * 100);
        EXPECT_FALSE(hp_of(kBoss)) << i;
    }
    apply_hp_update(store, kBoss, 5'000'000'000, kT0 + 400);
    EXPECT_EQ(hp_of(kBoss), 5'000'000'000);
    EXPECT_EQ(s.max_hp[kBoss], 5'000'000'000);
    EXPECT_FALSE(s.hp_streaks.contains(kBoss));

    // A reading below 2^32 with no maximum drops a started streak.
    apply_hp_update(store, 6, kWide, kT0);
    EXPECT_TRUE(s.hp_streaks.contains(6));
    apply_hp_update(store, 6, 10, kT0);
    EXPECT_FALSE(s.hp_streaks.contains(6));
    EXPECT_EQ(hp_of(6), 10);
}

TEST_F(LifeTest, BossReadingsAboveMaximumNeedFiveConsistentReadings) {
    logging::LogCapture capture{logging::Level::Debug};
    s.bosses.insert(kBoss);
    s.max_hp[kBoss] = 1'000'000;
    add_fight(kBoss, 10, kT0, kT0);  // a running fight keeps the maximum

    // A reading may exceed the maximum by 5 %: 1,050,000 passes for a maximum of 1,000,000. The
    // next one, a single point higher, is refused and the stored HP stays as it was.
    apply_hp_update(store, kBoss, 1'050'000, kT0);
    EXPECT_EQ(hp_of(kBoss), 1'050'000);
    apply_hp_update(store, kBoss, 1'050'001, kT0);
    EXPECT_EQ(hp_of(kBoss), 1'050'000);
    EXPECT_EQ(capture.matching("[HP_IMPLAUSIBLE] entity=500 hp=1050001 exceeds known max 1000000").size(), 1u);

    // A reading extends the streak only if it comes long enough after the last counted one and
    // lies within 5 % of it. From 1,200,000 to 1,300,000 is more than 8 %, so the count starts
    // again at 1.
    struct Step {
        int64_t hp, at_ms;
        uint32_t count;
    } steps[] = {
        {1'200'000, 0, 1},    {1'200'000, 100, 2},  {1'200'000, 150, 2},  // 50 ms later: not counted
        {1'300'000, 300, 1},                                              // more than 5 % off: restart
        {1'300'000, 400, 2},  {1'300'000, 500, 3},  {1'300'000, 600, 4},
    };
    for (const auto& step : steps) {
        apply_hp_update(store, kBoss, step.hp, kT0 + step.at_ms);
        EXPECT_EQ(s.hp_streaks.at(kBoss).count, step.count) << step.at_ms;
        EXPECT_EQ(hp_of(kBoss), 1'050'000);
    }
    // The fifth matching reading, after those at 300, 400, 500 and 600 ms, makes the new value
    // believable.
    apply_hp_update(store, kBoss, 1'300'000, kT0 + 700);
    EXPECT_EQ(hp_of(kBoss), 1'300'000);
    EXPECT_FALSE(s.hp_streaks.contains(kBoss));
    EXPECT_EQ(s.max_hp.at(kBoss), 1'300'000);
    EXPECT_EQ(capture.matching("[HP_MAX_RELEARN] entity=500 hp=1300000 exceeded max 1000000 for 5 readings").size(), 1u);
    // The old maximum no longer counts when the new one is learned, so this line says 0 and not
    // 1,000,000.
    EXPECT_EQ(capture.matching("[HP_MAX_LEARN] entity=500 max_hp=1300000 (was 0)").size(), 1u);
}

TEST_F(LifeTest, BossMaximumRisesOnlyWithoutAFightRecord) {
    // 1,040,000 lies within 5 % of the maximum, so the reading is accepted with or without a
    // fight. Only the maximum differs: during a fight it stays at 1,000,000. An unknown maximum is
    // learned in both situations, and a lower reading never reduces it.
    struct Case {
        bool fight;
        int64_t known, hp, max_after;
    } cases[] = {
        {false, 0, 800, 800},
        {false, 1'000'000, 1'040'000, 1'040'000},
        {false, 1'000'000, 900'000, 1'000'000},
        {true, 0, 800, 800},
        {true, 1'000'000, 1'040'000, 1'000'000},
    };
    for (const auto& c : cases) {
        auto fresh = new_data_storage();
        auto& d = fresh->data;
        d.bosses.insert(kBoss);
        // A known value of 0 stands for "no maximum", so no entry is made for it.
        if (c.known) d.max_hp[kBoss] = c.known;
        if (c.fight) d.target_fights[kBoss].damage = 1;
        apply_hp_update(*fresh, kBoss, c.hp, kT0);
        EXPECT_EQ(d.max_hp[kBoss], c.max_after) << c.fight << " " << c.known << " " << c.hp;
    }
}

TEST_F(LifeTest, PlayerDeathNeedsALiveFightOldEnough) {
    // A death needs a drop from a positive HP: with no earlier reading, or one of 0, nothing is
    // counted. The fight must also have run for at least 1,500 ms, so 1,499 is still taken as a
    // stale reading.
    struct Case {
        std::optional<int64_t> previous;
        bool fight;
        int64_t fight_age_ms;
        bool counted;
        const char* line;
    } cases[] = {
        {std::nullopt, true, 5000, false, nullptr},
        {0, true, 5000, false, nullptr},
        {900, false, 0, false, "[DEATH_SKIP] entity=7 hp=0 outside any live fight — not counted"},
        {900, true, 1499, false, "[DEATH_SKIP] entity=7 hp=0 only 1499ms into the fight — stale reading, not counted"},
        {900, true, 1500, true, "[DEATH] entity=7 ts=1700000010000 deaths=1 source=hp0"},
    };
    const int64_t now = kT0 + 10'000;
    for (const auto& c : cases) {
        logging::LogCapture capture{logging::Level::Debug};
        auto fresh = new_data_storage();
        auto& d = fresh->data;
        // A nickname alone makes the entity count as a player here; it is not added to the players
        // set.
        d.nicknames[kPlayer] = "Abc";
        if (c.previous) d.current_hp[kPlayer] = *c.previous;
        if (c.fight) {
            d.target_fights[kBoss].first_hit_ms = now - c.fight_age_ms;
            d.target_fights[kBoss].last_hit_ms = now;
        }
        apply_hp_update(*fresh, kPlayer, 0, now);
        EXPECT_EQ(d.dead.contains(kPlayer), c.counted) << c.fight_age_ms;
        EXPECT_EQ(d.deaths.contains(kPlayer), c.counted);
        // The arrival of HP 0 is logged in each case, also when the death is not counted.
        EXPECT_EQ(capture.matching("[PLAYER_HP0] entity=7").size(), 1u);
        if (c.line) {
            EXPECT_EQ(capture.matching(c.line).size(), 1u) << c.line;
        }
    }
}

TEST_F(LifeTest, LiveFightPrefersTheSelectedTarget) {
    s.nicknames[kPlayer] = "Abc";
    const int64_t now = kT0 + 100'000;
    add_fight(1, 1, now - 1000, now);          // newest, but too young
    add_fight(2, 1, now - 20'000, now - 500);  // the selected target
    add_fight(3, 1, now - 90'000, now - 40'000);
    s.current_target_id = 2;
    s.current_hp[kPlayer] = 100;
    // The selected fight 2 is 20 s old and lets the death count. Had the newest record, fight 1,
    // been used, its age of 1,000 ms would have been below the 1,500 needed.
    apply_hp_update(store, kPlayer, 0, now);
    EXPECT_TRUE(s.dead.contains(kPlayer));

    // Not live when confirmed killed: then the newest live record decides.
    auto fresh = new_data_storage();
    auto& d = fresh->data;
    d.nicknames[kPlayer] = "Abc";
    d.target_fights = s.target_fights;
    d.current_target_id = 2;
    d.confirmed_kills.insert(2);
    d.current_hp[kPlayer] = 100;
    apply_hp_update(*fresh, kPlayer, 0, now);
    // With fight 2 confirmed killed, fight 1 decides, and the same reading is skipped as too
    // early.
    EXPECT_FALSE(d.dead.contains(kPlayer));
}

TEST_F(LifeTest, PlayerRevivesAfterPositiveHpOrOwnAction) {
    s.nicknames[kPlayer] = "Abc";
    record_death(s, kPlayer, kT0, "hp0");
    // Positive HP revives only from 2,500 ms after the death, so a late reading from before it
    // does not bring the player back.
    apply_hp_update(store, kPlayer, 50, kT0 + 2499);
    EXPECT_TRUE(s.dead.contains(kPlayer));
    apply_hp_update(store, kPlayer, 50, kT0 + 2500);
    EXPECT_FALSE(s.dead.contains(kPlayer));
    EXPECT_FALSE(s.death_time_ms.contains(kPlayer));
    ASSERT_EQ(events_of_kind<replay::ReviveEvent>(), 1u);
    EXPECT_EQ(std::get<replay::ReviveEvent>(s.replay_recorder.event_ring.back()).source, replay::ReviveSource::Hp);
    // A revive clears the current death time but keeps the time of the last death.
    EXPECT_EQ(s.last_death_ms.at(kPlayer), kT0);

    record_death(s, kPlayer, kT0 + 10'000, "0x3641");
    // An action of the player's own needs 3,000 ms: the death was at kT0 + 10,000, so 12,999 is
    // too early and 13,000 is enough.
    revive_on_own_action(s, kPlayer, kT0 + 12'999);
    EXPECT_TRUE(s.dead.contains(kPlayer));
    revive_on_own_action(s, kPlayer, kT0 + 13'000);
    EXPECT_FALSE(s.dead.contains(kPlayer));
    EXPECT_EQ(std::get<replay::ReviveEvent>(s.replay_recorder.event_ring.back()).source, replay::ReviveSource::OwnAction);
    // Both deaths stay in the list after the revives, which only end the dead state.
    EXPECT_EQ(s.deaths.at(kPlayer).size(), 2u);

    // Dead by the battle state alone: no death list, so no revive by action.
    s.dead.insert(9);
    revive_on_own_action(s, 9, kT0 + 100'000);
    EXPECT_TRUE(s.dead.contains(9));
}

TEST_F(LifeTest, DeathLogMarksLocalDeathsAndIsTrimmed) {
    s.local_player_id = -2;  // entity 0xfffffffe
    s.self_aliases[3] = 0xffff'fffe;
    s.self_proxy_id = 4;
    // 0xfffffffe is the local player itself, 3 an alias of it and 4 its proxy; 5 has no link to it
    // and is the only one not marked local.
    for (EntityId e : {0xffff'fffeu, 3u, 4u, 5u}) record_death(s, e, kT0, "hp0");
    record_death(s, 5, kT0 + 1, "hp0");  // already dead: nothing
    ASSERT_EQ(s.death_log.size(), 4u);
    EXPECT_TRUE(s.death_log[0].is_local);
    EXPECT_TRUE(s.death_log[1].is_local);
    EXPECT_TRUE(s.death_log[2].is_local);
    EXPECT_FALSE(s.death_log[3].is_local);
    EXPECT_EQ(s.deaths.at(5).size(), 1u);

    s.death_log.clear();
    // Fills the log to its limit with the index as time, so the front entry later tells how many
    // were removed.
    for (size_t i = 0; i < kDeathLogLimit; ++i) s.death_log.push_back(DeathLogEntry{static_cast<int64_t>(i), 1, false});
    record_death(s, 6, kT0, "hp0");
    // At the limit the oldest kDeathLogTrim entries go in one step before the new one is added.
    // Indexes 0 to kDeathLogTrim - 1 are gone, so the front has the time kDeathLogTrim.
    EXPECT_EQ(s.death_log.size(), kDeathLogLimit - kDeathLogTrim + 1);
    EXPECT_EQ(s.death_log.front().ts_ms, static_cast<int64_t>(kDeathLogTrim));
    EXPECT_EQ(s.death_log.back().entity, 6u);
}

TEST_F(LifeTest, HpRiseCreditsPendingHeals) {
    logging::LogCapture capture{logging::Level::Trace};
    // Gives healer 1 an actor row in the fight, which is where credited healing is added up.
    // Healer 2 gets none.
    add_fight(kBoss, 1, kT0, kT0).actors.edit()[1] = ActorRow{};
    s.current_hp[kPlayer] = 100;
    {
        common::NowOverride at(kT0 - 3001);
        record_heal_event(s, 1, kPlayer, 9, 400);  // too old by the time of the reading
    }
    {
        common::NowOverride at(kT0 - 2000);
        record_heal_event(s, 1, kPlayer, 9, 500);
        record_heal_event(s, 1, kPlayer + 1, 9, 50);  // another target
        record_heal_event(s, 2, kPlayer, 9, 80);      // a healer with no row
    }
    // HP rises from 100 to 400, so there are 300 points to hand out. The first heal has expired at
    // 3,001 ms of age, and the 500 heal takes all 300, which leaves nothing for the 80 from healer
    // 2.
    apply_hp_update(store, kPlayer, 400, kT0 + 999'999);  // expiry reads the store clock, not this time

    EXPECT_EQ(s.heal_log[0].eff, 0u);
    EXPECT_EQ(s.heal_log[1].eff, 300u);
    EXPECT_EQ(s.heal_log[3].eff, 0u);
    // A heal that was credited in part leaves the queue as well: the remaining 200 of the 500 are
    // not kept for the next rise.
    ASSERT_EQ(s.pending_heals.size(), 2u);  // the other target's heal and the one not reached
    EXPECT_EQ(s.pending_heals[0].target, kPlayer + 1);
    EXPECT_EQ(s.pending_heals[1].healer, 2u);
    EXPECT_EQ(s.target_fights.at(kBoss).actors.at(1).other_healing, 300u);
    EXPECT_EQ(capture.matching("[HEAL] healer=1 target=7 eff=300").size(), 1u);

    // The next rise of 100 reaches healer 2, whose heal counts in full with 80. The heal log gets
    // the amount even though there is no row to add it to.
    apply_hp_update(store, kPlayer, 500, kT0);
    EXPECT_EQ(s.heal_log[3].eff, 80u);
    EXPECT_EQ(capture.matching("[HEAL] healer=2 has no combat row — credit dropped").size(), 1u);

    record_heal_event(s, 1, 1, 9, 60);  // a self heal
    s.current_hp[1] = 10;
    // The rise is 90 but the heal was only 60, so the credit is capped by the heal. Healer and
    // target are the same, so it goes to self_healing.
    apply_hp_update(store, 1, 100, kT0);
    EXPECT_EQ(s.target_fights.at(kBoss).actors.at(1).self_healing, 60u);
    EXPECT_EQ(capture.matching("[HEAL] healer=1 target=1 eff=60 (self)").size(), 1u);
}

TEST_F(LifeTest, BossTailRevivesOnlyUnconfirmedDeaths) {
    s.bosses.insert(kBoss);
    s.bosses.insert(kBoss + 1);
    apply_battle_toggle(store, kBoss, kT0, true);
    apply_battle_toggle(store, kBoss + 1, kT0, true);
    confirm_kill(store, kBoss + 1);
    // An HP reading after the death shows that the boss is alive, unless the kill was confirmed;
    // then it is treated as a late reading and the boss stays dead.
    apply_hp_update(store, kBoss, 10, kT0);
    apply_hp_update(store, kBoss + 1, 10, kT0);
    EXPECT_FALSE(s.dead.contains(kBoss));
    EXPECT_FALSE(s.death_time_ms.contains(kBoss));
    EXPECT_TRUE(s.dead.contains(kBoss + 1));
}

// --- wipe resets --------------------------------------------------------------

class WipeTest : public LifeTest {
protected:
    const int64_t start = kT0;
    const int64_t candidate_at = kT0 + 10'000;

    void SetUp() override {
        s.bosses.insert(kBoss);
        s.max_hp[kBoss] = 1'000'000;
        s.boss_mob_codes[kBoss] = 4242;
        add_fight(kBoss, 400'000, start, start + 6000).actors.edit()[1] = ActorRow{};
        for (int i = 0; i < 3; ++i) s.hit_ledger[kBoss].hits.push_back(LedgerHit{});
        // The total is 5 while this boss has 3 hits, as if 2 belonged to another target. A wipe
        // must subtract just its own and leave 2.
        s.hit_ledger_len = 5;
        s.current_hp[kBoss] = 600'000;
        s.nicknames[kPlayer] = "Abc";
        record_death(s, kPlayer, start + 5000, "hp0");
        // Must come last: whether a candidate opens depends on the fight, the maximum and the
        // earlier HP set above.
        apply_hp_update(store, kBoss, 1'000'000, candidate_at);
    }

    // A wipe drops the fight, its hits and the deaths, and brings dead players back. The
    // generation of 1 shows that it happened once.
    void expect_wiped() {
        EXPECT_FALSE(s.target_fights.contains(kBoss));
        EXPECT_FALSE(s.hit_ledger.contains(kBoss));
        EXPECT_EQ(s.hit_ledger_len, 2u);
        EXPECT_TRUE(s.deaths.empty());
        EXPECT_FALSE(s.dead.contains(kPlayer));
        EXPECT_FALSE(s.boss_reset_candidates.contains(kBoss));
        EXPECT_EQ(s.damage_generation.load(), 1u);
        ASSERT_TRUE(s.last_wiped_boss);
        EXPECT_EQ(s.last_wiped_boss->mob_code, 4242u);
    }

    // The candidate is not checked here, since it may be open or closed when no wipe has happened.
    void expect_not_wiped() {
        EXPECT_TRUE(s.target_fights.contains(kBoss));
        EXPECT_TRUE(s.hit_ledger.contains(kBoss));
        EXPECT_EQ(s.deaths.size(), 1u);
        EXPECT_EQ(s.damage_generation.load(), 0u);
        EXPECT_FALSE(s.last_wiped_boss);
    }
};

TEST_F(WipeTest, OpensACandidateOnAJumpToFullHealth) {
    const BossResetCandidate& c = s.boss_reset_candidates.at(kBoss);
    EXPECT_EQ(c.pre_hp, 600'000);
    EXPECT_EQ(c.at_ms, candidate_at);
    EXPECT_EQ(c.last_damage_ms, start + 6000);

    // No candidate without a fight that lasted 5 s, or for a small rise.
    struct Case {
        int64_t previous, hp, span_ms;
        bool opens;
    } cases[] = {
        {600'000, 1'000'000, 6000, true},  {600'000, 1'000'000, 4999, false},
        {600'000, 949'999, 6000, false},   {650'001, 950'000, 6000, false},
        {650'000, 950'000, 6000, true},
    };
    for (const auto& k : cases) {
        auto fresh = new_data_storage();
        auto& d = fresh->data;
        d.bosses.insert(kBoss);
        d.max_hp[kBoss] = 1'000'000;
        d.target_fights[kBoss].damage = 1;
        d.target_fights[kBoss].first_hit_ms = start;
        d.target_fights[kBoss].last_hit_ms = start + k.span_ms;
        d.current_hp[kBoss] = k.previous;
        apply_hp_update(*fresh, kBoss, k.hp, candidate_at);
        EXPECT_EQ(d.boss_reset_candidates.contains(kBoss), k.opens) << k.previous << " " << k.hp << " " << k.span_ms;
    }
}

TEST_F(WipeTest, QuietConfirmsAfterFiveSeconds) {
    logging::LogCapture capture{logging::Level::Info};
    apply_hp_update(store, kBoss, 1'000'000, candidate_at + 4999);
    expect_not_wiped();
    EXPECT_TRUE(s.boss_reset_candidates.contains(kBoss));
    // Five seconds after the jump with no further hit, the wipe is confirmed without any battle
    // state. A reading has to arrive for that, as the check runs inside apply_hp_update.
    apply_hp_update(store, kBoss, 1'000'000, candidate_at + 5000);
    expect_wiped();
    EXPECT_EQ(capture
                  .matching("[WIPE_RESET] boss=500 hp=1000000 previous_hp=600000 max=1000000 confirmed_by=state-or-quiet "
                            "candidate=Some(BossResetCandidate { pre_hp: 600000, at_ms: 1700000010000, "
                            "last_damage_ms: 1700000006000 })")
                  .size(),
              1u);
}

TEST_F(WipeTest, OutOfCombatStateConfirms) {
    // The state comes after the last damage at start + 6,000, so it is proof that the fight ended.
    // It shortens the wait from 5,000 ms to 100 ms after the jump: 99 is too early, 100 confirms.
    set_battle_state(store, kBoss, 0, candidate_at + 50);
    apply_hp_update(store, kBoss, 1'000'000, candidate_at + 99);
    expect_not_wiped();
    apply_hp_update(store, kBoss, 1'000'000, candidate_at + 100);
    expect_wiped();
}

TEST_F(WipeTest, StateBeforeTheLastDamageDoesNotConfirm) {
    // One millisecond before the last damage, so the fight went on after this state and it proves
    // nothing. The quiet period has not passed either.
    set_battle_state(store, kBoss, 0, start + 5999);
    apply_hp_update(store, kBoss, 1'000'000, candidate_at + 200);
    expect_not_wiped();
}

TEST_F(WipeTest, HitSinceTheCandidateBlocksQuiet) {
    // A hit after the jump means that the group is still fighting, so 6 s of waiting do not count
    // as quiet.
    s.target_fights[kBoss].last_hit_ms = candidate_at + 1;
    apply_hp_update(store, kBoss, 1'000'000, candidate_at + 6000);
    expect_not_wiped();
}

TEST_F(WipeTest, AnotherActiveBossVetoesAndTheCandidateExpires) {
    s.bosses.insert(kBoss + 1);
    // The group may be busy with a second boss. Its last hit, 30 s before the jump, is enough to
    // hold back the wipe even though this boss has been quiet for 6 s.
    add_fight(kBoss + 1, 10, start, candidate_at - 30'000);
    apply_hp_update(store, kBoss, 1'000'000, candidate_at + 6000);
    expect_not_wiped();
    EXPECT_TRUE(s.boss_reset_candidates.contains(kBoss));
    apply_hp_update(store, kBoss, 1'000'000, candidate_at + 30'000);
    EXPECT_TRUE(s.boss_reset_candidates.contains(kBoss));
    // The candidate lives for 30,000 ms inclusive and is dropped a millisecond later without a
    // wipe. Until then the veto holds, although the other fight's last hit is 60 s old.
    apply_hp_update(store, kBoss, 1'000'000, candidate_at + 30'001);
    EXPECT_FALSE(s.boss_reset_candidates.contains(kBoss));
    expect_not_wiped();
}

TEST_F(WipeTest, OtherBossOutOfCombatSinceItsLastHitDoesNotVeto) {
    s.bosses.insert(kBoss + 1);
    add_fight(kBoss + 1, 10, start, candidate_at - 1000);
    // The state has the same time as the other boss's last hit, and equal is enough to lift the
    // veto.
    set_battle_state(store, kBoss + 1, 0, candidate_at - 1000);
    apply_hp_update(store, kBoss, 1'000'000, candidate_at + 6000);
    expect_wiped();
}

TEST_F(WipeTest, FallingBackClosesTheCandidateAndCreditsHeals) {
    record_heal_event(s, 1, kBoss, 9, 100);
    s.current_hp[kBoss] = 700'000;
    // 800,000 is above the 600,000 seen before the jump, so it may still be a reset. Until that is
    // settled the rise is not credited to healers, because a boss returning to full health was not
    // healed.
    apply_hp_update(store, kBoss, 800'000, candidate_at + 10);  // stays open: heal not credited
    EXPECT_TRUE(s.boss_reset_candidates.contains(kBoss));
    EXPECT_EQ(s.heal_log.back().eff, 0u);
    s.current_hp[kBoss] = 500'000;
    // At 550,000 the boss is below the HP it had before the jump, so the fight plainly goes on.
    // The rise of 50,000 from the stored 500,000 covers the waiting heal of 100 in full.
    apply_hp_update(store, kBoss, 550'000, candidate_at + 20);  // at or below pre_hp: closed
    EXPECT_FALSE(s.boss_reset_candidates.contains(kBoss));
    EXPECT_EQ(s.heal_log.back().eff, 100u);
    expect_not_wiped();
}

// --- boss life cycle ------------------------------------------------------------

TEST_F(LifeTest, NewBossEvictsStaleBosses) {
    // A boss is stale 60,000 ms after its registration, or at once if it has none. A hit within
    // the last 300,000 ms protects it however old the registration is, and a dead boss is not
    // evicted here.
    struct Case {
        std::optional<int64_t> registered_ago, last_hit_ago;
        bool dead, evicted;
    } cases[] = {
        {59'999, std::nullopt, false, false}, {60'000, std::nullopt, false, true},
        {std::nullopt, std::nullopt, false, true}, {120'000, 300'000, false, false},
        {120'000, 300'001, false, true}, {120'000, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        auto fresh = new_data_storage();
        auto& d = fresh->data;
        d.bosses.insert(1);
        d.mob_codes[1] = 11;
        d.boss_mob_codes[1] = 11;
        d.entity_names[1] = "Old";
        if (c.registered_ago) d.boss_registered_ms[1] = kT0 - *c.registered_ago;
        if (c.last_hit_ago) d.target_fights[1].last_hit_ms = kT0 - *c.last_hit_ago;
        if (c.dead) d.dead.insert(1);
        logging::LogCapture capture{logging::Level::Info};
        evict_stale_bosses(*fresh, 2);
        EXPECT_EQ(!d.bosses.contains(1), c.evicted);
        // Eviction also removes the mob code, the name and any fight record, so a later entity
        // with the same id does not inherit them.
        EXPECT_EQ(!d.mob_codes.contains(1), c.evicted);
        EXPECT_EQ(!d.entity_names.contains(1), c.evicted);
        EXPECT_EQ(capture.matching("[BOSS] evicting 1 stale boss(es) on new boss 2: [1]").size(), c.evicted ? 1u : 0u);
        EXPECT_TRUE(d.bosses.contains(2));
        EXPECT_EQ(d.boss_registered_ms.at(2), kT0);
        if (c.last_hit_ago && c.evicted) {
            EXPECT_FALSE(d.target_fights.contains(1));
        }
    }
}

TEST_F(LifeTest, ReRegisteringABossRefreshesAndRevives) {
    s.bosses.insert(kBoss);
    s.bosses.insert(1);  // stale, but only a new boss evicts
    s.boss_registered_ms[kBoss] = kT0 - 100'000;
    s.dead.insert(kBoss);
    s.death_time_ms[kBoss] = kT0 - 5;
    s.confirmed_kills.insert(kBoss);
    // Seeing the id registered again means a new life for it, so the dead state, its time and the
    // confirmed kill are all cleared. A kept confirmation would stop later readings from undoing a
    // death.
    evict_stale_bosses(store, kBoss);
    EXPECT_EQ(s.boss_registered_ms.at(kBoss), kT0);
    EXPECT_FALSE(s.dead.contains(kBoss));
    EXPECT_FALSE(s.death_time_ms.contains(kBoss));
    EXPECT_FALSE(s.confirmed_kills.contains(kBoss));
    EXPECT_TRUE(s.bosses.contains(1));
}

TEST_F(LifeTest, FinalisedCodeIsBlockedForThreeSeconds) {
    // Code 0 and a code with the top bit set are ignored, so they never block anything.
    finalize_boss(store, 0);
    finalize_boss(store, 0x8000'0000u);
    EXPECT_TRUE(s.finalized_mob_codes.empty());
    finalize_boss(store, 42);
    {
        common::NowOverride later(kT0 + 2999);
        EXPECT_TRUE(mob_code_recently_finalized(store, 42));
    }
    // The block covers 2,999 ms and ends at exactly 3,000.
    common::NowOverride later(kT0 + 3000);
    EXPECT_FALSE(mob_code_recently_finalized(store, 42));
}

TEST_F(LifeTest, BattleTogglesForPlayersAndOthers) {
    logging::LogCapture capture{logging::Level::Trace};
    s.players.insert(kPlayer);
    // The last argument separates the two toggles. For a player, false only means leaving combat,
    // while true is a death and is counted.
    apply_battle_toggle(store, kPlayer, kT0, false);
    EXPECT_FALSE(s.dead.contains(kPlayer));
    EXPECT_EQ(capture.matching("[BATTLE_TOGGLE] entity=7 left combat (0x8D21) — not a death").size(), 1u);
    apply_battle_toggle(store, kPlayer, kT0 + 1, true);
    EXPECT_EQ(death_count_of(store, kPlayer), 1u);
    EXPECT_EQ(capture.matching("source=0x3641").size(), 1u);

    apply_battle_toggle(store, 20, kT0 + 5000, false);
    apply_battle_toggle(store, 20, kT0 + 10'000, false);
    EXPECT_TRUE(s.dead.contains(20));
    // The second toggle does not move the time: the entity was already dead, so the first 5,000
    // stands. A non-player gets no entry in the death list.
    EXPECT_EQ(s.death_time_ms.at(20), kT0 + 5000);
    EXPECT_FALSE(s.deaths.contains(20));
    apply_battle_toggle(store, 20, kT0 + 11'000, true);  // already dead: no event
    apply_battle_toggle(store, 21, kT0, true);
    apply_battle_toggle(store, 21, kT0 + 1, true);
    // Entity 20 adds no event at all: its first toggle was not a death toggle, and it was already
    // dead when one came.
    EXPECT_EQ(events_of_kind<replay::DeathEvent>(), 2u);  // the player's and entity 21's first
}

TEST_F(LifeTest, InCombatStateUndoesUnconfirmedDeaths) {
    logging::LogCapture capture{logging::Level::Info};
    s.bosses.insert(kBoss);
    s.bosses.insert(kBoss + 1);
    for (EntityId e : {kBoss, kBoss + 1, EntityId{20}}) apply_battle_toggle(store, e, kT0, true);
    confirm_kill(store, kBoss + 1);
    s.players.insert(kPlayer);
    s.dead.insert(kPlayer);
    // Undoing works for the unconfirmed boss and for entity 20, which is no boss. A confirmed kill
    // stands, and a player is left alone, since players come back through HP or their own action.
    for (EntityId e : {kBoss, kBoss + 1, EntityId{20}, kPlayer}) undo_boss_death(store, e);
    EXPECT_FALSE(s.dead.contains(kBoss));
    EXPECT_TRUE(s.death_time_ms.contains(kBoss));  // kept
    EXPECT_TRUE(s.dead.contains(kBoss + 1));
    EXPECT_FALSE(s.dead.contains(20));
    EXPECT_TRUE(s.dead.contains(kPlayer));
}

TEST_F(LifeTest, FieldBossSpawnsOncePerTenMinutesInABoundedQueue) {
    logging::LogCapture capture{logging::Level::Info};
    record_world_event_spawn(store, 77, "Boss");
    {
        common::NowOverride later(kT0 + 599'999);
        // One millisecond short of ten minutes since the recorded spawn, so this is taken as the
        // same one.
        record_world_event_spawn(store, 77, "Boss");
    }
    EXPECT_EQ(s.world_events.size(), 1u);
    {
        common::NowOverride later(kT0 + 600'000);
        record_world_event_spawn(store, 77, "Boss");
    }
    ASSERT_EQ(s.world_events.size(), 2u);
    EXPECT_EQ(s.world_events[0].kind, "fieldBossSpawn");
    EXPECT_EQ(s.world_events[0].name, "Boss");
    EXPECT_EQ(s.world_events[0].mob_code, 77u);
    EXPECT_FALSE(s.world_events[0].hidden_cube);
    EXPECT_EQ(capture.matching("[WORLD_EVENT] fieldBossSpawn mob_code=77 name='Boss'").size(), 2u);

    // The codes are all different, so the ten-minute rule, which works per code, holds none of
    // them back. Together with the two earlier spawns that makes 17 for a queue of 16.
    for (MobCode code = 1; code <= 15; ++code) record_world_event_spawn(store, code, "B" + std::to_string(code));
    ASSERT_EQ(s.world_events.size(), kWorldEventLimit);  // the seventeenth removed the oldest
    EXPECT_EQ(s.world_events.front().mob_code, 77u);
    EXPECT_EQ(s.world_events[1].mob_code, 1u);
    EXPECT_EQ(s.world_events.back().mob_code, 15u);
    // Pushes out the remaining spawn of code 77, so the queue drops its oldest entry one at a
    // time.
    record_world_event_spawn(store, 16, "B16");
    EXPECT_EQ(s.world_events.size(), kWorldEventLimit);
    EXPECT_EQ(s.world_events.front().mob_code, 1u);
    EXPECT_EQ(s.world_events.back().mob_code, 16u);
}

TEST_F(LifeTest, ReplayGhostsLastThreeSeconds) {
    s.replay_ghosts[kBoss] = kT0;
    {
        common::NowOverride later(kT0 + 2999);
        EXPECT_TRUE(is_replay_ghost(store, kBoss));
    }
    common::NowOverride later(kT0 + 3000);
    EXPECT_FALSE(is_replay_ghost(store, kBoss));
    // An id without an entry is no ghost, whatever the time.
    EXPECT_FALSE(is_replay_ghost(store, kBoss + 1));
}

}  // namespace
}  // namespace store
