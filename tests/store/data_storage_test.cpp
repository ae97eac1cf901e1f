/*
 * Checks the store's functions on small stores built by hand: a test sets fields directly to
 * create a situation, calls one function, then reads the fields, the answer or the log. Tests on
 * the fixture share one store for their whole body, so later steps build on earlier ones, while
 * many case tables make a new store for each row. Functions called with the store lock object and
 * functions called with the bare data both appear, and they work on the same fields. The identity
 * generation is checked again and again, because it shows whether a call counted as a change. The
 * hash, stamp and log tests need no store and work on the containers alone.
 */
#include "store/bosses.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/pvp.h"
#include "store/registry.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "logging/logger.h"

namespace store {
namespace {

// The text hash, word by word and then the last bytes as one little-endian
// word: the seeded tables' orders, and so the answers' ties, follow it, so a
// faster reading must give the same value for every length of the tail.
TEST(SeededHashText, SameValueForEveryTailLength) {
    // Builds the expected hash byte by byte. The length is mixed into the seed, and the tail word
    // is mixed in even when it is empty. For 11 bytes there is one full word, then three tail
    // bytes at shifts 0, 8 and 16.
    const auto reference = [](uint64_t seed, std::string_view text) {
        uint64_t h = mix64(seed ^ (text.size() * 0x9e3779b97f4a7c15ULL));
        size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            uint64_t chunk = 0;
            // The cast to uint8_t matters where char is signed: a byte such as 0xea would
            // otherwise widen with its upper bits set and spoil the other bytes of the word.
            for (size_t k = 0; k < 8; ++k) chunk |= uint64_t{static_cast<uint8_t>(text[i + k])} << (8 * k);
            h = mix64(h ^ chunk);
        }
        uint64_t tail = 0;
        for (size_t k = 0; i + k < text.size(); ++k) tail |= uint64_t{static_cast<uint8_t>(text[i + k])} << (8 * k);
        return mix64(h ^ tail ^ 0xff51afd7ed558ccdULL);
    };
    // High bytes too, as in the names' UTF-8; each view starts inside the buffer.
    const std::string buffer = "xMember46\xea\xb0\x80\xed\x9e\xa3 of the East, \x01\xff\x7f tail";
    for (uint64_t seed : {uint64_t{0}, uint64_t{0x5be0cd19137e2179}, ~uint64_t{0}}) {
        const SeededHash hash{seed};
        // The views start at byte 1, so the longest has size - 1 bytes and ends exactly at the
        // buffer's end. Every tail length from 0 to 7 comes up.
        for (size_t length = 0; length + 1 <= buffer.size(); ++length) {
            const std::string_view text(buffer.data() + 1, length);
            EXPECT_EQ(hash(text), reference(seed, text)) << "length " << length << " seed " << seed;
        }
    }
}

// Collects what the store logs during one call (trace level and up).
class LogCapture {
public:
    // Joins the captured lines into one string, each closed by a newline, so that a test can
    // search for a message without knowing which line holds it.
    std::string text() const {
        std::string out;
        for (const auto& line : capture_.lines()) out += line + "\n";
        return out;
    }

private:
    // Capturing is tied to this object's lifetime, so the tests create it before the call whose
    // messages they look for.
    logging::LogCapture capture_{logging::Level::Trace};
};

// The two references point into the store that handle owns. Members are initialised in the order
// they are declared, so handle has to stay first. GoogleTest builds a new fixture for each test,
// so nothing carries over between them.
class StoreTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;

    // Puts a fight in place without recording any hit. It keeps the fight's own id equal to its
    // key and replaces whatever fight the target had before.
    void add_fight(EntityId target, int64_t damage = 100) {
        TargetFight fight;
        fight.target_id = target;
        fight.damage = damage;
        s.target_fights[target] = fight;
    }
};

// Fixes the starting state that other tests rely on: they compare generations with exact numbers
// such as 1 or 2, which holds only if the counters begin at 0. The queries must also cope with
// empty tables and answer with no value, false or an empty copy.
TEST_F(StoreTest, FreshStoreAnswersEmptyAndSwitchesOn) {
    EXPECT_TRUE(s.assist_enabled);
    EXPECT_TRUE(s.boss_assist_enabled);
    EXPECT_TRUE(s.player_assist_enabled);
    EXPECT_TRUE(s.replay_enabled);
    EXPECT_FALSE(s.replay_recorder.disabled);
    EXPECT_TRUE(s.replay_recorder.event_ring.empty());
    EXPECT_FALSE(s.pvp_targets_mode);
    EXPECT_FALSE(s.self_promoted);
    EXPECT_EQ(s.identity_generation, 0u);
    EXPECT_EQ(s.store_generation, 0u);
    EXPECT_EQ(s.damage_generation.load(), 0u);
    EXPECT_EQ(s.effect_sequence.load(), 0u);
    EXPECT_EQ(s.appearance_generation, 0u);
    EXPECT_EQ(s.latest_hit_ms, 0);
    EXPECT_FALSE(s.game_flow);
    EXPECT_FALSE(s.data_dir.value);
    EXPECT_FALSE(s.checklist.value.dirty);
    EXPECT_TRUE(s.world_events.empty());

    EXPECT_FALSE(mob_code_of(store, 1));
    EXPECT_FALSE(has_mob_code(store, 1));
    EXPECT_FALSE(mob_code_recently_finalized(store, 2000001));
    EXPECT_FALSE(is_confirmed_kill(store, 1));
    EXPECT_FALSE(is_boss_entity(store, 1));
    EXPECT_FALSE(registered_boss_code_of(store, 1));
    EXPECT_FALSE(inherit_wiped_boss_code(store, 1));
    EXPECT_FALSE(is_alive_below_damage_cap(store, 1));
    EXPECT_FALSE(take_codeless_dead_boss(store));
    EXPECT_FALSE(is_dead(store, 1));
    EXPECT_FALSE(max_hp_of(store, 1));
    EXPECT_EQ(death_count_of(store, 1), 0u);
    EXPECT_FALSE(player_name_of(store, 1));
    EXPECT_FALSE(player_id_by_name(store, "Abc"));
    EXPECT_FALSE(find_nickname_in_text(store, "some Abc text"));
    EXPECT_FALSE(is_player(store, 1));
    EXPECT_FALSE(is_player_skill_user(store, 1));
    EXPECT_FALSE(is_roster_name(store, "Abc"));
    EXPECT_FALSE(is_summon_entity(store, 1));
    EXPECT_FALSE(has_summon_owner(store, 1));
    EXPECT_FALSE(summon_owner_of(store, 1));
    EXPECT_FALSE(local_player_id_copy(store));
    EXPECT_FALSE(own_character_name_copy(store));
    EXPECT_FALSE(own_character_key(store));
    EXPECT_FALSE(is_listed_entity(store, 1));
    EXPECT_FALSE(local_region_known(store));
    EXPECT_FALSE(store_server_id(store));
    EXPECT_FALSE(store_region_code(store));
    EXPECT_FALSE(server_tag_of(store, 1));
    EXPECT_FALSE(took_part_in_combat(store, 1));
    EXPECT_TRUE(roster_class_by_name(store).empty());
    EXPECT_TRUE(copy_entity_classes(store).empty());
    EXPECT_TRUE(level_by_name_table(store).empty());
    EXPECT_TRUE(summon_owner_copy(store).empty());
    EXPECT_TRUE(mob_code_table_copy(store).empty());
    EXPECT_TRUE(take_pending_spiritstone_uses(store).empty());
    EXPECT_EQ(own_class_index(s), kUnknownClass);
}

// The override must act on the calling thread alone. A replay that sets its own time would
// otherwise shift the clock of other threads using the store.
TEST(StoreClock, OverrideHoldsOnlyOnItsThread) {
    common::NowOverride replay(1'700'000'000'000);
    EXPECT_EQ(store_now_ms(), 1'700'000'000'000);
    int64_t other = 0;
    std::thread([&] { other = store_now_ms(); }).join();
    // The margin of 1,000,000,000 ms is a little over eleven days, so the other thread's reading
    // cannot be the overridden time plus the test's own running time.
    EXPECT_GT(other, 1'700'000'000'000 + 1'000'000'000);  // the wall clock
}

TEST_F(StoreTest, GameFlowChangesOnlyOnNewValue) {
    GameFlow flow{"10.0.0.1", "10.0.0.2", 1000, 2000};
    // The rows run in order on one store, so each is compared with the flow left by the row
    // before. An absent address and an empty one count as different values, which is why the fifth
    // row is a change.
    struct Case {
        GameFlow flow;
        bool changes;
    } cases[] = {
        {flow, true},
        {flow, false},
        {GameFlow{"10.0.0.1", "10.0.0.2", 1000, 2001}, true},
        {GameFlow{"10.0.0.1", std::nullopt, 1000, 2001}, true},
        {GameFlow{"10.0.0.1", "", 1000, 2001}, true},
        {GameFlow{"10.0.0.1", "", 1000, 2001}, false},
    };
    for (const auto& c : cases) {
        // A change empties this set, so the player is put back before each row. Whether 7 is still
        // there afterwards tells if the call treated the flow as new.
        s.ever_validated_players.insert(7);
        uint64_t before = s.identity_generation;
        set_game_flow(store, c.flow);
        EXPECT_EQ(s.identity_generation, before + (c.changes ? 1 : 0));
        EXPECT_EQ(s.ever_validated_players.contains(7), !c.changes);
        EXPECT_EQ(*s.game_flow, c.flow);
    }
}

TEST_F(StoreTest, SpiritstoneUsesAreDedupedBoundedAndAliased) {
    // Entity 50 is an alias of 5. Both calls below therefore concern entity 5 at time 1000, and
    // the second must add neither a use nor a replay event.
    s.self_aliases[50] = 5;
    s.last_death_ms[5] = 900;
    record_spiritstone_use(s, 50, 1000);
    record_spiritstone_use(s, 5, 1000);  // same entity after the alias, same time
    ASSERT_EQ(s.spiritstone_uses.size(), 1u);
    EXPECT_EQ(s.spiritstone_uses[0].entity, 5u);
    // The last death known for the entity is copied into the use when it is recorded, here 900 for
    // a use at 1000.
    EXPECT_TRUE(s.spiritstone_uses[0].had_death);
    EXPECT_EQ(s.spiritstone_uses[0].death_ms, 900);
    EXPECT_EQ(*s.first_spiritstone_ms, 1000);
    EXPECT_EQ(s.latest_hit_ms, 1000);
    ASSERT_EQ(s.replay_recorder.event_ring.size(), 1u);
    EXPECT_EQ(std::get<replay::SpiritstoneEvent>(s.replay_recorder.event_ring[0]).death_at_ms, 900);

    // Gives 5000 distinct times, 2001 to 7000, which is more than the lists may hold. The oldest
    // entries drop out and the newest 4096 stay, so the front is 7000 - 4095 = 2905.
    for (int64_t t = 1; t <= 5000; ++t) record_spiritstone_use(s, 6, 2000 + t);
    EXPECT_EQ(s.spiritstone_uses.size(), kSpiritstoneLimit);
    EXPECT_EQ(s.pending_spiritstone_uses.size(), kSpiritstoneLimit);
    EXPECT_EQ(s.spiritstone_uses.back().at_ms, 7000);
    EXPECT_EQ(s.spiritstone_uses.front().at_ms, 7000 - 4095);
    // Entity 6 has no recorded death, so the use must say so instead of passing off 0 as a time of
    // death.
    EXPECT_FALSE(s.spiritstone_uses.back().had_death);
    // The first time outlives its entry: the use at 1000 has left the bounded list, but the field
    // still holds 1000.
    EXPECT_EQ(*s.first_spiritstone_ms, 1000);

    // Taking empties the pending list only. The history list holds the same uses and must keep
    // them.
    EXPECT_EQ(take_pending_spiritstone_uses(store).size(), kSpiritstoneLimit);
    EXPECT_TRUE(s.pending_spiritstone_uses.empty());
    EXPECT_EQ(s.spiritstone_uses.size(), kSpiritstoneLimit);
}

// --- append_mob -------------------------------------------------------------

TEST_F(StoreTest, AppendMobRefusesBadCodesAndNamedEntities) {
    // Code 0 and codes with the top bit set are refused even for a trusted caller, and nothing is
    // stored.
    EXPECT_FALSE(append_mob(store, 1, 0, true));
    EXPECT_FALSE(append_mob(store, 1, 0x80000000u, true));  // negative as 32-bit
    EXPECT_TRUE(s.mob_codes.empty());

    // A nickname marks the entity as a character, so even a trusted code is refused. The name
    // holds a line break, which must be written to the log as \x0a, or the rest of the name would
    // look like a log line of its own.
    s.nicknames[2] = "Abc\nINFO forged";
    LogCapture log;
    EXPECT_FALSE(append_mob(store, 2, 2000001, true));
    std::string text = log.text();
    EXPECT_NE(text.find("[MOB_REJECT] entity=2 mob_code=2000001: has nickname 'Abc\\x0aINFO forged', not a mob"),
              std::string::npos)
        << text;
    EXPECT_TRUE(s.mob_codes.empty());
}

TEST_F(StoreTest, AppendMobScanRejectsCodeOwnedByLiveTarget) {
    // Entity 10 holds the code and is being fought.
    s.mob_codes[10] = 2000001;
    add_fight(10);
    s.players.insert(11);

    // The first row has all the conditions that block a scanned code. Each further row removes one
    // of them: the caller is trusted, the holder is dead or a confirmed kill, the code is
    // finalised, the holder has no fight, or the entity already has the code.
    struct Case {
        const char* name;
        std::function<void(DataStorage&)> setup;
        bool trusted;
        bool accepted;
    } cases[] = {
        {"live owner blocks", [](DataStorage&) {}, false, false},
        {"trusted caller", [](DataStorage&) {}, true, true},
        {"owner dead", [](DataStorage& d) { d.dead.insert(10); }, false, true},
        {"owner confirmed kill", [](DataStorage& d) { d.confirmed_kills.insert(10); }, false, true},
        {"code finalised", [](DataStorage& d) { d.finalized_mob_codes[2000001] = 5; }, false, true},
        {"owner without fight", [](DataStorage& d) { d.target_fights.erase(10); }, false, true},
        {"entity already has this code", [](DataStorage& d) { d.mob_codes[11] = 2000001; }, false, true},
    };
    for (const auto& c : cases) {
        auto fresh = new_data_storage();
        fresh->data.mob_codes[10] = 2000001;
        TargetFight fight;
        fight.target_id = 10;
        fresh->data.target_fights[10] = fight;
        fresh->data.players.insert(11);
        // Runs after the common state is in place, because some rows undo part of it, such as
        // erasing the holder's fight.
        c.setup(fresh->data);
        LogCapture log;
        EXPECT_EQ(append_mob(*fresh, 11, 2000001, c.trusted), c.accepted) << c.name;
        std::string text = log.text();
        // An accepted code also takes the entity out of the players, since a mob is not one. A
        // refused code must leave both tables as they were.
        if (c.accepted) {
            EXPECT_EQ(fresh->data.mob_codes[11], 2000001u) << c.name;
            EXPECT_FALSE(fresh->data.players.contains(11)) << c.name;
            EXPECT_EQ(text.find("[MOB_SCAN]"), std::string::npos) << c.name;
        } else {
            EXPECT_FALSE(fresh->data.mob_codes.contains(11)) << c.name;
            EXPECT_TRUE(fresh->data.players.contains(11)) << c.name;
            EXPECT_NE(text.find("[MOB_SCAN] rejected mob_code=2000001 for entity=11: already owned by active "
                                "combat target 10"),
                      std::string::npos)
                << text;
        }
    }
}

TEST_F(StoreTest, AppendMobAcceptsIntoEmptyTableAndLeavesPlayers) {
    s.players.insert(3);
    // No other entity holds the code, so the scan has nothing to object to even though the caller
    // is not trusted.
    EXPECT_TRUE(append_mob(store, 3, 2000005, false));
    EXPECT_EQ(s.mob_codes[3], 2000005u);
    EXPECT_FALSE(s.players.contains(3));
    // A different code for the same entity passes the scan (no other holder).
    EXPECT_TRUE(append_mob(store, 3, 2000006, false));
    EXPECT_EQ(s.mob_codes[3], 2000006u);
}

// --- recycle_dead_mob -------------------------------------------------------

TEST_F(StoreTest, RecycleDeadMobOnlyForDeadMobWithOldCode) {
    // Each row breaks one condition for recycling: the HP reading must be exactly 0, the new code
    // must differ from the old one, and the stored code must be the old one.
    struct Case {
        const char* name;
        std::optional<int64_t> hp;
        MobCode stored, old_code, new_code;
    } refused[] = {
        {"no HP reading", std::nullopt, 100, 100, 200},
        {"HP above 0", 1, 100, 100, 200},
        {"same codes", 0, 100, 100, 100},
        {"stored code differs", 0, 101, 100, 200},
    };
    for (const auto& c : refused) {
        auto fresh = new_data_storage();
        fresh->data.mob_codes[4] = c.stored;
        // The entry is left out when the row has no reading. An unknown HP must not be taken for
        // 0, or a living mob could lose its state.
        if (c.hp) fresh->data.current_hp[4] = *c.hp;
        EXPECT_FALSE(recycle_dead_mob(*fresh, 4, c.old_code, c.new_code)) << c.name;
        EXPECT_EQ(fresh->data.mob_codes[4], c.stored) << c.name;
    }
}

TEST_F(StoreTest, RecycleDeadMobClearsEntityStateAndAllDeaths) {
    const EntityId e = 4;
    s.mob_codes[e] = 100;
    s.current_hp[e] = 0;
    s.max_hp[e] = 500;
    add_fight(e);
    // Three ledger hits belong to the recycled entity and two to entity 9. The total across
    // entities is set by hand to 5, because the hits are pushed directly, and must drop to 5 - 3 =
    // 2.
    HitLedger ledger;
    for (int i = 0; i < 3; ++i) ledger.hits.push_back(LedgerHit{});
    s.hit_ledger[e] = ledger;
    for (int i = 0; i < 2; ++i) s.hit_ledger[9].hits.push_back(LedgerHit{});
    s.hit_ledger_len = 5;
    s.bosses.insert(e);
    s.boss_mob_codes[e] = 100;
    s.boss_registered_ms[e] = 1;
    s.entity_names[e] = "Ghoul";
    s.confirmed_kills.insert(e);
    s.battle_state[e] = {0, 1};
    s.hp_streaks[e] = HpStreak{};
    s.boss_reset_candidates[e] = BossResetCandidate{};
    // Deaths of another entity are cleared too; its last death time stays.
    s.dead.insert(8);
    s.death_time_ms[8] = 50;
    s.deaths[8] = {50};
    s.last_death_ms[8] = 50;

    LogCapture log;
    ASSERT_TRUE(recycle_dead_mob(store, e, 100, 200));
    EXPECT_NE(log.text().find("[MOB_RECYCLE] entity=4 old_code=100 new_code=200 dead NPC state cleared"),
              std::string::npos);
    // The old code is removed but the new one is not stored, so after a true answer the entity has
    // no code until a caller records one.
    EXPECT_FALSE(s.mob_codes.contains(e));
    EXPECT_FALSE(s.current_hp.contains(e));
    EXPECT_FALSE(s.max_hp.contains(e));
    EXPECT_FALSE(s.target_fights.contains(e));
    EXPECT_FALSE(s.hit_ledger.contains(e));
    EXPECT_EQ(s.hit_ledger_len, 2u);
    EXPECT_FALSE(s.bosses.contains(e));
    EXPECT_FALSE(s.boss_mob_codes.contains(e));
    EXPECT_FALSE(s.boss_registered_ms.contains(e));
    EXPECT_FALSE(s.entity_names.contains(e));
    EXPECT_FALSE(s.confirmed_kills.contains(e));
    EXPECT_FALSE(s.battle_state.contains(e));
    EXPECT_FALSE(s.hp_streaks.contains(e));
    EXPECT_FALSE(s.boss_reset_candidates.contains(e));
    // The death tables are emptied for other entities too, here for 8, while last_death_ms is left
    // alone.
    EXPECT_FALSE(s.dead.contains(8));
    EXPECT_FALSE(s.death_time_ms.contains(8));
    EXPECT_TRUE(s.deaths.empty());
    EXPECT_EQ(s.last_death_ms[8], 50);
}

TEST_F(StoreTest, RecycleNeverDrivesLedgerCountBelowZero) {
    s.mob_codes[4] = 100;
    s.current_hp[4] = 0;
    for (int i = 0; i < 3; ++i) s.hit_ledger[4].hits.push_back(LedgerHit{});
    // The total is set lower than the three hits the entity really has. Taking 3 from 1 must stop
    // at 0, not go negative or wrap round to a huge count.
    s.hit_ledger_len = 1;
    ASSERT_TRUE(recycle_dead_mob(store, 4, 100, 200));
    EXPECT_EQ(s.hit_ledger_len, 0u);
}

// --- bosses -----------------------------------------------------------------

TEST_F(StoreTest, WipedBossCodeInheritedWithin180Seconds) {
    const int64_t wiped_at = 1'700'000'000'000;
    struct Case {
        // The limit is inclusive: 180,000 ms after the wipe the code is still passed on, and one
        // millisecond later it is not.
        int64_t elapsed;
        bool inherits;
    } cases[] = {{0, true}, {180'000, true}, {180'001, false}};
    for (const auto& c : cases) {
        auto fresh = new_data_storage();
        remember_wiped_boss(fresh->data, 2500001, wiped_at);
        auto code = inherit_wiped_boss_code(*fresh, 7, wiped_at + c.elapsed);
        EXPECT_EQ(code.has_value(), c.inherits) << c.elapsed;
        EXPECT_EQ(fresh->data.mob_codes.contains(7), c.inherits);
        EXPECT_EQ(fresh->data.boss_mob_codes.contains(7), c.inherits);
        // Passing the code on uses up the memory of the wiped boss, while a request that comes too
        // late leaves it in place.
        EXPECT_EQ(fresh->data.last_wiped_boss.has_value(), !c.inherits);
        if (c.inherits) {
            EXPECT_EQ(*code, 2500001u);
        }
    }
}

TEST_F(StoreTest, WipedBossCodeNotForEntityWithCodeAndUsesWallClock) {
    // A replayed packet log years in the future must not close the window.
    common::NowOverride replay(4'000'000'000'000);
    // The wipe is stamped with the real time although an override is active. The calls below pass
    // no time, so they have to read the same real clock for the window to be open.
    remember_wiped_boss(s, 2500001, common::unix_time_ms());
    s.mob_codes[6] = 2000001;
    // Entity 6 already has a code. The refusal must not use up the held code, since entity 7
    // receives it on the next line.
    EXPECT_FALSE(inherit_wiped_boss_code(store, 6));
    EXPECT_EQ(inherit_wiped_boss_code(store, 7), 2500001u);
    EXPECT_FALSE(inherit_wiped_boss_code(store, 8));  // used up
}

TEST_F(StoreTest, FinalisedCodeCountsAsRecentForThreeSeconds) {
    // Finalised at 10,000: at 12,999 the age is 2,999 ms and counts as recent, at 13,000 it is
    // 3,000 ms and does not. The limit is exclusive here, unlike that of the wiped boss.
    s.finalized_mob_codes[2500001] = 10'000;
    {
        // The inner block ends this override before the next one is set, so the two times never
        // overlap.
        common::NowOverride now(12'999);
        EXPECT_TRUE(mob_code_recently_finalized(store, 2500001));
    }
    common::NowOverride now(13'000);
    EXPECT_FALSE(mob_code_recently_finalized(store, 2500001));
}

TEST_F(StoreTest, AliveBelowDamageCapBoundary) {
    s.current_hp[1] = 50;
    s.max_hp[1] = 1000;
    // The cap lies at 95 % of the maximum HP. With a maximum of 1000, damage of 949 is below it
    // and the answer is the current HP of 50; damage of 950 reaches it and there is no answer.
    add_fight(1, 949);
    EXPECT_EQ(is_alive_below_damage_cap(store, 1), 50);
    s.target_fights[1].damage = 950;
    EXPECT_FALSE(is_alive_below_damage_cap(store, 1));
    s.max_hp.erase(1);  // unknown maximum: no cap
    EXPECT_EQ(is_alive_below_damage_cap(store, 1), 50);
    // With the maximum unknown the cap is off, but an HP of 0 still means the entity is not alive.
    s.current_hp[1] = 0;
    EXPECT_FALSE(is_alive_below_damage_cap(store, 1));
    // Huge values do not overflow the comparison.
    s.current_hp[2] = 1;
    s.max_hp[2] = INT64_MAX;
    add_fight(2, INT64_MAX);
    EXPECT_FALSE(is_alive_below_damage_cap(store, 2));
}

TEST_F(StoreTest, MaxHpIgnoresNonPositiveAndRecordsReplayEvent) {
    // Zero and negative maxima are ignored, so no entry is created that a later query would take
    // for a real reading.
    record_max_hp(store, 1, 0);
    record_max_hp(store, 1, -5);
    EXPECT_TRUE(s.max_hp.empty());
    common::NowOverride now(42);
    record_max_hp(store, 1, 900);
    EXPECT_EQ(s.max_hp[1], 900);
    ASSERT_EQ(s.replay_recorder.event_ring.size(), 1u);
    const auto hp = std::get<replay::HpEvent>(s.replay_recorder.event_ring[0]);
    EXPECT_EQ(hp.at_ms, 42);
    // The replay event carries only what was learned. The current HP stays empty instead of 0,
    // which would read as a death.
    EXPECT_FALSE(hp.hp);
    EXPECT_EQ(hp.max_hp, 900);
}

TEST_F(StoreTest, CodelessDeadBossIsTakenOnce) {
    // There is a single slot: the second entity replaces the first, and taking it leaves the slot
    // empty, so the same boss is not handed out twice.
    hold_codeless_dead_boss(store, 3);
    hold_codeless_dead_boss(store, 4);
    EXPECT_EQ(take_codeless_dead_boss(store), 4u);
    EXPECT_FALSE(take_codeless_dead_boss(store));
}

// --- names and classes ------------------------------------------------------

TEST_F(StoreTest, FindNicknameInTextPrefersLatestEndAndSkipsShortNames) {
    s.nicknames[1] = "Ab";    // too short
    s.nicknames[2] = "Xyz";
    s.nicknames[3] = "Qwerty";
    EXPECT_FALSE(find_nickname_in_text(store, "..Ab.."));
    // Xyz occurs at both ends of this text. Its last occurrence ends at 16 and Qwerty ends at 11,
    // so Xyz wins. In the shorter text below, Xyz ends at 3 and Qwerty at 11, so Qwerty wins.
    auto found = find_nickname_in_text(store, "Xyz..Qwerty..Xyz.");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, 2u);
    found = find_nickname_in_text(store, "Xyz..Qwerty");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->second, "Qwerty");
    EXPECT_FALSE(find_nickname_in_text(store, "Qwe"));  // text shorter than the name
}

TEST_F(StoreTest, ClassByNameDroppedWhenNicknameOnTwoServers) {
    s.class_by_name["Abc"] = 3;
    s.nicknames[1] = "Abc";
    s.nicknames[2] = "Abc";
    s.entity_server[1] = 1001;
    s.entity_server[2] = 1002;
    // The name now belongs to characters on two servers, so a class stored by name could be given
    // to the wrong one. Even an authoritative value is not kept, and the earlier entry is removed.
    record_class_by_name(store, "Abc", 4, true);
    EXPECT_FALSE(s.class_by_name.contains("Abc"));
    EXPECT_TRUE(roster_class_by_name(store).empty());
}

// A name is ambiguous when its carriers cannot be shown to share one server. Two carriers on
// server 1001 are fine, but one without a known server already makes the name doubtful, and so
// does a party room member of that name from another server.
TEST_F(StoreTest, AmbiguityRules) {
    struct Case {
        const char* name;
        std::function<void(DataStorage&)> setup;
        bool ambiguous;
    } cases[] = {
        {"no carrier", [](DataStorage&) {}, false},
        {"one carrier", [](DataStorage& d) { d.nicknames[1] = "Abc"; }, false},
        {"two carriers same server",
         [](DataStorage& d) {
             d.nicknames[1] = d.nicknames[2] = "Abc";
             d.entity_server[1] = d.entity_server[2] = 1001;
         },
         false},
        {"two carriers one without server",
         [](DataStorage& d) {
             d.nicknames[1] = d.nicknames[2] = "Abc";
             d.entity_server[1] = 1001;
         },
         true},
        {"party room member on another server",
         [](DataStorage& d) {
             d.nicknames[1] = "Abc";
             d.entity_server[1] = 1001;
             d.party_room_members[{1002, "Abc"}] = RoomMemberStats{};
         },
         true},
    };
    for (const auto& c : cases) {
        auto fresh = new_data_storage();
        c.setup(fresh->data);
        EXPECT_EQ(nickname_is_ambiguous(fresh->data, "Abc"), c.ambiguous) << c.name;
        // The roster's classes, taken for all names in one walk, agree; a
        // name carried by one entity of its own stays.
        fresh->data.class_by_name["Abc"] = 3;
        fresh->data.class_by_name["Def"] = 4;
        fresh->data.nicknames[9] = "Def";
        fresh->data.entity_server[9] = 1002;
        const auto roster = roster_class_by_name(*fresh);
        EXPECT_EQ(roster.contains("Abc"), !c.ambiguous) << c.name;
        // The name Def has one carrier, so it must survive whatever happens to Abc. Removing
        // doubtful names must not touch the others.
        EXPECT_EQ(roster.at("Def"), 4) << c.name;
    }
}

// A pass keeps what it read from a fight while the fight's rows keep their
// stamp, so no change may keep it and no two different row sets may share one.
TEST(ActorTableStamp, EveryChangeTakesANewStampAndCopiesKeepTheirs) {
    ActorTable table;
    EXPECT_EQ(table.stamp(), 0u);  // never changed: no rows
    // Asking to edit a row that does not exist gives null, creates no row and takes no new stamp,
    // so a failed lookup does not make readers work again.
    EXPECT_EQ(table.edit_row(7), nullptr);
    EXPECT_EQ(table.stamp(), 0u);  // nothing to change, nothing changed

    // Asking for write access is what gives the table a new stamp, ahead of the write itself, so
    // rows have to be changed through edit() or edit_row().
    table.edit()[7].damage = 10;
    const uint64_t first = table.stamp();
    EXPECT_NE(first, 0u);
    table.edit_row(7)->damage = 20;
    EXPECT_GT(table.stamp(), first);

    ActorTable copy = table;  // shares the rows, so the stamp too
    EXPECT_EQ(copy.stamp(), table.stamp());
    copy.edit()[8].damage = 5;  // copied before the change: the original keeps its rows and stamp
    EXPECT_NE(copy.stamp(), table.stamp());
    EXPECT_FALSE(table.contains(8));
    ActorTable other;
    // Equal stamps prove equal rows, but different stamps do not prove different rows: this table
    // holds the same row 7 with 20 damage and still has its own stamp.
    other.edit()[7].damage = 20;  // the same rows built apart: a stamp of its own
    EXPECT_NE(other.stamp(), table.stamp());

    // A move hands the rows over together with their stamp. The source goes back to stamp 0 and no
    // rows, so the old stamp cannot stand for an empty table.
    const uint64_t before_move = copy.stamp();
    ActorTable moved = std::move(copy);
    EXPECT_EQ(moved.stamp(), before_move);
    EXPECT_EQ(copy.stamp(), 0u);  // NOLINT(bugprone-use-after-move): emptied with its stamp
    EXPECT_TRUE(copy.empty());     // NOLINT(bugprone-use-after-move)
    ActorTable assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.stamp(), before_move);
    EXPECT_EQ(moved.stamp(), 0u);  // NOLINT(bugprone-use-after-move)
}

// Rows dropped from a table a pass shares with the store: the store's rows
// stay, and the table left is the one a whole copy with those rows erased
// would be (its order, places and seed), under a stamp of its own.
TEST(ActorTableStamp, RowsDroppedFromASharedTableLeaveTheOriginal) {
    ActorTable live;
    // Ids 2 to 59 give 58 rows. Erasing 2, 7, 12 and so on up to 57 removes 12 of them and leaves
    // 46.
    for (EntityId id = 2; id < 60; ++id) live.edit()[id].damage = id;
    for (EntityId id = 2; id < 60; id += 5) live.edit().erase(id);  // erased marks in the slots
    // Drops the ids that are not multiples of 3. Of the 46 rows, 15 remain and 31 go.
    auto drop = [](const ActorTable::value_type& row) { return row.first % 3 != 0; };

    // The yardstick: a full copy of the rows first, then an ordinary erase. The shared table has
    // to reach the same result without changing the rows it shares.
    ActorTable whole = live;
    whole.edit();  // a copy of every row
    erase_if(whole.edit(), drop);

    ActorTable shared = live;
    const uint64_t live_stamp = live.stamp();
    EXPECT_EQ(shared.erase_rows_if(drop), live.size() - whole.size());
    EXPECT_EQ(live.stamp(), live_stamp);
    EXPECT_EQ(live.size(), 46u);
    EXPECT_NE(shared.stamp(), live_stamp);
    // The order of a walk depends on the seed and on the places of the rows. Both are compared,
    // because answers that break ties by walk order would otherwise differ between the two ways.
    EXPECT_EQ(shared.rows().seed(), whole.rows().seed());
    std::vector<std::pair<EntityId, int64_t>> kept, expected;
    for (const auto& [id, row] : shared) kept.emplace_back(id, row.damage);
    for (const auto& [id, row] : whole) expected.emplace_back(id, row.damage);
    EXPECT_EQ(kept, expected);
    for (const auto& [id, row] : whole) EXPECT_EQ(shared.rows().walk_place(id), whole.rows().walk_place(id));
    // Grown alike from there on.
    for (EntityId id = 100; id < 140; ++id) {
        // Forty more rows make both tables go on filling. Any hidden difference in their layout
        // would show as a different order afterwards.
        shared.edit()[id].damage = 1;
        whole.edit()[id].damage = 1;
    }
    kept.clear();
    expected.clear();
    for (const auto& [id, row] : shared) kept.emplace_back(id, row.damage);
    for (const auto& [id, row] : whole) expected.emplace_back(id, row.damage);
    EXPECT_EQ(kept, expected);

    // Not shared: the rows are dropped in place.
    const ActorTable::Map* rows = &shared.rows();
    EXPECT_EQ(shared.erase_rows_if([](const auto& row) { return row.first >= 100; }), 40u);
    EXPECT_EQ(&shared.rows(), rows);
}

TEST(FightTableLog, AReaderSeesEveryFightWrittenSinceItsMark) {
    FightTable table;
    // Turns the log's answer into something comparable. No value means the log cannot tell and the
    // reader has to read the whole table; an empty set means nothing was written since the mark.
    // The set makes the order of the ids irrelevant.
    auto since = [&](FightTable::Mark mark) -> std::optional<std::set<EntityId>> {
        std::vector<EntityId> ids;
        if (!table.changed_since(mark, ids)) return std::nullopt;
        return std::set<EntityId>(ids.begin(), ids.end());
    };
    using Ids = std::set<EntityId>;
    table.try_emplace(5);
    table[6].damage = 1;
    FightTable::Mark first = table.mark();
    EXPECT_EQ(since(first), Ids{});

    // Written many times between two marks, a fight is logged once.
    for (int i = 0; i < 100; ++i) table.edit(5)->damage += 1;
    EXPECT_EQ(table.edit(9), nullptr);  // no such fight: nothing logged
    table.try_emplace(7);
    FightTable::Mark second = table.mark();
    EXPECT_EQ(since(first), (Ids{5, 7}));
    EXPECT_EQ(since(second), Ids{});

    // Gone fights are logged; a copy of a fight put under another id is
    // that fight's change, not one already logged.
    table.erase(6);
    table.erase(table.find(7));
    table[8] = table.at(5);
    table.edit(8)->damage = 2;
    EXPECT_EQ(since(second), (Ids{6, 7, 8}));
    // An older mark stays usable after newer ones are taken, so several readers can follow one
    // table at their own pace. This reader sees 5 as well, which was written before the second
    // mark.
    EXPECT_EQ(since(first), (Ids{5, 6, 7, 8}));

    // A writer after a later mark logs again what an earlier reader saw.
    const FightTable::Mark third = table.mark();
    table.edit(5)->damage = 3;
    EXPECT_EQ(since(third), Ids{5});

    // Cleared, walked for writes, copied or moved: read everything again.
    table.clear();
    EXPECT_EQ(since(third), std::nullopt);
    FightTable::Mark fourth = table.mark();
    // Hands out write access to all the fights at once, so the log cannot name the ones that
    // changed and earlier marks lose their use.
    table.edit_all();
    EXPECT_EQ(since(fourth), std::nullopt);
    fourth = table.mark();
    std::vector<EntityId> ids;
    // A mark belongs to the table that gave it. Neither the copy nor the moved table may answer
    // for it, even though they hold the same fights.
    const FightTable copy = table;
    EXPECT_FALSE(copy.changed_since(fourth, ids));
    const FightTable moved = std::move(table);
    EXPECT_FALSE(moved.changed_since(fourth, ids));
    EXPECT_EQ(since(fourth), std::nullopt);  // NOLINT(bugprone-use-after-move)

    // A reader that lags far behind the last mark is told to read all.
    FightTable busy;
    busy.try_emplace(1);
    const FightTable::Mark lagging = busy.mark();
    // Adds and erases 9,998 fights with a mark in each round, so the first mark falls far behind.
    // The log must then refuse it instead of naming only part of the changes.
    for (EntityId id = 2; id < 10'000; ++id) {
        busy.try_emplace(id);
        busy.erase(id);
        (void)busy.mark();
    }
    EXPECT_FALSE(busy.changed_since(lagging, ids));
    const FightTable::Mark current = busy.mark();
    busy.edit(1)->damage = 1;
    // The refusal concerns only the old mark. A recent one on the same table still gets an exact
    // answer, here fight 1 alone.
    ASSERT_TRUE(busy.changed_since(current, ids));
    EXPECT_EQ(ids, std::vector<EntityId>{1});
}

// A table made from another (at a character switch, say) keeps the fights'
// places in the old log: a reader of either table reads the new one whole,
// and from its next mark on sees every fight changed, moved ones included.
TEST(FightTableLog, ATableMadeFromAnotherIsReadWholeThenLogsEveryChange) {
    // `into` holds a table with a short log of its own when the way assigns.
    using Make = void (*)(FightTable& from, std::optional<FightTable>& into);
    // Lists the four ways to make a table from another. The lambdas capture nothing, so they
    // convert to the plain function pointer.
    struct Way {
        const char* name;
        bool assigns;
        Make make;
    };
    const Way ways[] = {
        {"moved", false, [](FightTable& from, std::optional<FightTable>& into) { into.emplace(std::move(from)); }},
        {"move-assigned", true, [](FightTable& from, std::optional<FightTable>& into) { *into = std::move(from); }},
        {"copied", false, [](FightTable& from, std::optional<FightTable>& into) { into.emplace(from); }},
        {"copy-assigned", true, [](FightTable& from, std::optional<FightTable>& into) { *into = from; }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        FightTable from;
        // Fights logged far into the log: written, marked and written again.
        for (EntityId id = 1; id <= 3; ++id) from.try_emplace(id);
        for (int round = 0; round < 4; ++round) {
            (void)from.mark();
            for (EntityId id = 1; id <= 3; ++id) from.edit(id)->damage += 1;
        }
        const FightTable::Mark on_from = from.mark();

        std::optional<FightTable> into;
        std::optional<FightTable::Mark> on_into;
        // Only an assignment has a table to overwrite. That table gets a fight and a mark of its
        // own, so a mark on the replaced contents is tested as well.
        if (way.assigns) {
            into.emplace().try_emplace(99);
            on_into = into->mark();
        }
        way.make(from, into);
        ASSERT_TRUE(into);

        std::vector<EntityId> ids;
        // Tries the old marks before and after a change to the new table. A write must not make a
        // foreign mark valid by bringing the log to a matching length.
        for (bool changed : {false, true}) {
            if (changed) into->edit(1)->damage += 1;
            EXPECT_FALSE(into->changed_since(on_from, ids)) << changed;
            if (on_into) {
                EXPECT_FALSE(into->changed_since(*on_into, ids)) << changed;
            }
        }

        // From a mark of its own on, the new table must name exactly the changes, including an
        // edit and an erase of fights that came over from the old one.
        const FightTable::Mark read = into->mark();
        ASSERT_TRUE(into->changed_since(read, ids));
        EXPECT_TRUE(ids.empty());
        into->edit(2)->damage += 1;
        into->erase(3);
        ASSERT_TRUE(into->changed_since(read, ids));
        EXPECT_EQ(std::set<EntityId>(ids.begin(), ids.end()), (std::set<EntityId>{2, 3}));
    }
}

TEST_F(StoreTest, ClassByNameLockingAndGeneration) {
    record_class_by_name(store, "Abc", 3, false);
    EXPECT_EQ(s.class_by_name["Abc"], 3);
    EXPECT_EQ(s.identity_generation, 1u);
    // The value does not change, so the generation stays at 1, but the entry is now locked and the
    // later call without authority leaves class 3 in place.
    record_class_by_name(store, "Abc", 3, true);  // same value, now locked
    EXPECT_EQ(s.identity_generation, 1u);
    record_class_by_name(store, "Abc", 5, false);  // unauthoritative cannot overwrite
    EXPECT_EQ(s.class_by_name["Abc"], 3);
    record_class_by_name(store, "Abc", 5, true);
    EXPECT_EQ(s.class_by_name["Abc"], 5);
    EXPECT_EQ(s.identity_generation, 2u);
    record_class_by_name(store, "New", kUnknownClass, false);  // absent counts as 9: no change
    EXPECT_EQ(s.identity_generation, 2u);
}

TEST_F(StoreTest, OwnNameTakesOwnClass) {
    s.own_char_name = "Me";
    // The own identity outranks the class passed in, even an authoritative one: job 13 gives class
    // 2, so the 5 is ignored.
    s.own_identity = CharIdentity{"Me", 1, 13, 1001};  // job 13: class 2
    record_class_by_name(store, "Me", 5, true);
    EXPECT_EQ(s.class_by_name["Me"], 2);
    // The identity is from server 1001 while the local server is now 1002, so it no longer speaks
    // for this character and the passed class 5 is stored.
    s.local_server_id = 1002;  // identity of another server: own class unknown
    record_class_by_name(store, "Me", 5, true);
    EXPECT_EQ(s.class_by_name["Me"], 5);
}

TEST_F(StoreTest, EntityClassChangeReachesActorRows) {
    HitPacket p;  // no skill code: the hit teaches no class
    p.actor_id = 1;
    p.target_id = 100;
    p.amount = 10;
    p.at_ms = 1'700'000'000'000;
    // The hit creates the actor row before the class is known, so setting the class later has to
    // reach a row that already exists, not just the class table.
    record_hit(store, p, false);
    ASSERT_EQ(s.identity_generation, 0u);
    set_entity_class(store, 1, 4);
    EXPECT_EQ(s.class_by_entity[1], 4);
    EXPECT_EQ(s.target_fights[100].actors.at(1).class_index, 4);
    EXPECT_EQ(s.identity_generation, 1u);
    // Setting the same class again must not raise the generation, which would tell its readers of
    // a change that did not happen.
    set_entity_class(store, 1, 4);
    EXPECT_EQ(s.identity_generation, 1u);
    // The local player keeps the own class.
    s.local_player_id = static_cast<int64_t>(static_cast<int32_t>(0xFFFFFFF0u));
    s.own_char_name = "Me";
    s.own_identity = CharIdentity{"Me", 1, 45, 1001};
    set_entity_class(store, 0xFFFFFFF0u, 1);
    // Job 45 of the own identity gives class 8, which replaces the 1 passed in.
    EXPECT_EQ(s.class_by_entity[0xFFFFFFF0u], 8);
}

TEST(ClassOfJobId, Blocks) {
    // The rows sit at the edges of the job blocks. Class numbers do not rise with the job: 20
    // gives 3, 21 gives 6 and 28 gives 4. Jobs 41 to 44 form a gap between two ranges of class 8,
    // and jobs outside the blocks give 9.
    struct Case {
        uint32_t job;
        ClassIndex cls;
    } cases[] = {{4, 9},  {5, 0},  {12, 1}, {13, 2}, {20, 3}, {21, 6}, {28, 4}, {29, 5},
                 {36, 7}, {40, 8}, {41, 9}, {44, 9}, {45, 8}, {48, 8}, {49, 9}, {0, 9}};
    for (const auto& c : cases) EXPECT_EQ(class_of_job_id(c.job), c.cls) << c.job;
}

// --- servers ----------------------------------------------------------------

TEST_F(StoreTest, ServerIdValidity) {
    struct Case {
        ServerId id;
        bool fresh;
        bool region_known;
    } cases[] = {
        {1001, true, true}, {2018, true, true},   {1019, false, false}, {1150, false, true},
        {1175, false, false}, {2100, false, false}, {2600, false, false}, {2550, false, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_server_id(store, c.id), c.fresh) << c.id;
    // Knowing the region widens what is accepted: 1150 and 2550 are refused on a fresh store and
    // accepted now, while 1019, 1175, 2100 and 2600 stay refused.
    s.region = "EU";
    for (const auto& c : cases) EXPECT_EQ(is_valid_server_id(store, c.id), c.region_known) << c.id;

    // The region can be settled by its name, as for EU, or by the server: 2101 is enough without a
    // name and 2150 counts with KR, while 1005 and 2151 leave it open.
    struct RegionCase {
        std::optional<std::string> region;
        std::optional<ServerId> server;
        bool known;
    } regions[] = {
        {"EU", std::nullopt, true},      {"TW", std::nullopt, false}, {"KR", 1005, false},
        {std::nullopt, 2101, true},      {"KR", 2150, true},          {std::nullopt, 2151, false},
    };
    for (const auto& r : regions) {
        s.region = r.region;
        s.local_server_id = r.server;
        EXPECT_EQ(local_region_known(store), r.known);
    }
}

// --- summons and owners -----------------------------------------------------

TEST(OwnerChain, Resolves) {
    auto chain = [](std::initializer_list<std::pair<EntityId, EntityId>> links) {
        HashMap<EntityId, EntityId> owners;
        for (auto [a, b] : links) owners[a] = b;
        return owners;
    };
    // Links 1 to 2, 2 to 3 and so on up to 21. The walk stops after sixteen moves, so from 1 it
    // ends at 17. This bound also makes sure that a loop in the table cannot keep the walk going.
    HashMap<EntityId, EntityId> long_chain;
    for (EntityId i = 1; i <= 20; ++i) long_chain[i] = i + 1;
    struct Case {
        const char* name;
        HashMap<EntityId, EntityId> owners;
        EntityId start;
        EntityId root;
    } cases[] = {
        {"no owner", chain({}), 7, 7},
        {"no owner among others", chain({{1, 2}}), 7, 7},
        {"two links", chain({{1, 2}, {2, 3}}), 1, 3},
        {"loop", chain({{1, 2}, {2, 1}}), 1, 1},
        {"self loop", chain({{1, 1}}), 1, 1},
        {"twenty links stop after sixteen moves", long_chain, 1, 17},
        {"owner zero ends the chain", chain({{5, 0}}), 5, 5},
        {"negative owner ends the chain", chain({{5, 0x80000000u}}), 5, 5},
        {"entity zero", chain({{0, 3}}), 0, 0},
        {"negative entity", chain({{0x80000001u, 3}}), 0x80000001u, 0x80000001u},
    };
    // The walk answers with the last valid id it reached. An owner of 0 or with the top bit set is
    // not followed, so the entity itself is the answer.
    for (const auto& c : cases) EXPECT_EQ(resolve_owner_chain(c.start, c.owners), c.root) << c.name;
}

// Each refused row gives one reason why entity 20 cannot be a summon of 10. Differing classes
// count only when both are known, as the last row shows.
TEST_F(StoreTest, LinkSummonRejections) {
    struct Case {
        const char* name;
        std::function<void(DataStorage&)> setup;
        bool links;
    } cases[] = {
        {"plain", [](DataStorage&) {}, true},
        {"summon named", [](DataStorage& d) { d.nicknames[20] = "Pet"; }, false},
        {"summon a player", [](DataStorage& d) { d.players.insert(20); }, false},
        {"summon hostile target", [](DataStorage& d) { d.hostile_targets.insert(20); }, false},
        {"owner is a summon", [](DataStorage& d) { d.summon_owner[10] = 5; }, false},
        {"owner is a monster", [](DataStorage& d) { d.mob_codes[10] = 2000001; }, false},
        {"classes differ",
         [](DataStorage& d) {
             d.class_by_entity[10] = 0;
             d.class_by_entity[20] = 5;
         },
         false},
        {"class unknown on one side",
         [](DataStorage& d) {
             d.class_by_entity[10] = 0;
             d.class_by_entity[20] = kUnknownClass;
         },
         true},
    };
    for (const auto& c : cases) {
        auto fresh = new_data_storage();
        c.setup(fresh->data);
        LogCapture log;
        // The owner comes first here and in force_link, whereas link_confirmed_summon and
        // link_summon_owner take the summon first. Swapped ids would compile and link the wrong
        // way round.
        link_summon(*fresh, 10, 20);
        std::string text = log.text();
        EXPECT_EQ(fresh->data.summon_owner.contains(20), c.links) << c.name;
        EXPECT_EQ(text.find("Summon linked: 20 owned by 10") != std::string::npos, c.links) << c.name;
        // This call records the owner only and does not add the entity to the summons, unlike the
        // forced and confirmed links.
        EXPECT_FALSE(fresh->data.summons.contains(20)) << c.name;
    }
}

TEST_F(StoreTest, ForceLinkRejections) {
    struct Case {
        const char* name;
        std::function<void(DataStorage&)> setup;
        // The text expected in the log, for a refusal as well as for a link. Null means the call
        // has to refuse without any force_link message.
        const char* line;
        bool links;
    } cases[] = {
        {"summon named", [](DataStorage& d) { d.nicknames[20] = "Pet"; }, nullptr, false},
        {"owner is a mob", [](DataStorage& d) { d.mob_codes[10] = 1; }, "force_link rejected: owner 10 is a mob",
         false},
        {"owner unknown", [](DataStorage& d) { d.players.erase(10); },
         "force_link rejected: owner 10 is not a known player", false},
        {"owner named but not in players",
         [](DataStorage& d) {
             d.players.erase(10);
             d.nicknames[10] = "Owner";
         },
         "Force-linked unnamed phantom: 20 owned by 10", true},
        {"summon was hit",
         [](DataStorage& d) {
             // A fight with no damage is enough to refuse: what counts is that 20 has an entry as
             // a target.
             TargetFight f;
             d.target_fights[20] = f;
         },
         "force_link rejected: summon_id 20 is a damage target", false},
        {"classes differ",
         [](DataStorage& d) {
             d.class_by_entity[10] = 0;
             d.class_by_entity[20] = 5;
         },
         nullptr, false},
        {"links", [](DataStorage&) {}, "Force-linked unnamed phantom: 20 owned by 10", true},
    };
    for (const auto& c : cases) {
        auto fresh = new_data_storage();
        fresh->data.players.insert(10);
        // Entity 20 starts as a player. That blocks link_summon but not this call, which moves it
        // from the players to the summons when it links.
        fresh->data.players.insert(20);
        c.setup(fresh->data);
        LogCapture log;
        force_link(*fresh, 10, 20);
        std::string text = log.text();
        if (c.line) {
            EXPECT_NE(text.find(c.line), std::string::npos) << c.name << "\n" << text;
        } else {
            EXPECT_EQ(text.find("force_link"), std::string::npos) << c.name;
        }
        EXPECT_EQ(fresh->data.summon_owner.contains(20), c.links) << c.name;
        EXPECT_EQ(fresh->data.summons.contains(20), c.links) << c.name;
        EXPECT_EQ(fresh->data.players.contains(20), !c.links) << c.name;
    }
}

TEST_F(StoreTest, ConfirmedSummon) {
    s.players.insert(20);
    // An entity cannot be its own summon, and a named one is a character. Neither call may leave
    // anything in the owner or summon tables.
    link_confirmed_summon(store, 20, 20);
    s.nicknames[21] = "Named";
    link_confirmed_summon(store, 21, 10);
    EXPECT_TRUE(s.summon_owner.empty());
    EXPECT_TRUE(s.summons.empty());

    // An earlier owner does not block a confirmed link: 9 is replaced by 10.
    s.summon_owner[20] = 9;
    link_confirmed_summon(store, 20, 10);
    EXPECT_EQ(s.summon_owner[20], 10u);
    EXPECT_TRUE(s.summons.contains(20));
    EXPECT_FALSE(s.players.contains(20));
}

TEST_F(StoreTest, SummonOwnerLinkAndUnlink) {
    s.mob_codes[20] = 2000001;
    s.players.insert(20);
    link_summon_owner(store, 0, 10);           // invalid id
    link_summon_owner(store, 0x80000000u, 10);  // negative id
    link_summon_owner(store, 20, 20);          // its own owner
    EXPECT_TRUE(s.summon_owner.empty());

    // Linking 20 to 10 now would close a circle, since 10 already belongs to 20. The owner table
    // is kept free of it by refusing the new link.
    s.summon_owner[10] = 20;  // the owner is already owned by the entity: a loop
    link_summon_owner(store, 20, 10);
    EXPECT_FALSE(s.summon_owner.contains(20));
    s.summon_owner.erase(10);

    s.mob_codes.erase(20);
    // This kind of link needs the summon's mob code, so the same call that works below does
    // nothing while the code is absent.
    link_summon_owner(store, 20, 10);  // no mob code
    EXPECT_FALSE(s.summon_owner.contains(20));
    s.mob_codes[20] = 2000001;

    link_summon_owner(store, 20, 10);
    EXPECT_EQ(s.summon_owner[20], 10u);
    EXPECT_TRUE(s.summons.contains(20));
    EXPECT_TRUE(s.summon_candidates.contains(20));
    EXPECT_FALSE(s.players.contains(20));
    EXPECT_EQ(s.identity_generation, 1u);

    // Entity 30 has an owner and is among the summons, but not among the candidates. Unlinking
    // undoes only links recorded there, so one made another way stays and the generation does not
    // move.
    s.summon_owner[30] = 10;
    s.summons.insert(30);
    unlink_summon(store, 30);  // not linked through link_summon_owner
    EXPECT_TRUE(s.summon_owner.contains(30));
    EXPECT_EQ(s.identity_generation, 1u);

    unlink_summon(store, 20);
    EXPECT_FALSE(s.summon_owner.contains(20));
    EXPECT_FALSE(s.summons.contains(20));
    EXPECT_FALSE(s.summon_candidates.contains(20));
    EXPECT_EQ(s.identity_generation, 2u);
}

TEST_F(StoreTest, SpiritBinding) {
    // The link was held back until its master appeared. Binding has to clear this entry and the
    // spirit and player marks, so that the entity ends up as a summon only.
    s.held_spirit_links[40] = 10;
    s.spirits.insert(40);
    s.players.insert(40);
    LogCapture log;
    bind_spirit_to_master(s, 40, 10, "1699 link, master arrived");
    EXPECT_NE(log.text().find("[SPIRIT_NPC] entity=40 bound to master 10 (1699 link, master arrived)"),
              std::string::npos);
    EXPECT_FALSE(s.held_spirit_links.contains(40));
    EXPECT_FALSE(s.spirits.contains(40));
    EXPECT_FALSE(s.players.contains(40));
    EXPECT_TRUE(s.summons.contains(40));
    EXPECT_EQ(s.summon_owner[40], 10u);
    EXPECT_EQ(s.identity_generation, 1u);

    bind_spirit_to_master(s, 40, 10, "1699 link");  // already bound: nothing more
    EXPECT_EQ(s.identity_generation, 1u);
    bind_spirit_to_master(s, 40, 11, "1699 link");  // another master: relinked
    EXPECT_EQ(s.summon_owner[40], 11u);
    EXPECT_EQ(s.identity_generation, 2u);

    // A spirit named as its own master gets no owner, yet the held link is dropped, so it is not
    // tried again.
    s.held_spirit_links[41] = 41;
    bind_spirit_to_master(s, 41, 41, "1699 link");  // its own master
    EXPECT_FALSE(s.held_spirit_links.contains(41));
    EXPECT_FALSE(s.summon_owner.contains(41));
}

// --- parties and PvP --------------------------------------------------------

TEST_F(StoreTest, PartyRosterStoresOnlyValidLists) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        Names names;
        bool stored;
    } cases[] = {
        {"five names", {"A1", "B1", "C1", "D1", "E1"}, true},
        {"six names", {"A1", "B1", "C1", "D1", "E1", "F1"}, false},
        {"repeated name", {"A1", "B1", "A1"}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        auto fresh = new_data_storage();
        auto& d = fresh->data;
        // Starts with three rosters so that each rule shows by itself: one replaced by its key,
        // one by a shared name, and one that has to stay in all cases.
        d.party_rosters.push_back({1, 7, {"Old"}});           // same key: removed
        d.party_rosters.push_back({1, 8, {"A1", "Zed"}});     // shares a name: removed (when listed)
        d.party_rosters.push_back({1, 9, {"Keep"}});
        record_party_roster(*fresh, 7, c.names);
        // A list that is refused still counts as a change, since it removes the older rosters it
        // conflicts with.
        EXPECT_EQ(d.identity_generation, 1u) << c.name;
        bool shares = std::find(c.names.begin(), c.names.end(), "A1") != c.names.end();
        // One roster is always kept, the one with Zed stays only if A1 is not listed, and a valid
        // list adds itself. Five names give 1 + 0 + 1 = 2, six names 1 + 0 + 0 = 1, and the empty
        // list 1 + 1 + 0 = 2.
        size_t expected = 1 + (shares ? 0 : 1) + (c.stored ? 1 : 0);
        EXPECT_EQ(d.party_rosters.size(), expected) << c.name;
        EXPECT_EQ(d.party_rosters.back().key == 7, c.stored) << c.name;
    }
}

TEST_F(StoreTest, PartyRosterWithOwnNameBindsPartyNames) {
    s.own_char_name = "Me";
    s.live_party.insert(5);
    s.bound_party_names.insert("Stale");
    ForceRoster force;
    force.parties.push_back(ForceParty{{}, 99, 6, 1});
    s.force_roster = force;

    // The list holds the own name, so it describes the own party: its names replace the bound
    // ones, Stale included, and the live party is emptied.
    record_party_roster(store, 7, {"Me", "You"});
    EXPECT_EQ(s.bound_party_names, (HashSet<std::string>{"Me", "You"}));
    EXPECT_TRUE(s.live_party.empty());
    EXPECT_FALSE(s.force_roster);  // no party of it carries key 7

    s.force_roster = force;
    // One party of the force has key 99, so the force still fits the own party and is kept.
    record_party_roster(store, 99, {"Me", "Her"});
    EXPECT_TRUE(s.force_roster);

    // A later list under the same key without us empties the party names.
    s.live_party.insert(5);
    record_party_roster(store, 99, {"Other", "Folk"});
    EXPECT_TRUE(s.bound_party_names.empty());
    EXPECT_TRUE(s.live_party.empty());
    // Three lists were recorded and each raised the generation once.
    EXPECT_EQ(s.identity_generation, 3u);
}

TEST_F(StoreTest, PartyRosterBoundAndHeldPvpHitsAge) {
    // The names differ, so no list removes another and only the limit acts: after 33 lists 32
    // remain, and the one with key 1 has gone.
    for (uint64_t key = 1; key <= 33; ++key) record_party_roster(store, key, {"N" + std::to_string(key)});
    EXPECT_EQ(s.party_rosters.size(), kPartyRosterLimit);
    EXPECT_EQ(s.party_rosters.front().key, 2u);

    common::NowOverride now(5000);
    record_party_roster(store, 40, {"X1"});
    EXPECT_EQ(s.latest_hit_ms, 0);  // nothing held
    // With a PvP hit waiting, a new roster moves the latest hit time to the present, here 5000.
    // Without one it stays untouched.
    s.pvp_pending_hits.push_back(HitPacket{});
    record_party_roster(store, 41, {"X2"});
    EXPECT_EQ(s.latest_hit_ms, 5000);
}

TEST_F(StoreTest, PvpMatchStartClearsPreviousMatch) {
    begin_pvp_match(store, 100, {{"A", "B"}, {"C"}}, 77);
    s.pvp_events.push_back(PvpEvent{});
    s.death_log.push_back(DeathLogEntry{});
    s.party_rosters.push_back({});
    s.pvp_hit_log_truncated = true;
    // The key decides whether it is the same match. With 77 again, the new start time and the
    // empty teams are ignored and the collected events stay.
    begin_pvp_match(store, 200, {}, 77);  // same match: nothing changes
    EXPECT_EQ(s.pvp_match->start_ms, 100);
    EXPECT_EQ(s.pvp_events.size(), 1u);

    s.force_roster = ForceRoster{};
    s.live_party.insert(1);
    s.pvp_opponent_names[1] = "Foe";
    s.pvp_activity_ms[1] = 5;
    s.pvp_pending_hits.push_back(HitPacket{});
    s.pvp_hit_log.push_back(PvpHitLogEntry{});
    s.bound_party_names.insert("A");
    // A new key starts another match, so everything gathered for the previous one has to go, or
    // old opponents and hits would be counted in the new match.
    begin_pvp_match(store, 300, {{"D"}}, 78);
    EXPECT_EQ(s.pvp_match->start_ms, 300);
    EXPECT_EQ(s.pvp_match->key, 78u);
    EXPECT_TRUE(s.pvp_events.empty());
    EXPECT_TRUE(s.death_log.empty());
    EXPECT_TRUE(s.party_rosters.empty());
    EXPECT_TRUE(s.live_party.empty());
    EXPECT_TRUE(s.pvp_opponent_names.empty());
    EXPECT_TRUE(s.pvp_activity_ms.empty());
    EXPECT_TRUE(s.pvp_pending_hits.empty());
    EXPECT_TRUE(s.pvp_hit_log.empty());
    EXPECT_TRUE(s.bound_party_names.empty());
    EXPECT_FALSE(s.force_roster);
    EXPECT_FALSE(s.pvp_hit_log_truncated);
}

TEST_F(StoreTest, PartyRoomOnlineAndClose) {
    set_room_member_online(store, 5, true);  // no room: still counts a change
    EXPECT_EQ(s.identity_generation, 1u);
    PartyRoom room;
    // The second value is what the call looks for: 5 sets the first member online and leaves the
    // other as it was.
    room.members = {PartyRoomMember{"A", 5}, PartyRoomMember{"B", 6}};
    s.party_room = room;
    set_room_member_online(store, 5, true);
    EXPECT_TRUE(s.party_room->members[0].online);
    EXPECT_FALSE(s.party_room->members[1].online);
    clear_party_room(store);
    EXPECT_FALSE(s.party_room);
    EXPECT_EQ(s.identity_generation, 3u);
    // Closing a room that is already closed counts no change, whereas setting a member online
    // without a room did.
    clear_party_room(store);
    EXPECT_EQ(s.identity_generation, 3u);
}

// --- replay wrappers and ring -----------------------------------------------

TEST_F(StoreTest, DotTickReplayEventCarriesTotal) {
    HitPacket tick;
    tick.at_ms = 9;
    tick.actor_id = 1;
    tick.target_id = 2;
    tick.skill_code = 1234;
    // The amount and the extra damage are both 2,147,483,647, so the total of 4,294,967,294 no
    // longer fits in 32 bits and must be widened before the addition.
    tick.amount = INT32_MAX;
    tick.multi_damage = INT32_MAX;  // the 64-bit total must not wrap
    tick.specials = {2};
    tick.dot = true;
    record_dot_hit_event(store, tick);
    const auto hit = std::get<replay::HitEvent>(s.replay_recorder.event_ring.at(0));
    EXPECT_EQ(hit.amount, 2 * static_cast<int64_t>(INT32_MAX));
    EXPECT_TRUE(hit.critical);
    EXPECT_TRUE(hit.dot);

    // A disabled recorder drops the event, so the ring keeps the one it had.
    s.replay_recorder.disabled = true;
    push_replay_event_locked(store, replay::DeathEvent{2, 1});
    EXPECT_EQ(s.replay_recorder.event_ring.size(), 1u);
}

// --- small queries ----------------------------------------------------------

TEST_F(StoreTest, OwnCharacterQueries) {
    s.own_char_name = "Abc";
    s.own_actor_id = 12;
    EXPECT_EQ(own_character_name_copy(store), std::make_pair(EntityId{12}, std::string("Abc")));
    EXPECT_FALSE(own_character_key(store));
    // A key needs a server id other than 0 and an identity whose nickname equals the own name. The
    // steps below meet and break these conditions in turn.
    s.own_identity = CharIdentity{"Abc", 1, 5, 0};
    EXPECT_FALSE(own_character_key(store));  // server 0
    s.own_identity->server_id = 1017;
    EXPECT_EQ(own_character_key(store), "1017:Abc");
    s.own_identity->nickname = "Other";
    EXPECT_FALSE(own_character_key(store));
}

TEST_F(StoreTest, RememberUnconfirmedNameOnlyForUnnamed) {
    s.nicknames[1] = "Named";
    remember_unconfirmed_name(store, 1, "X");
    remember_unconfirmed_name(store, 2, "Y");
    // Entity 1 already has a proper nickname, so the unconfirmed one is not held. Entity 2 has
    // none and gets it.
    EXPECT_FALSE(s.held_nicknames.contains(1));
    EXPECT_EQ(s.held_nicknames[2], "Y");
}

TEST_F(StoreTest, TookPartInCombatAsTargetOrActor) {
    add_fight(100);
    // Entity 5 appears only as an actor inside the fight, so the query has to look into the rows
    // as well as at the targets.
    s.target_fights[100].actors.edit()[5] = ActorRow{};
    EXPECT_TRUE(took_part_in_combat(store, 100));
    EXPECT_TRUE(took_part_in_combat(store, 5));
    EXPECT_FALSE(took_part_in_combat(store, 6));
}

TEST(HitSpecials, KeepsOrderAndRepeatsUpToItsCapacity) {
    HitSpecials specials{2, 2, 0};
    specials.push_back(12);
    EXPECT_EQ(std::vector<uint8_t>(specials.begin(), specials.end()), (std::vector<uint8_t>{2, 2, 0, 12}));
    EXPECT_TRUE(specials.contains(12));
    EXPECT_FALSE(specials.contains(1));
    EXPECT_NE(specials, (HitSpecials{2, 0, 12}));

    HitSpecials full;
    // Pushes one code more than fits. The codes equal their positions, so the absence of the last
    // one shows that the surplus is dropped and the earlier ones are kept.
    for (uint8_t code = 0; code < HitSpecials::kCapacity + 1; ++code) full.push_back(code);
    EXPECT_EQ(full.size(), HitSpecials::kCapacity);
    EXPECT_FALSE(full.contains(HitSpecials::kCapacity));
}

TEST(SeededMaps, EachMapDrawsItsOwnSeed) {
    HashMap<uint64_t, int> a;
    HashMap<uint64_t, int> b;
    // The map with 64-bit keys shows its seed through its hash function, the one with entity ids
    // through its own seed(). Both kinds must draw a new seed for each object, the empty constant
    // ones too.
    EXPECT_NE(a.hash_function().seed, b.hash_function().seed);
    const HashMap<EntityId, int> c;
    const HashMap<EntityId, int> d;
    EXPECT_NE(c.seed(), d.seed());
    const HashSet<EntityId> e;
    const HashSet<EntityId> f;
    EXPECT_NE(e.seed(), f.seed());
    HashMap<std::string, int> names;
    names["Abc"] = 1;
    EXPECT_EQ(names.count(std::string_view("Abc")), 1u);  // lookup without a copy
}

TEST(SeededMaps, ContainersWithDifferentSeedsCompareByContent) {
    HashSet<std::string> a;
    HashSet<std::string> b;
    HashMap<EntityId, std::string> c;
    HashMap<EntityId, std::string> d;
    // The two sides are filled in opposite orders and have different seeds, so their walk orders
    // can differ. Equality must therefore look at the contents alone.
    for (int i = 0; i < 200; ++i) {
        a.insert("name" + std::to_string(i));
        b.insert("name" + std::to_string(199 - i));
        c[i] = std::to_string(i);
        d[199 - i] = std::to_string(199 - i);
    }
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(c == d);
    // One missing name must be enough to make the sets unequal.
    b.erase("name7");
    EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace store
