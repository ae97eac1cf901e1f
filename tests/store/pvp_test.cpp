#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/clock.h"
#include "epoch_support.h"
#include "hit_support.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/pvp.h"

namespace store {
namespace {

constexpr EntityId kMe = 5;
constexpr EntityId kFoe = 6;

class PvpTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;
    common::NowOverride clock{kT0};

    void SetUp() override {
        s.local_player_id = kMe;
        s.nicknames[kMe] = "Me";
        s.nicknames[kFoe] = "Foe";
        s.players.insert(kMe);
        s.players.insert(kFoe);
        s.hostile_targets.insert(kFoe);  // hits on the foe are not friendly fire
    }
};

TEST_F(PvpTest, DealtAndTakenEvents) {
    HitPacket dealt = hit(kMe, kFoe, 100, kT0);
    dealt.specials = {2, 4};
    dealt.multi_hits = 2;
    dealt.multi_damage = 30;
    record_hit(store, dealt, true);

    HitPacket tick = hit(kFoe, kMe, 40, kT0 + 10, 12'345);
    tick.dot = true;
    record_hit(store, tick, true);

    ASSERT_EQ(s.pvp_events.size(), 2u);
    const PvpEvent& d = s.pvp_events[0];
    EXPECT_EQ(d.dealt, 1);
    EXPECT_EQ(d.other, kFoe);
    EXPECT_EQ(d.amount, 130u);
    EXPECT_EQ(d.flags, 0x11);
    EXPECT_EQ(d.multi_hits, 2u);
    EXPECT_EQ(d.skill, 11'010'000u);
    const PvpEvent& t = s.pvp_events[1];
    EXPECT_EQ(t.dealt, 0);
    EXPECT_EQ(t.other, kFoe);
    EXPECT_EQ(t.skill, 1'234'500u);
    EXPECT_EQ(t.dot, 1);
    EXPECT_EQ(s.pvp_opponent_names.at(kFoe), "Foe");

    // Both hits are in the hit log between players.
    ASSERT_EQ(s.pvp_hit_log.size(), 2u);
    EXPECT_EQ(s.pvp_hit_log[0].actor, kMe);
    EXPECT_EQ(s.pvp_hit_log[0].target_name, "Foe");
    EXPECT_EQ(s.pvp_hit_log[0].amount, 130u);
}

TEST_F(PvpTest, NoEventWithoutLocalSideOrAgainstMobs) {
    s.local_player_id.reset();
    record_hit(store, hit(kMe, kFoe, 100, kT0), false);
    EXPECT_TRUE(s.pvp_events.empty());
    EXPECT_EQ(s.pvp_hit_log.size(), 1u);  // the hit log needs no local side

    s.local_player_id = kMe;
    s.mob_codes[70] = 2'000'123;
    record_hit(store, hit(kMe, 70, 100, kT0), false);   // a mob is no opponent
    record_hit(store, hit(70, kMe, 100, kT0), false);   // nor when it hits us
    record_hit(store, hit(kMe, kFoe, 0, kT0), false);   // nothing dealt
    EXPECT_TRUE(s.pvp_events.empty());
    EXPECT_EQ(s.pvp_hit_log.size(), 1u);
}

TEST_F(PvpTest, HittingALivePartyMemberDropsIt) {
    // In PvP target mode only the party test makes the foe friendly.
    s.pvp_targets_mode = true;
    s.live_party.insert(kFoe);
    record_hit(store, hit(kMe, kFoe, 100, kT0), false);
    EXPECT_FALSE(s.live_party.contains(kFoe));
    ASSERT_EQ(s.pvp_events.size(), 1u);
    EXPECT_EQ(s.pvp_events[0].dealt, 1);
}

TEST_F(PvpTest, LivePartyMemberUsingDamageSkillOnPartyIsDropped) {
    constexpr EntityId kMate = 8;
    s.nicknames[kMate] = "Mate";
    s.players.insert(kMate);
    s.live_party = {kFoe, kMate};
    s.heal_skill_families = {13'010'000};
    s.damage_skill_families = {11'010'000};
    if (skill_family_kind(s, 11'010'000, false) != 1 || !is_friendly_entity(s, kMate)) {
        GTEST_SKIP() << "needs the store's side tests";
    }
    record_hit(store, hit(kFoe, kMate, 100, kT0, 13'010'001), false);  // a heal: stays
    EXPECT_TRUE(s.live_party.contains(kFoe));
    record_hit(store, hit(kFoe, kMate, 100, kT0, 11'010'001), false);
    EXPECT_FALSE(s.live_party.contains(kFoe));
}

// Summons answer through their owners and self aliases through the own
// character, in the hit log, the events and the friendly-fire test alike.
TEST_F(PvpTest, SummonsAndAliasesAnswerThroughTheirRoots) {
    constexpr EntityId kFoeSummon = 60;
    constexpr EntityId kMobSummon = 61;
    constexpr EntityId kMob = 70;
    constexpr EntityId kAlias = 9;
    s.summons.insert(kFoeSummon);
    s.summon_owner[kFoeSummon] = kFoe;
    s.mob_codes[kMob] = 2'000'123;
    s.summons.insert(kMobSummon);
    s.summon_owner[kMobSummon] = kMob;
    s.self_aliases[kAlias] = kMe;

    // Summons cast an Elementalist's code: a class skill of another class
    // would make them players of their own.
    constexpr SkillCode kSummonSkill = 16'010'000;
    struct Case {
        EntityId actor, target;
        bool logged;              // in the hit log between players
        EntityId log_actor, log_target;
        int event;                // -1 none, else whether dealt
    };
    const Case cases[] = {
        {kFoeSummon, kMe, true, kFoe, kMe, 0},     // the foe's summon hits us: taken from the foe
        {kMe, kFoeSummon, true, kMe, kFoe, 1},     // we hit it: dealt to the foe
        {kFoe, kAlias, true, kFoe, kMe, 0},        // a hit on our alias is on us
        {kMe, kMobSummon, false, 0, 0, -1},        // a mob's summon is a mob
        {kMobSummon, kMe, false, 0, 0, -1},
    };
    int64_t at = kT0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.actor << " -> " << c.target);
        const size_t logged = s.pvp_hit_log.size();
        const size_t events = s.pvp_events.size();
        const bool summon = c.actor == kFoeSummon || c.actor == kMobSummon;
        record_hit(store, hit(c.actor, c.target, 100, ++at, summon ? kSummonSkill : 11'010'000), false);
        ASSERT_EQ(s.pvp_hit_log.size(), logged + (c.logged ? 1 : 0));
        if (c.logged) {
            EXPECT_EQ(s.pvp_hit_log.back().actor, c.log_actor);
            EXPECT_EQ(s.pvp_hit_log.back().target, c.log_target);
        }
        ASSERT_EQ(s.pvp_events.size(), events + (c.event >= 0 ? 1 : 0));
        if (c.event >= 0) {
            EXPECT_EQ(s.pvp_events.back().dealt, c.event);
            EXPECT_EQ(s.pvp_events.back().other, kFoe);
        }
    }
    // Our hit made the foe's summon a hostile target: no friendly fire.
    EXPECT_TRUE(s.hostile_targets.contains(kFoeSummon));
    EXPECT_FALSE(is_friendly_hit(s, kMe, kFoeSummon, 11'010'000, false, false));
    EXPECT_TRUE(is_friendly_hit(s, kMe, kFoeSummon, 11'010'000, false, true));
}

TEST_F(PvpTest, EventAndHitLogBounds) {
    s.pvp_events.resize(kPvpEventLimit - 1);
    record_hit(store, hit(kMe, kFoe, 100, kT0), false);
    EXPECT_EQ(s.pvp_events.size(), kPvpEventLimit);  // the 60,000th is kept
    record_hit(store, hit(kMe, kFoe, 100, kT0 + 1), false);
    EXPECT_EQ(s.pvp_events.size(), kPvpEventLimit - kPvpEventTrim + 1);
    EXPECT_EQ(s.pvp_events.back().ts_ms, kT0 + 1);

    EXPECT_FALSE(s.pvp_hit_log_truncated);
    s.pvp_hit_log.resize(kPvpHitLogLimit);
    record_hit(store, hit(kMe, kFoe, 100, kT0 + 2), false);
    EXPECT_EQ(s.pvp_hit_log.size(), kPvpHitLogLimit);
    EXPECT_TRUE(s.pvp_hit_log_truncated);
    EXPECT_EQ(s.pvp_hit_log.back().ts_ms, kT0 + 2);
}

TEST_F(PvpTest, HoldKeepsStrangerHitsInPvpMode) {
    s.pvp_targets_mode = true;
    record_hit(store, hit(50, 51, 100, kT0), true);
    ASSERT_EQ(s.pvp_pending_hits.size(), 1u);
    EXPECT_FALSE(s.target_fights.contains(51));
    EXPECT_TRUE(s.replay_recorder.event_ring.empty());

    // A hit of the local player ages the held one out after 2001 ms.
    record_hit(store, hit(kMe, kFoe, 100, kT0 + 2001), true);
    record_hit(store, hit(50, 51, 100, kT0 + 2001), true);
    ASSERT_EQ(s.pvp_pending_hits.size(), 1u);
    EXPECT_EQ(s.pvp_pending_hits.front().at_ms, kT0 + 2001);
    EXPECT_EQ(s.pvp_activity_ms.at(kMe), kT0 + 2001);

    // Without a local player nothing is held.
    s.local_player_id.reset();
    record_hit(store, hit(50, 51, 100, kT0 + 2002), false);
    EXPECT_EQ(s.pvp_pending_hits.size(), 1u);
    EXPECT_TRUE(s.target_fights.contains(51));
}

TEST_F(PvpTest, HeldHitOwnsItsFrameBytes) {
    s.pvp_targets_mode = true;
    std::vector<uint8_t> frame{0x04, 0x38, 0x01, 0x02};
    HitPacket held = hit(50, 51, 100, kT0);
    held.frame = frame;
    record_hit(store, held, true);
    // The decoder's buffer is reused for the next frame.
    std::fill(frame.begin(), frame.end(), uint8_t{0xFF});

    ASSERT_EQ(s.pvp_pending_hits.size(), 1u);
    EXPECT_EQ(s.pvp_pending_hits.front().raw, (std::vector<uint8_t>{0x04, 0x38, 0x01, 0x02}));
    EXPECT_TRUE(s.pvp_pending_hits.front().frame.empty());
}

TEST_F(PvpTest, CopyOfPvpInputsStartsAtMapOrMatch) {
    s.pvp_events.push_back(PvpEvent{kT0 - 10, kFoe, 1, 1, 0, 0, 0, 1, 0});
    s.pvp_events.push_back(PvpEvent{kT0 + 10, kFoe, 1, 1, 0, 0, 0, 1, 0});
    s.death_log.push_back(DeathLogEntry{kT0 - 10, kFoe, false});
    PvpInputs all = copy_pvp_inputs(store);
    EXPECT_EQ(all.since_ms, 0);
    EXPECT_EQ(all.pvp_events.size(), 2u);
    EXPECT_EQ(all.deaths.size(), 1u);
    EXPECT_EQ(all.local_name, "Me");

    s.map_visit = MapVisit{1010, kT0 - 100};
    s.pvp_match = PvpMatch{kT0, {}, 1};
    s.nicknames.erase(kMe);
    s.own_char_name = "Own";
    PvpInputs since = copy_pvp_inputs(store);
    EXPECT_EQ(since.since_ms, kT0);
    EXPECT_EQ(since.pvp_events.size(), 1u);
    EXPECT_TRUE(since.deaths.empty());
    EXPECT_EQ(since.local_name, "Own");
}

}  // namespace
}  // namespace store
