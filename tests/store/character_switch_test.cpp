/*
 * Checks what switch_character does to a store when an actor ID, an own name and an optional
 * server arrive. The fixture pins the clock to kT0, so age limits can be tested to the
 * millisecond. The first tests settle when a call counts as a switch, then what survives it; the
 * later ones cover the cached name, the checklist binding, the field boss scope and the name file.
 * Tests that loop over cases build a fresh store per case, because one call leaves names and
 * bindings behind that change how the next is judged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/clock.h"
#include "epoch_support.h"
#include "logging/logger.h"
#include "store/character_switch.h"
#include "store/field_boss_timers.h"
#include "store/identities.h"

namespace store {
namespace {

class SwitchTest : public testing::Test {
protected:
    // The handle must stay the first member: the two references below point into what it owns, and
    // members are initialised in declaration order.
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;
    common::NowOverride clock{kT0};
};

// A switch needs two known values that differ: the own name, the cached name while no own name is
// set, or the server. A missing value is no difference, so local server 1001 with no given server
// still means the same character.
TEST_F(SwitchTest, WhenACallSwitches) {
    struct Case {
        const char* what;
        std::optional<std::string> own, cached;
        std::optional<ServerId> local, given;
        bool switched;
    } cases[] = {
        {"first packet, nothing known", std::nullopt, std::nullopt, std::nullopt, 1001, false},
        {"first packet, same cached name", std::nullopt, "Me", std::nullopt, std::nullopt, false},
        {"first packet, other cached name", std::nullopt, "Old", std::nullopt, std::nullopt, true},
        {"same name, other server", "Me", std::nullopt, 1001, 1002, true},
        {"same name, no server", "Me", std::nullopt, 1001, std::nullopt, false},
        {"same name, same server", "Me", std::nullopt, 1001, 1001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreHandle fresh = new_data_storage();
        DataStorage& f = fresh->data;
        f.own_char_name = c.own;
        f.cached_own_name = c.cached;
        f.local_server_id = c.local;
        // An unrelated entity's nickname serves as the probe: a switch wipes it, a plain refresh
        // leaves it.
        f.nicknames[77] = "Someone";
        const uint64_t generation = f.store_generation;
        switch_character(*fresh, 10, "Me", c.given);
        EXPECT_EQ(f.store_generation, generation + (c.switched ? 1 : 0));
        EXPECT_EQ(f.nicknames.contains(77), !c.switched);
        EXPECT_EQ(f.own_char_name, "Me");
        EXPECT_EQ(f.own_actor_id, 10u);
        EXPECT_EQ(f.cached_own_name, "Me");
    }
}

// Settings, skill families, region and login bonuses survive a switch, while players, fights,
// replay events, the checklist binding and the wallet start empty.
TEST_F(SwitchTest, SwitchCarriesExactlyItsFields) {
    s.own_char_name = "Old";
    s.replay_enabled = false;
    s.assist_enabled = false;
    s.pvp_targets_mode = true;
    s.heal_skill_families = {12'340'000};
    s.damage_skill_families = {13'000'000};
    s.region = "EU";
    LocalPlayerBonuses bonuses;
    bonuses.identity = CharIdentity{"Me", 7, 5, 1301};
    s.bonuses_by_character["1301:Me:5"] = bonuses;
    s.pending_login_bonuses = std::make_pair(kT0 - 10, bonuses);
    s.own_position.present = true;
    // Exactly 2,000 ms old is still carried; the next test uses 2,001 ms and loses the position.
    s.own_position.time_ms = kT0 - 2000;
    // With this marker set the power of 1234 is carried over; the next test leaves it unset, names
    // "Old" as the owner, and the power is dropped.
    s.combat_power_marker_seen = true;
    s.own_combat_power = 1234;
    s.identity_generation = 40;
    s.store_generation = 3;
    s.players = {1, 2};
    s.local_player_id = 1;
    s.target_fights[900].damage = 5;
    s.replay_recorder.event_ring.push_back(replay::DeathEvent{kT0, 1});
    {
        std::lock_guard lock(s.checklist.mutex);
        s.checklist.value.active_key = "EU:1301:Old";
    }
    {
        std::unique_lock lock(s.account_resources.mutex);
        s.account_resources.value.wallet = Wallet{};
    }
    int assist_resets = 0;
    set_assist_reset_hook([&] { ++assist_resets; });
    const uint64_t damage_generation = s.damage_generation.load();

    switch_character(store, 10, "Me", std::nullopt);
    // The hook captures a local counter by reference, so it is cleared before the first ASSERT,
    // which could leave the test early and keep a dangling hook installed.
    set_assist_reset_hook(nullptr);

    EXPECT_EQ(s.store_generation, 4u);
    EXPECT_EQ(s.identity_generation, 42u);  // +1 by the switch, +1 for the first own name of the session
    EXPECT_FALSE(s.replay_enabled);
    EXPECT_FALSE(s.assist_enabled);
    EXPECT_TRUE(s.pvp_targets_mode);
    // The emptied recorder has to follow replay_enabled, which was false before the switch.
    EXPECT_TRUE(s.replay_recorder.disabled);
    EXPECT_TRUE(s.replay_recorder.event_ring.empty());
    EXPECT_EQ(s.heal_skill_families.size(), 1u);
    EXPECT_EQ(s.damage_skill_families.size(), 1u);
    EXPECT_EQ(s.region, "EU");
    EXPECT_TRUE(s.bonuses_by_character.contains("1301:Me:5"));
    ASSERT_TRUE(s.pending_login_bonuses);
    EXPECT_EQ(s.pending_login_bonuses->second.identity, bonuses.identity);
    EXPECT_TRUE(s.own_position.present);
    EXPECT_EQ(s.own_combat_power, 1234u);
    EXPECT_TRUE(s.players.empty());
    EXPECT_FALSE(s.local_player_id);
    EXPECT_TRUE(s.target_fights.empty());
    EXPECT_EQ(s.damage_generation.load(), damage_generation + 1);
    EXPECT_EQ(assist_resets, 1);
    // No server was given, so the old binding is cleared and no new key takes its place.
    EXPECT_FALSE(s.checklist.value.active_key);
    EXPECT_FALSE(s.account_resources.value.wallet);
}

TEST_F(SwitchTest, StalePositionAndUnconfirmedPowerAreNotCarried) {
    s.own_char_name = "Old";
    s.own_position.present = true;
    s.own_position.time_ms = kT0 - 2001;
    s.combat_power_owner_name = "Old";
    s.own_combat_power = 99;
    switch_character(store, 10, "Me", std::nullopt);
    EXPECT_FALSE(s.own_position.present);
    EXPECT_FALSE(s.own_combat_power);
}

// A power read before the own name was known is confirmed up to 30,000 ms later, edge included. A
// reading from the future, kT0 + 1, is refused, and the pending value is used up in each case.
TEST_F(SwitchTest, PendingCombatPowerWindow) {
    struct Case {
        int64_t read_at;
        std::optional<uint64_t> confirmed;
    } cases[] = {{kT0 - 30'000, 5}, {kT0 - 30'001, std::nullopt}, {kT0 + 1, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read_at);
        StoreHandle fresh = new_data_storage();
        fresh->data.pending_own_combat_power = std::make_pair(uint64_t{5}, c.read_at);
        switch_character(*fresh, 10, "Me", std::nullopt);
        EXPECT_EQ(fresh->data.own_combat_power, c.confirmed);
        EXPECT_FALSE(fresh->data.pending_own_combat_power);
    }
}

TEST_F(SwitchTest, StaleCachedNameLeavesOtherEntitiesUnlessItIsARosterName) {
    s.cached_own_name = "Old";
    s.own_char_name = "Me";  // no switch: the own name stays
    s.nicknames = {{20, "Old"}};
    s.page_nicknames = {{20, "Old"}};
    s.inferred_self_name = "Guess";
    logging::LogCapture capture;
    switch_character(store, 10, "Me", std::nullopt);
    EXPECT_FALSE(s.nicknames.contains(20));
    EXPECT_FALSE(s.page_nicknames.contains(20));
    EXPECT_FALSE(s.inferred_self_name);
    EXPECT_EQ(capture.matching("[OWN_CHAR] dropped stale cached name 'Old' from entity 20 (authoritative='Me')").size(), 1u);

    // The first call left "Me" as the cached name, so a stale one is planted again. This time it
    // is also a bound party name, so entity 21 may really be that player and keeps it.
    s.cached_own_name = "Mate";
    s.nicknames[21] = "Mate";
    s.bound_party_names.insert("Mate");
    switch_character(store, 10, "Me", std::nullopt);
    EXPECT_EQ(s.nicknames.at(21), "Mate");
}

// Server 2101 supplies the region NAE. The nickname is trimmed and upper-cased with full Unicode
// rules, so "ß" becomes "SS"; 128 letters are accepted, 129 or a blank name give no key.
TEST_F(SwitchTest, ChecklistKeyFromTheServersRegion) {
    struct Case {
        std::string nickname;
        std::optional<std::string> key;
    } cases[] = {
        {"  Me  ", "NAE:2101:ME"},
        {"Straße", "NAE:2101:STRASSE"},
        {std::string(128, 'a'), "NAE:2101:" + std::string(128, 'A')},
        {std::string(129, 'a'), std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nickname.size());
        StoreHandle fresh = new_data_storage();
        auto& checklist = fresh->data.checklist.value;
        // One reading sits on the 15,000 ms replay limit and the other 1 ms beyond it. Both leave
        // the queue even when no key results.
        QueuedChecklistUpdate fresh_reading{SetReading{std::nullopt, "a", 1, 0, false}, kT0 - 15'000};
        QueuedChecklistUpdate old_reading{SetReading{std::nullopt, "b", 2, 0, false}, kT0 - 15'001};
        checklist.queued_updates = {fresh_reading, old_reading};
        switch_character(*fresh, 10, c.nickname, 2101);
        EXPECT_EQ(checklist.active_key, c.key);
        EXPECT_TRUE(checklist.queued_updates.empty());
        if (c.key) {
            const auto& readings = checklist.characters.at(*c.key).readings;
            EXPECT_TRUE(readings.contains("a"));
            EXPECT_FALSE(readings.contains("b"));
        }
    }
}

TEST_F(SwitchTest, FieldBossScopeFollowsTheServer) {
    switch_character(store, 10, "Me", 1301);
    {
        // These timers are reached through free functions with their own mutex, not through the
        // store, so the scope can outlast this test.
        std::lock_guard lock(field_boss_timers_mutex());
        EXPECT_EQ(field_boss_timers().bound_scope, (gamedata::ServerScope{"EU", 1301}));
    }
    // The return value tells whether the scope changed; the last calls leave it unbound.
    EXPECT_FALSE(bind_field_boss_scope(gamedata::ServerScope{"EU", 1301}));
    EXPECT_TRUE(bind_field_boss_scope(gamedata::ServerScope{"EU", 1302}));
    EXPECT_TRUE(bind_field_boss_scope(std::nullopt));
    EXPECT_FALSE(bind_field_boss_scope(std::nullopt));
}

class OwnNameFileTest : public SwitchTest {
protected:
    // The process ID and test name keep parallel runs out of each other's folder.
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("own-name-" + std::to_string(::getpid()) + "-" +
                                    testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override {
        std::filesystem::create_directories(folder);
        std::unique_lock lock(s.data_dir.mutex);
        s.data_dir.value = folder.string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // Binary mode keeps the bytes as written; a missing file reads as an empty string.
    std::string file_text() {
        std::ifstream in(folder / "own_char_name.txt", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(OwnNameFileTest, WrittenAsGivenAndOnlyWhenTheNameChanges) {
    switch_character(store, 10, " Me ", std::nullopt);
    EXPECT_EQ(file_text(), " Me ");
    // Deleting the file makes a rewrite visible: the same name again must not bring it back.
    std::filesystem::remove(folder / "own_char_name.txt");
    switch_character(store, 10, " Me ", std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(folder / "own_char_name.txt"));
    switch_character(store, 10, "You", std::nullopt);
    EXPECT_EQ(file_text(), "You");
}

// This fixture sets no data folder and the test has no expectations, so it passes when the call
// simply returns.
TEST_F(SwitchTest, NoDataFolderWritesNothing) { switch_character(store, 10, "Me", std::nullopt); }

}  // namespace
}  // namespace store
