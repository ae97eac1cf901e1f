/*
 * Exercises the code that ties names, servers, damage and power readings to entity ids. Most tests
 * write a state straight into the tables of a new storage, call a binding or recording function,
 * and read the tables back. Many also check how far identity_generation moved, which tells a real
 * change from a repeat, and some count captured log lines. The damage tests need the hit ledger,
 * its index of redirected hits and the fight rows to agree, so they fill all three through one
 * helper. The party room tests start from a valid room and break one condition at a time, and the
 * last test compares name look-ups with a plain walk.
 */
#include "store/identities.h"

#include <functional>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "logging/logger.h"
#include "store/character_switch.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/local_player.h"

namespace store {
namespace {

// The test framework builds a new fixture for each test, so no state passes between them. The
// handle must stay declared first, since the two references below are taken from it: one for
// functions that take the store, one for those that take its bare data.
class IdentityTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;

    // A hit dealt by `source`, credited to `credited`, on `target`, kept in
    // the ledger (with its index) and in the credited actor's row.
    void add_hit(EntityId target, EntityId source, EntityId credited, int32_t amount, int64_t at_ms = 1000) {
        LedgerHit hit;
        hit.at_ms = at_ms;
        hit.amount = amount;
        hit.skill_code = 100'100;
        hit.source_actor = source;
        hit.attributed_actor = credited;
        s.hit_ledger[target].hits.push_back(hit);
        s.hit_ledger_len += 1;
        // Only hits credited to someone other than their source are indexed, as a count per pair:
        // two hits by summon 7 credited to owner 1 give 2 under {7, 1}.
        if (source != credited) s.redirected_hits[{source, credited}] += 1;
        auto& fight = s.target_fights[target];
        fight.target_id = target;
        // The amount goes into the fight total as well as the credited row, so the rows of a fight
        // add up to its damage. The repair tests rely on that sum.
        fight.damage += amount;
        auto& row = fight.actors.edit()[credited];
        row.actor_id = credited;
        row.damage += amount;
        row.last_hit_ms = std::max(row.last_hit_ms, at_ms);
    }

    int64_t row_damage(EntityId target, EntityId actor) {
        auto& actors = s.target_fights.at(target).actors;
        auto it = actors.find(actor);
        // -1 means that the actor has no row, which keeps a removed row apart from one left at 0
        // damage. A target without a fight throws instead.
        return it == actors.end() ? -1 : it->second.damage;
    }
};

// ---------------------------------------------------------------------------
// Binding.

TEST_F(IdentityTest, ValidatedBindOfSummonConfirmsAndRepairs) {
    s.summons.insert(7);
    s.summon_owner[7] = 1;
    s.players.insert(1);
    // Target 900 holds 300 dealt by the summon and 50 by its owner, all in the owner's row; target
    // 901 holds only summon damage. After the bind, the 300 on each belongs to entity 7.
    add_hit(900, 7, 1, 100);
    add_hit(900, 7, 1, 200);
    add_hit(900, 1, 1, 50);
    add_hit(901, 7, 1, 300);

    logging::LogCapture log;
    bind_nickname(s, 7, "Summoner", true, false);

    EXPECT_EQ(s.identity_generation, 4u);  // two validated sets, the unlink, the bind
    EXPECT_TRUE(s.players.contains(7));
    EXPECT_FALSE(s.summons.contains(7));
    EXPECT_FALSE(s.summon_owner.contains(7));
    EXPECT_EQ(row_damage(900, 7), 300);
    EXPECT_EQ(row_damage(900, 1), 50);
    EXPECT_EQ(row_damage(901, 7), 300);
    EXPECT_EQ(row_damage(901, 1), 0);  // rebuilt, not removed
    EXPECT_EQ(s.target_fights.at(900).damage, 350);
    // One line for each repaired target.
    EXPECT_EQ(log.matching("[IDENTITY_ATTRIBUTION_REPAIR]").size(), 2u);
    // The amount preserved on target 900 is its whole fight, 100 + 200 + 50, not just the part
    // that moved.
    EXPECT_EQ(log.matching("damage_preserved=350").size(), 1u);

    // A second repair with the same pair finds nothing to change.
    logging::LogCapture again;
    repair_identity_attribution(s, 7, 1);
    EXPECT_TRUE(again.matching("[IDENTITY_ATTRIBUTION_REPAIR]").empty());
    EXPECT_EQ(row_damage(900, 7), 300);
}

TEST_F(IdentityTest, UnvalidatedBindLeavesSummonASummon) {
    s.summons.insert(7);
    s.summon_owner[7] = 1;
    bind_nickname(s, 7, "Pet", false, false);
    EXPECT_EQ(s.nicknames.at(7), "Pet");
    // Only the new nickname counts. Without validation the entity keeps its summon role and its
    // owner.
    EXPECT_EQ(s.identity_generation, 1u);
    EXPECT_TRUE(s.summons.contains(7));
    EXPECT_FALSE(s.players.contains(7));
    EXPECT_EQ(s.summon_owner.at(7), 1u);
}

TEST_F(IdentityTest, RepairSkipsIncompleteLedgersAndThirdOwners) {
    add_hit(900, 7, 1, 100);
    add_hit(900, 7, 2, 40);  // credited to some other owner
    add_hit(901, 7, 1, 100);
    // A ledger marked incomplete cannot account for its whole fight, so target 901 must keep its
    // rows and credits even though its hit matches the pair.
    s.hit_ledger[901].complete = false;
    logging::LogCapture log;
    repair_identity_attribution(s, 7, 1);
    EXPECT_EQ(row_damage(900, 7), 100);
    EXPECT_EQ(row_damage(900, 2), 40);
    // The repair is asked to take credit from actor 1 only, so a hit credited to actor 2 stays as
    // it was.
    EXPECT_EQ(s.hit_ledger[900].hits[1].attributed_actor, 2u);
    EXPECT_EQ(row_damage(901, 1), 100);
    EXPECT_EQ(s.hit_ledger[901].hits[0].attributed_actor, 1u);
    // Only target 900 was changed and logged.
    EXPECT_EQ(log.matching("[IDENTITY_ATTRIBUTION_REPAIR]").size(), 1u);
}

TEST_F(IdentityTest, ReplaceAdmissionRules) {
    // The last field is the name expected to stand after the bind: the old one if the new name was
    // refused, the new one if it was let in.
    struct Case {
        const char* old_name;
        const char* new_name;
        bool validated;
        bool old_in_roster;
        bool new_in_roster;
        const char* kept;
    };
    // Rows differ in few inputs, so each isolates a rule. The escaped old name is nine bytes long:
    // the four-byte "Abcd" counts as shorter and is refused, while the twelve-byte name is longer
    // and goes in.
    const Case cases[] = {
        {"RosterName", "Other", false, true, false, "RosterName"},          // roster keep
        {"RosterName", "Other", true, true, false, "Other"},                // validated skips it
        {"Someone", "Roster", false, false, true, "Roster"},                // roster override
        {"\xe5\xa4\xa7\xe5\xb0\x8f\xe5\xa4\x9a", "Abcd", false, false, false, "\xe5\xa4\xa7\xe5\xb0\x8f\xe5\xa4\x9a"},
        {"\xe5\xa4\xa7\xe5\xb0\x8f\xe5\xa4\x9a", "AbcdefghijkL", false, false, false, "AbcdefghijkL"},
        {"Abcdef", "\xe5\xa4\xa7", false, false, false, "\xe5\xa4\xa7"},    // one CJK ideograph
        {"Abcdef", "Abc", false, false, false, "Abcdef"},                   // shorter, up to 5 bytes
        {"Abcdef", "Ghijkl", false, false, false, "Ghijkl"},
        {"Abc", "Defgh", false, false, false, "Defgh"},                     // not shorter
        {"Abcdef", "", false, false, false, "Abcdef"},                      // empty is shorter
        {"Abcdef", "", true, false, false, ""},                             // validated writes it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.old_name) + " -> " + c.new_name);
        // A new storage for each row, or roster names from one row would sway the next.
        auto fresh = new_data_storage();
        DataStorage& d = fresh->data;
        d.nicknames[5] = c.old_name;
        // Roster membership is set up through two different tables: known classes for the old
        // name, bound party names for the new one.
        if (c.old_in_roster) d.class_by_name[c.old_name] = 1;
        if (c.new_in_roster) d.bound_party_names.insert(c.new_name);
        uint64_t before = d.identity_generation;
        bind_nickname(d, 5, c.new_name, c.validated, false);
        EXPECT_EQ(d.nicknames.at(5), c.kept);
        // Validated binds move the generation for the validation too, so the exact step is checked
        // only for the others: none for a refused name, one for an accepted name.
        if (!c.validated) {
            EXPECT_EQ(d.identity_generation, before + (std::string(c.kept) == c.old_name ? 0 : 1));
        }
    }
}

TEST_F(IdentityTest, LegionNamesAndEmptyNames) {
    s.legion_names.insert("Legion");
    // Even a validated bind must refuse a known legion name, and the refusal counts as no change.
    bind_nickname(s, 5, "Legion", true, false);
    EXPECT_FALSE(s.nicknames.contains(5));
    EXPECT_EQ(s.identity_generation, 0u);

    // Entity 6 already holds the empty name, so binding it to 5 also shows that the rule of one
    // holder per name covers empty names.
    s.nicknames[6] = "";
    bind_nickname(s, 5, "", false, false);  // bound like any other name
    EXPECT_EQ(s.nicknames.at(5), "");
    EXPECT_FALSE(s.nicknames.contains(6));

    // A legion found later unbinds every carrier once.
    s.nicknames[8] = "Guild";
    s.nicknames[9] = "Guild";
    s.players.insert(8);
    s.inferred_self_name = "Guild";
    logging::LogCapture log;
    unbind_legion_name(store, "Guild");
    unbind_legion_name(store, "Guild");
    // The first call logs once for each of the two carriers; the second finds no carrier and adds
    // nothing.
    EXPECT_EQ(log.matching("is a legion, not a player").size(), 2u);
    EXPECT_FALSE(s.nicknames.contains(8) || s.nicknames.contains(9) || s.players.contains(8));
    EXPECT_FALSE(s.inferred_self_name);
}

TEST_F(IdentityTest, EvictionMovesNameAndDamageWithinOneServer) {
    s.nicknames[2] = "Hero";
    s.players.insert(2);
    s.gear_score_by_entity[2] = 4000;
    add_hit(900, 2, 2, 500);
    add_hit(900, 3, 3, 10);
    s.hit_ledger[900].hits[0].attributed_actor = 2;

    // The name passes from entity 2 to 3, and the damage follows: 500 joins the 10 already in 3's
    // row. The old row is removed, not left at 0 as in the summon repair.
    bind_nickname(s, 3, "Hero", true, false);
    EXPECT_FALSE(s.nicknames.contains(2));
    EXPECT_FALSE(s.players.contains(2));
    EXPECT_EQ(row_damage(900, 3), 510);
    EXPECT_EQ(row_damage(900, 2), -1);
    EXPECT_EQ(s.target_fights.at(900).damage, 510);
    EXPECT_EQ(s.hit_ledger[900].hits[0].attributed_actor, 3u);
    // Only the credit moves; the ledger still records which entity dealt the hit.
    EXPECT_EQ(s.hit_ledger[900].hits[0].source_actor, 2u);
    EXPECT_EQ(s.gear_score_by_entity.at(3), 4000u);

    // Same name on another known server is another character.
    s.entity_server[3] = 1001;
    s.entity_server[4] = 1002;
    bind_nickname(s, 4, "Hero", true, false);
    EXPECT_EQ(s.nicknames.at(3), "Hero");
    // require_same_server: an unknown server keeps the other holder.
    s.entity_server.erase(4);
    s.nicknames.erase(4);
    bind_nickname(s, 4, "Hero", true, true);
    EXPECT_EQ(s.nicknames.at(3), "Hero");
}

TEST_F(IdentityTest, LiveLocalPlayerKeepsDamageUnlessNameIsOwn) {
    s.nicknames[2] = "Me";
    s.local_player_id = 2;
    // Six self auras are what makes entity 2 count as the live local player; the demotion test
    // below checks the edge between five and six.
    for (SkillCode code = 1; code <= 6; ++code) s.self_auras[2].insert(code);
    add_hit(900, 2, 2, 500);

    bind_nickname(s, 3, "Me", true, false);
    EXPECT_FALSE(s.nicknames.contains(2));
    // The nickname goes to entity 3, but the live local player keeps both its damage row and its
    // id.
    EXPECT_EQ(row_damage(900, 2), 500);
    EXPECT_EQ(*s.local_player_id, 2);

    // The own character's name moves with its damage; the local id follows.
    s.nicknames[2] = "Own";
    s.own_char_name = "Own";
    s.own_actor_id = 2;
    bind_nickname(s, 4, "Own", true, false);
    EXPECT_EQ(*s.local_player_id, 4);
    EXPECT_EQ(s.own_actor_id, 4u);
    EXPECT_EQ(row_damage(900, 4), 500);
}

TEST_F(IdentityTest, SelfDemotionNeedsFewerThanSixAuras) {
    for (size_t auras : {5u, 6u}) {
        auto fresh = new_data_storage();
        DataStorage& d = fresh->data;
        d.local_player_id = 2;
        // The case needs a local player that was promoted automatically and is then bound,
        // unvalidated, to a name not known as its own.
        d.self_promoted = true;
        for (SkillCode code = 1; code <= auras; ++code) d.self_auras[2].insert(code);
        bind_nickname(d, 2, "Member", false, false);
        // With five auras the bind clears the local player; with six it stays.
        EXPECT_EQ(d.local_player_id.has_value(), auras == 6) << auras;
    }
}

TEST_F(IdentityTest, BossIdReusedForPlayerLosesItsTargetRecords) {
    s.bosses.insert(7);
    s.mob_codes[7] = 2'000'001;
    add_hit(7, 1, 1, 100);
    // Entity 7 is set up as a target and as an actor. Only its records as a target belong to the
    // old boss and are dropped; the damage credited to it on target 900 stays.
    add_hit(900, 7, 7, 30);
    bind_nickname(s, 7, "Reborn", false, false);
    EXPECT_FALSE(s.bosses.contains(7) || s.mob_codes.contains(7) || s.target_fights.contains(7));
    EXPECT_FALSE(s.hit_ledger.contains(7));
    EXPECT_EQ(row_damage(900, 7), 30);
    EXPECT_TRUE(s.players.contains(7));
}

// ---------------------------------------------------------------------------
// Readings held by name.

TEST_F(IdentityTest, HeldReadingsAttachOnce) {
    // No entity carries the name yet, so these readings wait under the name until a bind supplies
    // one.
    record_combat_power_by_name(store, "Hero", 5000);
    record_gear_score_by_name(store, "Hero", 3100);
    hold_server_tag(store, "Hero", "Israphel");
    logging::LogCapture log;
    bind_nickname(s, 3, "Hero", true, false);
    EXPECT_EQ(s.combat_power_by_entity.at(3), 5000u);
    EXPECT_EQ(s.gear_score_by_entity.at(3), 3100u);
    EXPECT_EQ(s.server_tags.at(3), "Israphel");
    EXPECT_EQ(log.matching("[PENDING_CP]").size(), 1u);
    EXPECT_EQ(log.matching("[PENDING_GS]").size(), 1u);
    // An attached reading leaves the waiting table, so it cannot be applied a second time.
    EXPECT_TRUE(s.combat_power_since_reset.empty());

    // Re-binding the same name attaches what arrived meanwhile.
    record_combat_power_by_name(store, "Hero", 6000);
    bind_nickname(s, 3, "Hero", false, false);
    EXPECT_EQ(s.combat_power_by_entity.at(3), 6000u);
}

TEST_F(IdentityTest, HeldReadingsStayWhenNameIsAmbiguous) {
    s.entity_server[3] = 2101;
    // The room lists a Hero on 2102 while entity 3 is on 2101. The name alone cannot say whose
    // reading this is, so it keeps waiting.
    s.party_room_members[{2102, "Hero"}] = {};
    record_combat_power_by_name(store, "Hero", 5000);
    bind_nickname(s, 3, "Hero", true, false);
    EXPECT_FALSE(s.combat_power_by_entity.contains(3));
    EXPECT_TRUE(s.combat_power_since_reset.contains("Hero"));
}

TEST_F(IdentityTest, RefusedShorterNameAttachesKeptNamesReadings) {
    s.nicknames[3] = "Longname";
    record_combat_power_by_name(store, "Longname", 111);
    record_combat_power_by_name(store, "Lon", 222);
    // The three-byte name is refused, yet the call still attaches what waits under the name that
    // stays. The reading for the refused name is neither used nor lost.
    bind_nickname(s, 3, "Lon", false, false);
    EXPECT_EQ(s.nicknames.at(3), "Longname");
    EXPECT_EQ(s.combat_power_by_entity.at(3), 111u);
    EXPECT_TRUE(s.combat_power_since_reset.contains("Lon"));
}

// ---------------------------------------------------------------------------
// Tags and player identity.

TEST_F(IdentityTest, ServerTagsAndPlayerIdentity) {
    s.nicknames[3] = "Hero";
    s.gear_score_by_entity_named[3] = {"Hero", 10};
    record_server_tag(store, 3, "Israphel");
    EXPECT_EQ(s.identity_generation, 1u);
    EXPECT_TRUE(s.gear_score_by_entity_named.contains(3));  // no tag before: nothing dropped
    record_server_tag(store, 3, "Israphel");
    EXPECT_EQ(s.identity_generation, 1u);
    // A changed tag means another character behind the same name, so the reading kept with the old
    // name is dropped.
    record_server_tag(store, 3, "Other");
    EXPECT_FALSE(s.gear_score_by_entity_named.contains(3));

    s.entity_server[3] = 1001;
    s.gear_score_by_entity[3] = 50;
    // The server is the same as before, so the entity's gear score stays; the next call changes
    // 1001 to 1002 and must clear it.
    bind_player_identity(store, 3, "Hero", 1001, std::nullopt);
    EXPECT_EQ(s.gear_score_by_entity.at(3), 50u);
    bind_player_identity(store, 3, "Hero", 1002, std::string("Tag"));
    EXPECT_FALSE(s.gear_score_by_entity.contains(3));
    EXPECT_EQ(s.entity_server.at(3), 1002);
    EXPECT_EQ(s.server_tags.at(3), "Tag");
    EXPECT_TRUE(s.validated_players.contains(3));
}

TEST_F(IdentityTest, ByNameRecordsCountOnlyChanges) {
    // A level or power of zero and an empty tag carry no information and must not count as
    // changes.
    record_level_by_name(store, "Hero", 0);
    record_party_combat_power(store, "Hero", 0);
    record_server_tag_by_name(store, "Hero", "");
    EXPECT_EQ(s.identity_generation, 0u);
    record_level_by_name(store, "Hero", 45);
    record_level_by_name(store, "Hero", 45);
    record_party_combat_power(store, "Hero", 12'000);
    record_server_tag_by_name(store, "Hero", "Israphel");
    record_gear_score_by_name(store, "Hero", 900);
    record_gear_score_by_name(store, "Hero", 900);
    // Level, party power, tag and gear score count once each; the repeated level and gear score
    // add nothing.
    EXPECT_EQ(s.identity_generation, 4u);
    hold_server_tag(store, "Hero", "X");
    // Holding a tag for later is not yet an identity change.
    EXPECT_EQ(s.identity_generation, 4u);
}

// ---------------------------------------------------------------------------
// Servers and regions.

TEST_F(IdentityTest, LocalServerSetsRegion) {
    struct Case {
        std::optional<std::string> region_before;
        ServerId server;
        const char* group;
        std::optional<std::string> region_after;
    };
    // 2101 falls in group 1 and 2201 in group 2, and each sets its region. 2100 and 2151 lie
    // outside the groups, so they set none, and the last row shows that a server without a group
    // leaves a region known earlier in place.
    const Case cases[] = {
        {std::nullopt, 2101, "Some(1)", "NAE"},
        {std::nullopt, 1005, "None", std::nullopt},
        {std::nullopt, 2100, "None", std::nullopt},
        {std::nullopt, 2151, "None", std::nullopt},
        {"NAE", 2201, "Some(2)", "NAW"},
        {"EU", 1005, "None", "EU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        auto fresh = new_data_storage();
        fresh->data.region = c.region_before;
        logging::LogCapture log;
        record_local_server(*fresh, c.server);
        EXPECT_EQ(fresh->data.region, c.region_after);
        EXPECT_EQ(fresh->data.identity_generation, 1u);
        EXPECT_EQ(log.matching(std::string("global_group=") + c.group).size(), 1u);
        // Recording the same server again does not move the generation, but it is still logged,
        // which makes two lines.
        record_local_server(*fresh, c.server);
        EXPECT_EQ(fresh->data.identity_generation, 1u);
        EXPECT_EQ(log.matching("[SERVER_ID]").size(), 2u);
    }
    logging::LogCapture log;
    record_region(store, "EU");
    record_region(store, "EU");
    // Recording a region logs on each call, changed or not.
    EXPECT_EQ(log.matching("[REGION] auto-detected region=EU").size(), 2u);
}

// The own character every view names: the local player's name, else the
// own-character packet's, else the name the last session stored (with the
// stored identity's server when it names the same character); only the last
// says it is stored.
TEST(OwnCharacter, TheBindingThenTheStoredName) {
    // The text labels a failure, the function builds the state, and the remaining fields are the
    // answer expected from it.
    struct Case {
        const char* what;
        std::function<void(DataStorage&)> set;
        std::optional<int64_t> actor;
        std::optional<std::string> name;
        std::optional<ServerId> server;
        bool stored;
    };
    const Case cases[] = {
        {"nothing known", [](DataStorage&) {}, std::nullopt, std::nullopt, std::nullopt, false},
        {"bound by the game",
         [](DataStorage& s) {
             // The game's binding and the stored name agree here, and the answer must still not be
             // marked as stored.
             s.own_char_name = "Leader";
             s.cached_own_name = "Leader";
             s.local_player_id = 42;
             s.nicknames[42] = "Leader";
             s.local_server_id = 1001;
         },
         42, "Leader", 1001, false},
        {"the local entity unnamed (a proxy, a reset)",
         [](DataStorage& s) {
             // Entity 77 has no nickname, so the name comes from the own-character packet while
             // the actor id stays 77.
             s.own_char_name = "Leader";
             s.local_player_id = 77;
             s.local_server_id = 1001;
         },
         77, "Leader", 1001, false},
        {"bound by hand with a name",
         [](DataStorage& s) {
             // The nickname of the local entity wins over the stored name, and with no local
             // server recorded the entity's own server is used.
             s.cached_own_name = "Leader";
             s.local_player_id = 4242;
             s.nicknames[4242] = "Hand";
             s.entity_server[4242] = 2002;
         },
         4242, "Hand", 2002, false},
        {"bound by hand by id alone after a restart",
         [](DataStorage& s) {
             // An id without a nickname cannot name the character, so the stored name fills in and
             // the answer is marked as stored.
             s.cached_own_name = "Leader";
             s.local_player_id = 4242;
         },
         4242, "Leader", std::nullopt, true},
        {"a restart with the stored identity",
         [](DataStorage& s) {
             s.cached_own_name = "Leader";
             s.cached_own_identity = CharIdentity{"Leader", 9, 7, 1001};
         },
         std::nullopt, "Leader", 1001, true},
        {"a restart whose stored identity is another character's",
         [](DataStorage& s) {
             // The stored identity names someone else, so its server 2002 must not be given to
             // Leader.
             s.cached_own_name = "Leader";
             s.cached_own_identity = CharIdentity{"Other", 9, 7, 2002};
         },
         std::nullopt, "Leader", std::nullopt, true},
    };
    for (const Case& c : cases) {
        StoreHandle handle = new_data_storage();
        c.set(handle->data);
        const OwnCharacter own = own_character_copy(*handle);
        EXPECT_EQ(own.actor_id, c.actor) << c.what;
        EXPECT_EQ(own.nickname, c.name) << c.what;
        EXPECT_EQ(own.server_id, c.server) << c.what;
        EXPECT_EQ(own.stored, c.stored) << c.what;
    }
}

// The stored name stays until the game binds a character, then that one.
TEST(OwnCharacter, TheGameBindingReplacesTheStoredName) {
    StoreHandle handle = new_data_storage();
    handle->data.cached_own_name = "Leader";
    EXPECT_EQ(own_character_copy(*handle).nickname, "Leader");
    // The switch supplies the name and server, and the next call makes entity 50 the local player;
    // the answer is read only after both.
    switch_character(*handle, 50, "Other", ServerId{2002});
    set_local_player_id(*handle, 50);
    const OwnCharacter own = own_character_copy(*handle);
    EXPECT_EQ(own.actor_id, 50);
    EXPECT_EQ(own.nickname, "Other");
    EXPECT_EQ(own.server_id, 2002);
    EXPECT_FALSE(own.stored);
}

TEST_F(IdentityTest, ServerOfEntity) {
    s.entity_server[3] = 1001;
    s.server_tags[4] = "NoSuchServer";
    s.server_tags[5] = "NoSuchServer";
    // Entities 4 and 5 carry the same unresolvable tag. Only 5 is the local player, so only 5
    // falls back to the local server.
    s.local_player_id = 5;
    s.local_server_id = 2101;
    EXPECT_EQ(server_id_of(s, 3), 1001);
    EXPECT_EQ(server_id_of(s, 4), std::nullopt);
    EXPECT_EQ(server_id_of(s, 5), 2101);
    EXPECT_EQ(map_location_kind(50, true), LocationKind::Pve);
    // Map 50 has a kind only when the second argument is true, while map 60 is an arena without
    // it.
    EXPECT_EQ(map_location_kind(50, false), std::nullopt);
    EXPECT_EQ(map_location_kind(60, false), LocationKind::Arena);
}

// A room in a pve map the own character is in, with the actor 3 listed.
void build_room(DataStorage& s) {
    {
        s.local_server_id = 2101;
        s.current_map = 50;
        // The visit and the room share the time 1000, and that is accepted; the break that sets
        // the room to 999 shows that a room dated before the entry is not.
        s.map_visit = MapVisit{50, 1000};
        s.own_char_name = "Me";
        s.own_actor_id = 1;
        s.local_player_id = 1;
        s.nicknames[1] = "Me";
        s.nicknames[3] = "Mate";
        s.validated_players = {1, 3};
        s.ever_validated_players = {1, 3};
        PartyRoom room;
        room.dungeon_id = 50;
        // The own entry must match both the own name and the local server 2101. Mate's home server
        // differs from it, so a member need not share the player's server.
        room.members = {{"Me", 1, ServerId{2101}, 0, true}, {"Mate", 2, ServerId{2102}, 1, true}};
        s.party_room = room;
        s.party_room_ms = 1000;
    }
}

class PartyRoomTest : public IdentityTest {
protected:
    // The room is built into the fixture's storage before each test. The loops over breaks and
    // ties build their own copy, so their changes never reach this one.
    void SetUp() override { build_room(s); }
};

TEST_F(PartyRoomTest, MemberOnlyWhenEveryTestHolds) {
    EXPECT_TRUE(is_party_room_member(s, 3));
    EXPECT_FALSE(is_party_room_member(s, 1 + 100));

    // Each entry spoils one condition of a room that otherwise passes, so a failure points to the
    // check that is gone. A new condition needs a matching line in build_room and a break here.
    const std::pair<const char*, std::function<void(DataStorage&)>> breaks[] = {
        {"pvp mode", [](DataStorage& d) { d.pvp_targets_mode = true; }},
        {"map 0", [](DataStorage& d) { d.current_map = 0; }},
        {"other dungeon", [](DataStorage& d) { d.party_room->dungeon_id = 51; }},
        {"room before entry", [](DataStorage& d) { d.party_room_ms = 999; }},
        {"region unknown", [](DataStorage& d) { d.local_server_id = 1005; }},
        {"six members", [](DataStorage& d) { d.party_room->members.resize(6, PartyRoomMember{"X", 9, 2101, 0, true}); }},
        {"own not local", [](DataStorage& d) { d.local_player_id = 2; }},
        {"own not member", [](DataStorage& d) { d.party_room->members[0].home_server = 2102; }},
        {"not validated", [](DataStorage& d) { d.validated_players.erase(3); }},
        {"not validated on flow", [](DataStorage& d) {
             // Once a game flow is present, the set of players ever validated decides: entity 3 is
             // still in validated_players and must fail all the same.
             d.game_flow = GameFlow{};
             d.ever_validated_players.erase(3);
         }},
        {"no home server", [](DataStorage& d) { d.party_room->members[1].home_server.reset(); }},
        {"name twice in room", [](DataStorage& d) { d.party_room->members.push_back({"Mate", 7, 2102, 2, true}); }},
        {"other server", [](DataStorage& d) { d.entity_server[3] = 2103; }},
        {"rival on same server", [](DataStorage& d) {
             // A second entity with the member's name on the member's server means that name and
             // server no longer single out entity 3. A rival of unknown server cannot be ruled out
             // either, as the next case shows.
             d.nicknames[4] = "Mate";
             d.entity_server[4] = 2102;
         }},
        {"rival without server", [](DataStorage& d) { d.nicknames[4] = "Mate"; }},
    };
    for (const auto& [what, change] : breaks) {
        SCOPED_TRACE(what);
        auto fresh = new_data_storage();
        build_room(fresh->data);
        change(fresh->data);
        EXPECT_FALSE(is_party_room_member(fresh->data, 3));
    }
    // A rival on another server does not matter.
    s.nicknames[4] = "Mate";
    s.entity_server[4] = 2105;
    EXPECT_TRUE(is_party_room_member(s, 3));
}

TEST_F(PartyRoomTest, ForeignPlayerTests) {
    // The roster must not be empty for anyone to count as foreign; the last tie below clears it
    // and expects false.
    s.class_by_name["Friend"] = 1;
    s.nicknames[5] = "Stranger";
    s.nicknames[6] = "Friend";
    EXPECT_FALSE(is_foreign_player(s, 3));  // room member
    EXPECT_TRUE(is_foreign_player(s, 5));
    EXPECT_FALSE(is_foreign_player(s, 6));  // roster name
    EXPECT_FALSE(is_foreign_player(s, 1));  // local player
    EXPECT_FALSE(is_foreign_player(s, 77));  // no nickname

    // Each change links entity 5 to the player or the roster, or empties the roster, and any one
    // of them is enough to stop it counting as foreign.
    const std::pair<const char*, std::function<void(DataStorage&)>> ties[] = {
        {"buffed by roster member", [](DataStorage& d) { d.effect_casters_by_target[5] = {6}; }},
        {"buffed by local player", [](DataStorage& d) { d.effect_casters_by_target[5] = {1}; }},
        {"self proxy", [](DataStorage& d) { d.self_proxy_id = 5; }},
        {"alias", [](DataStorage& d) { d.self_aliases[5] = 1; }},
        {"alias target", [](DataStorage& d) { d.self_aliases[9] = 5; }},
        {"full self bar", [](DataStorage& d) {
             // Six self auras are enough to treat the entity as the player's own, the same count
             // as in the demotion test.
             for (SkillCode c = 1; c <= 6; ++c) d.self_auras[5].insert(c);
         }},
        {"empty roster", [](DataStorage& d) { d.class_by_name.clear(); }},
    };
    for (const auto& [what, change] : ties) {
        SCOPED_TRACE(what);
        auto fresh = new_data_storage();
        DataStorage& d = fresh->data;
        build_room(d);
        d.class_by_name["Friend"] = 1;
        d.nicknames[5] = "Stranger";
        // Entity 6 stands for the roster member whose buff ties the stranger in the first case.
        d.nicknames[6] = "Friend";
        change(d);
        EXPECT_FALSE(is_foreign_player(d, 5));
    }
    s.effect_casters_by_target[5] = {8};  // a stranger's buff ties nothing
    EXPECT_TRUE(is_foreign_player(s, 5));
}

// ---------------------------------------------------------------------------
// Combat power and gear score.

TEST_F(IdentityTest, PerEntityRecordsIgnoreEmptyValues) {
    record_combat_power(store, 3, 0);
    record_gear_score(store, 3, -1);
    record_gear_score_named(store, 3, 10);  // no nickname
    EXPECT_EQ(s.identity_generation, 0u);
    record_combat_power(store, 3, -5);  // top bit set: stored
    EXPECT_EQ(s.combat_power_by_entity.at(3), static_cast<uint64_t>(-5));
    s.nicknames[3] = "Hero";
    record_gear_score_named(store, 3, 10);
    record_gear_score_named(store, 3, 10);
    record_combat_power_named(store, 3, 20);
    // The stored power, the first named gear score and the named combat power; the repeated gear
    // score does not count.
    EXPECT_EQ(s.identity_generation, 3u);
    EXPECT_EQ(s.combat_power_by_entity_named.at(3).combat_power, 20u);
}

TEST_F(IdentityTest, PlayerPowerReplacesNamedCombatPower) {
    s.nicknames[3] = "Hero";
    s.players.insert(3);
    s.entity_server[3] = 1001;
    s.combat_power_by_entity_named[3] = {"Hero", ServerId{1001}, 5};
    // The false flag keeps the 9000 out: only the gear score of 700 is taken, and the combat power
    // already held for the entity stays.
    record_player_power(store, "Hero", 1001, 700, false, 9000);
    EXPECT_TRUE(s.combat_power_by_entity_named.contains(3));
    EXPECT_TRUE(s.combat_power_by_server_name.empty());
    EXPECT_EQ(s.gear_score_by_entity_named.at(3).gear_score, 700u);
    // With the flag true the 9000 is stored under server and name, and the entity's older named
    // value is dropped so that it cannot compete. The gear score of 0 is not a change.
    record_player_power(store, "Hero", 1001, 0, true, 9000);
    EXPECT_FALSE(s.combat_power_by_entity_named.contains(3));
    EXPECT_EQ(s.combat_power_by_server_name.at({ServerId{1001}, std::string("Hero")}), 9000u);
    EXPECT_EQ(s.identity_generation, 2u);
}

TEST_F(IdentityTest, OwnCombatPowerTimeline) {
    s.combat_power_owner_name = "Me";
    {
        // The override fixes the clock for its scope, so the waiting times below are exact and the
        // test never sleeps.
        common::NowOverride at(10'000);
        set_pending_own_combat_power(store, 777);
    }
    {
        common::NowOverride at(11'500);  // marker 1500 ms later: kept pending
        settle_own_combat_power(store);
    }
    EXPECT_TRUE(s.pending_own_combat_power);
    {
        // At exactly 2000 ms the value is still pending. One millisecond later it is dropped, and
        // no own combat power results.
        common::NowOverride at(12'000);
        settle_own_combat_power(store);
    }
    EXPECT_TRUE(s.pending_own_combat_power);
    {
        common::NowOverride at(12'001);
        settle_own_combat_power(store);
    }
    EXPECT_FALSE(s.pending_own_combat_power);
    EXPECT_FALSE(s.own_combat_power);

    // Without a marker the first settle 2000 ms later confirms it.
    s.combat_power_marker_seen = false;
    {
        common::NowOverride at(20'000);
        set_pending_own_combat_power(store, 888);
    }
    {
        // At 1999 ms even a refresh must not confirm the value; the settle at 2000 ms does.
        common::NowOverride at(21'999);
        refresh_own_combat_power(store);
    }
    EXPECT_FALSE(s.own_combat_power);
    {
        common::NowOverride at(22'000);
        settle_own_combat_power(store);
    }
    EXPECT_EQ(s.own_combat_power, 888u);

    // A pending value dated in the future is dropped by the next settle.
    {
        common::NowOverride at(40'000);
        set_pending_own_combat_power(store, 999);
    }
    {
        common::NowOverride at(30'000);
        settle_own_combat_power(store);
    }
    EXPECT_FALSE(s.pending_own_combat_power);
}

TEST_F(IdentityTest, RefreshWritesChecklistValueOnce) {
    // The value is copied only while the own character and the owner of the reading match, in name
    // here and in server further down.
    s.own_char_name = "Me";
    s.combat_power_owner_name = "Me";
    s.own_combat_power = 500;
    refresh_own_combat_power(store);
    EXPECT_EQ(s.checklist_combat_power, 500u);
    EXPECT_EQ(s.identity_generation, 1u);
    refresh_own_combat_power(store);
    EXPECT_EQ(s.identity_generation, 1u);
    s.combat_power_owner_server = 1001;  // owner on another server than the local one
    s.own_combat_power = 600;
    refresh_own_combat_power(store);
    // The 600 belongs to an owner on a server that does not match, so the checklist keeps the
    // earlier 500.
    EXPECT_EQ(s.checklist_combat_power, 500u);
}

// The meter pass keeps answers about names while the roster stamp holds:
// looking names up must leave it alone, and only a change moves it.
TEST_F(IdentityTest, NameLookUpsLeaveTheRosterStamp) {
    s.nicknames[10] = "Alpha";
    s.entity_server[10] = 1001;
    // Read after the setup, since those writes move the stamp themselves.
    const uint64_t before = s.entities.roster_edits();
    EXPECT_EQ(player_id_by_name(store, "Alpha"), 10u);
    EXPECT_TRUE(find_nickname_in_text(store, "hello Alpha"));
    EXPECT_EQ(s.entities.roster_edits(), before);
    s.entity_server[10] = 1002;
    // A new server counts as a roster edit even though no name changed.
    EXPECT_NE(s.entities.roster_edits(), before);
}

// player_id_by_name answers from names kept while the roster stamp holds:
// after every kind of change to the names it must answer what a walk of
// every name answers (the first entity holding the name in that walk).
TEST_F(IdentityTest, NameLookUpFollowsEveryChangeOfTheNames) {
    // Gives the reference answer without any kept state. The const view makes the walk read-only,
    // and the first match in walk order wins, which need not be the lowest id.
    const auto walked = [&](std::string_view nickname) -> std::optional<EntityId> {
        for (const auto& [entity, name] : std::as_const(s).nicknames) {
            if (name == nickname) return entity;
        }
        return std::nullopt;
    };
    // The steps share one storage and build on each other, so their order matters. After the
    // third, for instance, Alpha is held by 13 alone, which is why the fifth erases 13 and gives
    // the name to 14. They also cover a text changed in place, with no entry added or removed.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"named", [&] { s.nicknames[10] = "Alpha", s.nicknames[11] = "Beta", s.nicknames[12] = "Gamma"; }},
        {"a second holder of a name", [&] { s.nicknames[13] = "Alpha"; }},
        {"renamed in place", [&] { s.nicknames[10] = "Delta"; }},
        {"written through a reference", [&] { s.nicknames.at(11).append("2"); }},
        {"the first holder's name dropped", [&] { s.nicknames.erase(13), s.nicknames[14] = "Alpha"; }},
        {"an entity's record freed and made again",
         [&] {
             // Name and server are both erased so that nothing set here remains on entity 10.
             // Naming 15 before 10 returns can change the place of 10 in the walk, and Alpha then
             // has two holders, 14 and 10.
             s.nicknames.erase(10);
             s.entity_server.erase(10);
             s.nicknames[15] = "Delta";
             s.nicknames[10] = "Alpha";
         }},
        {"bound", [&] { bind_nickname(s, 16, "Beta2", false, false); }},
        {"an empty name", [&] { s.nicknames[17] = ""; }},
        {"every name dropped", [&] { s.nicknames.clear(); }},
        {"named again", [&] { s.nicknames[12] = "Gamma"; }},
    };
    for (const auto& [step, change] : steps) {
        change();
        // All the names are asked after each step, so the kept answers are in use before the next
        // change, and one that outlives it shows up as stale. Omega is never given to anyone, and
        // the empty name is absent until its own step.
        for (const char* name : {"Alpha", "Beta", "Beta2", "Gamma", "Delta", "", "Omega"}) {
            EXPECT_EQ(player_id_by_name(store, name), walked(name)) << step << ": " << name;
        }
    }
}

}  // namespace
}  // namespace store
