/*
 * Exercises how the store decides which combat entity is the person at the keyboard, and how it
 * moves damage, names and effects when that decision changes. A nameless attacker is first held as
 * a proxy. It can then be promoted, named or folded into a known id through an alias, and a later
 * step can move that identity on to another entity. Most tests feed hits or write store fields
 * directly, call one decision function and compare the bound id, aliases, damage rows and log
 * lines. Time is pinned to kT0, so the windows of 120'000 can be checked on both sides of their
 * edge.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/clock.h"
#include "epoch_support.h"
#include "hit_support.h"
#include "logging/logger.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/local_identity.h"
#include "store/local_player.h"
#include "store/target_windows.h"

namespace store {
namespace {

// Gives each test an empty store of its own. The two references point into what handle owns, so
// handle has to stay declared before them: members are built in declaration order and destroyed in
// reverse.
class LocalPlayerTest : public testing::Test {
protected:
    StoreHandle handle = new_data_storage();
    StoreLock& store = *handle;
    DataStorage& s = handle->data;
    // Pins the current time for the whole test. Tests that need a later moment put a second
    // override on top of it in a narrower scope.
    common::NowOverride clock{kT0};

    void record(const HitPacket& p) { record_hit(store, p, false); }
    // Codes start at 1000 on each call, so repeated calls overlap instead of adding up: 5 and then
    // 6 for the same entity leaves 6 distinct auras, not 11.
    void give_auras(EntityId entity, int count) {
        for (int i = 0; i < count; ++i) s.self_auras[entity].insert(static_cast<SkillCode>(1000 + i));
    }
    // Sums the entity's damage over the fights of the store. It searches with find, so a target
    // the entity never hit adds 0 and no row is created by looking.
    int64_t damage_of(EntityId entity) {
        int64_t total = 0;
        for (const auto& [target, fight] : s.target_fights) {
            if (auto row = fight.actors.find(entity); row != fight.actors.end()) total += row->second.damage;
        }
        return total;
    }
};

// Entity 10 becomes the proxy at kT0 and entity 11 then hits the same target. At 120'000 later the
// proxy is still 10; one unit more and 11 takes its place. Neither hit sets local_player_id, since
// being the proxy is weaker than being bound.
TEST_F(LocalPlayerTest, ProxyAdoptionIsKeptUntilItExpires) {
    struct Case {
        int64_t later;
        EntityId proxy_after;
    } cases[] = {{120'000, 10}, {120'001, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.later);
        // A new store per case keeps the proxy adopted in one case from deciding the next.
        StoreHandle fresh = new_data_storage();
        {
            common::NowOverride at(kT0);
            record_hit(*fresh, hit(10, 900, 5, kT0), false);
        }
        EXPECT_EQ(fresh->data.self_proxy_id, 10u);
        common::NowOverride at(kT0 + c.later);
        record_hit(*fresh, hit(11, 900, 5, kT0 + c.later), false);
        EXPECT_EQ(fresh->data.self_proxy_id, c.proxy_after);
        EXPECT_FALSE(fresh->data.local_player_id);
    }
}

// With one named player the attacker stays a mere proxy. Once a second name is known, its next hit
// promotes it, and self_promoted marks the id as inferred. Promotion does not end the proxy: both
// fields hold 10 afterwards.
TEST_F(LocalPlayerTest, PromotionNeedsTwoNamedPlayers) {
    s.players = {20};
    s.nicknames[20] = "One";
    record(hit(10, 900, 5, kT0));
    EXPECT_EQ(s.self_proxy_id, 10u);
    EXPECT_FALSE(s.local_player_id);

    s.players.insert(21);
    s.nicknames[21] = "Two";
    // The capture has to exist before the hit that is expected to log.
    logging::LogCapture capture;
    record(hit(10, 900, 5, kT0 + 1));
    EXPECT_EQ(s.local_player_id, 10);
    EXPECT_TRUE(s.self_promoted);
    EXPECT_EQ(s.self_proxy_id, 10u);
    EXPECT_EQ(capture.matching("[SELF_PROMOTE] local_player_id=10 (unique nameless combat entity, 2 party members").size(),
              1u);
}

// The target is itself a player here, so the attacker is not adopted as proxy although it is
// nameless.
TEST_F(LocalPlayerTest, HitsOnPlayersNeverTouchTheProxy) {
    s.players = {20};
    record(hit(10, 20, 5, kT0));
    EXPECT_FALSE(s.self_proxy_id);
}

// One damage dealer is an answer by itself. With two, the answer is empty unless exactly one of
// them carries six self-auras: first neither does, then only 11, then both.
TEST_F(LocalPlayerTest, CleanCombatEntityNeedsOneCandidateOrOneBar) {
    record(hit(10, 900, 5, kT0));
    EXPECT_EQ(find_clean_combat_entity(s, std::nullopt), 10u);
    record(hit(11, 900, 5, kT0));
    EXPECT_EQ(find_clean_combat_entity(s, std::nullopt), std::nullopt);
    give_auras(11, 6);
    EXPECT_EQ(find_clean_combat_entity(s, std::nullopt), 11u);
    give_auras(10, 6);
    EXPECT_EQ(find_clean_combat_entity(s, std::nullopt), std::nullopt);
    // The second argument leaves an entity out of the search. Without 10, entity 11 is the sole
    // candidate again, although both bars are full.
    EXPECT_EQ(find_clean_combat_entity(s, 10), 11u);
}

TEST_F(LocalPlayerTest, InferredSelfNameBindsTheCleanEntity) {
    s.inferred_self_name = "Me";
    record(hit(10, 900, 5, kT0));  // its first hit has no damage yet: adopted as proxy
    // The damage recorded by the first hit makes 10 the clean combat entity, so this hit gives it
    // the inferred name, binds it and ends the proxy.
    record(hit(10, 900, 5, kT0 + 1));
    EXPECT_EQ(s.nicknames.at(10), "Me");
    EXPECT_EQ(s.local_player_id, 10);
    EXPECT_FALSE(s.self_proxy_id);
}

// Owner 50 is known by name and entity 10 is a proxy that already has damage. A class that agrees
// with the roster merges at once and one that differs drops the proxy. Without a class the
// decision waits through 120'000 and falls to a merge at 120'001.
TEST_F(LocalPlayerTest, DeferredProxyDecidedByClassOrTimeout) {
    struct Case {
        std::optional<ClassIndex> proxy_class;
        int64_t later;
        bool merged;
        bool proxy_kept;
    } cases[] = {
        {0, 0, true, false},                    // class matches the roster class of the local name
        {2, 0, false, false},                   // mismatch: proxy dropped
        {std::nullopt, 120'000, false, true},   // no class yet: pending
        {std::nullopt, 120'001, true, false},   // timeout merge
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.later);
        StoreHandle fresh = new_data_storage();
        DataStorage& f = fresh->data;
        f.local_player_id = 50;
        f.nicknames[50] = "Me";
        f.class_by_name["Me"] = 0;
        f.players = {10};
        f.skill_codes_by_entity[10] = {kGladiatorSkill};
        if (c.proxy_class) f.class_by_entity[10] = *c.proxy_class;
        f.self_proxy_id = 10;
        f.self_proxy_since_ms = kT0;
        // Rows are written through edit(), while the checks below read through at(). The fight
        // total is set to the same 5 so that it agrees with its single actor row.
        f.target_fights[900].actors.edit()[10].damage = 5;
        f.target_fights[900].damage = 5;
        common::NowOverride at(kT0 + c.later);
        // Called directly, not through a recorded hit, so the outcome rests only on the state set
        // up above.
        track_self_proxy(f, 10, 900);
        EXPECT_EQ(f.self_aliases.contains(10), c.merged);
        EXPECT_EQ(f.self_proxy_id.has_value(), c.proxy_kept);
        // A merge moves the row rather than copying it: the 5 damage stands under 50 and the row
        // of 10 is gone. If both stayed, the damage would count twice.
        if (c.merged) {
            EXPECT_EQ(f.target_fights.at(900).actors.at(50).damage, 5);
            EXPECT_FALSE(f.target_fights.at(900).actors.contains(10));
        }
    }
}

// Five auras are one short and bind nothing. The second give_auras adds only the sixth code, and
// the same call then binds entity 10 and marks it as promoted.
TEST_F(LocalPlayerTest, SelfBuffOwnerNeedsSixAuras) {
    s.players = {10};
    give_auras(10, 5);
    assign_self_buff_owner(s, 10, false);
    EXPECT_FALSE(s.local_player_id);
    give_auras(10, 6);
    logging::LogCapture capture;
    assign_self_buff_owner(s, 10, false);
    EXPECT_EQ(s.local_player_id, 10);
    EXPECT_TRUE(s.self_promoted);
    EXPECT_EQ(capture.matching("[SELF_BUFF_OWNER] local_player_id=10 (6 self-applied").size(), 1u);
}

// A tie does not move an inferred owner: 6 auras against 6 keeps entity 10. Entity 12 wins with 7.
// This way the binding does not jump between entities with equal bars.
TEST_F(LocalPlayerTest, InferredOwnerIsReplacedOnlyByALargerBar) {
    s.players = {10, 11, 12};
    give_auras(10, 6);
    assign_self_buff_owner(s, 10, false);
    ASSERT_EQ(s.local_player_id, 10);
    give_auras(11, 6);
    assign_self_buff_owner(s, 11, false);
    EXPECT_EQ(s.local_player_id, 10);
    give_auras(12, 7);
    assign_self_buff_owner(s, 12, false);
    EXPECT_EQ(s.local_player_id, 12);
}

// A full bar is not enough when other facts contradict it. Entity 10 wears a name other than our
// own and entity 12 has class 2 while the roster lists our name under class 0, so both are refused
// with a logged reason. Entity 11 has neither conflict and is bound.
TEST_F(LocalPlayerTest, SelfBuffSkipsForeignNamesAndClasses) {
    s.players = {10, 11, 12};
    give_auras(10, 6);
    give_auras(11, 6);
    give_auras(12, 6);
    s.own_char_name = "Me";
    s.nicknames[10] = "Other";
    s.nicknames[11] = "";  // an empty name does not count against it
    s.class_by_name["Me"] = 0;
    s.class_by_entity[12] = 2;
    logging::LogCapture capture;
    assign_self_buff_owner(s, 10, false);
    assign_self_buff_owner(s, 12, false);
    EXPECT_FALSE(s.local_player_id);
    EXPECT_EQ(capture.matching("[SELF_BUFF_SKIP] entity=10 carries 6 self-auras but wears 'Other'").size(), 1u);
    EXPECT_EQ(capture.matching("[SELF_BUFF_SKIP] entity=12 carries 6 self-auras but fights as 궁성 while we are 검성").size(),
              1u);
    assign_self_buff_owner(s, 11, false);
    EXPECT_EQ(s.local_player_id, 11);
}

// Our hit on a nameless entity that carries a full self-buff bar merges it
// into us, while we have dealt no damage; a mob, a boss, a summon or a
// spirit with such a bar is never merged, whatever its auras.
TEST_F(LocalPlayerTest, HitTargetWithOurBuffBarIsMergedUnlessNoPlayer) {
    struct Case {
        const char* what;
        std::function<void(DataStorage&)> mark;
        bool merged;
    } cases[] = {
        {"a plain entity", [](DataStorage&) {}, true},
        {"a mob", [](DataStorage& f) { f.mob_codes[30] = 2'100'001; }, false},
        {"a boss", [](DataStorage& f) { f.bosses.insert(30u); }, false},
        {"a summon", [](DataStorage& f) { f.summons.insert(30u); }, false},
        {"a spirit", [](DataStorage& f) { f.spirits.insert(30u); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreHandle fresh = new_data_storage();
        DataStorage& f = fresh->data;
        // The local player is bound and named but has no damage rows yet, which is the state in
        // which a merge is still possible.
        f.own_char_name = "Me";
        f.nicknames[50] = "Me";
        f.players = {50};
        f.local_player_id = 50;
        for (int i = 0; i < 6; ++i) f.self_auras[30].insert(static_cast<SkillCode>(1000 + i));
        // The mark must be in place before the hit, because the hit itself decides on the merge.
        c.mark(f);
        record_hit(*fresh, hit(50, 30, 5, kT0), false);
        EXPECT_EQ(f.self_aliases.contains(30), c.merged);
    }
}

// Binding 50 folds proxy 10 into it. The 40 damage and the effect move over, the caster id of that
// effect is rewritten, and 10 leaves the players. The alias stays behind so that later hits sent
// under 10 can still be attributed to 50.
TEST_F(LocalPlayerTest, MergeHappensOncePerStore) {
    record(hit(10, 900, 40, kT0));  // the nameless entity that deals our damage
    s.nicknames[50] = "Me";
    s.effects_by_entity[10][1].caster_id = 10;
    set_local_player_id(store, 50);
    EXPECT_EQ(s.self_aliases.at(10), 50u);
    EXPECT_EQ(damage_of(50), 40);
    EXPECT_EQ(s.effects_by_entity.at(50).at(1).caster_id, 50u);
    EXPECT_FALSE(s.players.contains(10));
    // The key pairs the entity that sent the hits with the one they now count for; the value is 1
    // because a single hit had been recorded before the merge.
    EXPECT_EQ(s.redirected_hits.at({10, 50}), 1u);

    // Later hits of the merged entity count for the canonical one.
    record(hit(10, 900, 2, kT0 + 1));
    EXPECT_EQ(damage_of(50), 42);
    EXPECT_EQ(s.hit_ledger.at(900).hits.back().attributed_actor, 50u);
    EXPECT_TRUE(is_local_player_entity(s, 10));
    EXPECT_TRUE(is_local_player_entity(s, 50));

    // A second merge does nothing but still ends the proxy.
    record(hit(11, 901, 7, kT0 + 2));
    // The proxy is set by hand so that there is something to merge. Since alias 10 already exists,
    // 11 gets no alias and keeps its own 7 damage, but both proxy fields are cleared.
    s.self_proxy_id = 11;
    s.self_proxy_since_ms = kT0;
    merge_self_proxy(s, 50);
    EXPECT_EQ(s.self_aliases.size(), 1u);
    EXPECT_FALSE(s.self_proxy_id);
    EXPECT_FALSE(s.self_proxy_since_ms);
    EXPECT_EQ(damage_of(11), 7);
}

// The merge drops the proxy's skill codes; once the merge is undone, its
// hits count them again, even a skill it used before the merge.
TEST_F(LocalPlayerTest, SkillCodesComeBackAfterAnUndoneMerge) {
    record(hit(10, 900, 40, kT0));
    ASSERT_TRUE(s.skill_codes_by_entity.at(10).contains(kGladiatorSkill));
    s.nicknames[50] = "Me";
    set_local_player_id(store, 50);
    ASSERT_EQ(s.self_aliases.at(10), 50u);
    EXPECT_FALSE(s.skill_codes_by_entity.contains(10));

    // Reversing the merge removes the alias of 10, so its next hit is recorded under its own id
    // again.
    unmerge_self_proxy(s, 50, 60);
    ASSERT_FALSE(s.self_aliases.contains(10));
    // The skill was already counted once for this entity, before the merge. A leftover note that
    // it had been seen would keep it from being added here.
    record(hit(10, 901, 5, kT0 + 1));
    ASSERT_TRUE(s.skill_codes_by_entity.contains(10));
    EXPECT_TRUE(s.skill_codes_by_entity.at(10).contains(kGladiatorSkill));
}

// Both entities have 10 damage of their own, so they cannot be one body seen under two ids. The
// proxy is discarded without an alias, and the log names the damage that ruled the merge out.
TEST_F(LocalPlayerTest, MergeDiscardsWhenTheCanonicalDealsDamage) {
    record(hit(50, 900, 10, kT0));
    record(hit(10, 900, 10, kT0));
    // Set directly, so the test does not depend on which of the two hits led to a proxy.
    s.self_proxy_id = 10;
    logging::LogCapture capture;
    merge_self_proxy(s, 50);
    EXPECT_TRUE(s.self_aliases.empty());
    EXPECT_FALSE(s.self_proxy_id);
    EXPECT_EQ(capture.matching("[SELF_MERGE] discard proxy=10 — canonical=50 already deals own damage (10)").size(), 1u);
}

// Undoing the merge does not hand the damage back to 10. What 50 held goes to the third argument,
// 60: the 40 damage, the name, the place among the players and the attribution of the recorded
// hit. Entity 50 ends with nothing.
TEST_F(LocalPlayerTest, UnmergeMovesTheIdentityToTheLiveEntity) {
    record(hit(10, 900, 40, kT0));
    s.nicknames[50] = "Me";
    s.own_char_name = "Me";
    set_local_player_id(store, 50);
    ASSERT_EQ(s.self_aliases.at(10), 50u);

    unmerge_self_proxy(s, 50, 60);
    EXPECT_TRUE(s.self_aliases.empty());
    EXPECT_EQ(damage_of(60), 40);
    EXPECT_EQ(damage_of(50), 0);
    EXPECT_EQ(s.nicknames.at(60), "Me");
    EXPECT_FALSE(s.nicknames.contains(50));
    EXPECT_TRUE(s.players.contains(60));
    EXPECT_FALSE(s.players.contains(50));
    EXPECT_EQ(s.hit_ledger.at(900).hits.front().attributed_actor, 60u);
    EXPECT_EQ(s.redirected_hits.at({10, 60}), 1u);

    // Nothing to reverse, equal ids and ids below 1 change nothing.
    const uint64_t generation = s.identity_generation;
    unmerge_self_proxy(s, 50, 60);
    unmerge_self_proxy(s, 60, 60);
    // Read as a signed 32-bit number, 0x80000000 is -2147483648, which is how an unsigned id can
    // be below 1.
    unmerge_self_proxy(s, 0x8000'0000u, 60);
    EXPECT_EQ(s.identity_generation, generation);
}

// Setting the id that is already bound leaves the identity generation alone, so an unchanged
// identity is not announced as new. It still has an effect: self_promoted is cleared.
TEST_F(LocalPlayerTest, SetLocalPlayerIdRaisesGenerationOnlyOnChange) {
    set_local_player_id(store, 50);
    const uint64_t generation = s.identity_generation;
    s.self_promoted = true;
    set_local_player_id(store, 50);
    EXPECT_EQ(s.identity_generation, generation);
    EXPECT_FALSE(s.self_promoted);

    // The merge still runs: a nameless proxy without a bar is folded in.
    s.self_proxy_id = 7;
    set_local_player_id(store, 50);
    EXPECT_FALSE(s.self_proxy_id);
    EXPECT_EQ(s.self_aliases.at(7), 50u);
}

// move_actor_rows returns the damage it moved and rewrites actor_id inside the row, so that key
// and content keep agreeing. Entity 30 has no rows and yields 0, yet that call raises the
// generation too, hence the plus 2.
TEST_F(LocalPlayerTest, MoveRowsIntoAnEntityWithoutRows) {
    record(hit(10, 900, 40, kT0));
    const uint64_t generation = s.identity_generation;
    EXPECT_EQ(move_actor_rows(s, 10, 20), 40);
    EXPECT_EQ(s.target_fights.at(900).actors.at(20).damage, 40);
    EXPECT_EQ(s.target_fights.at(900).actors.at(20).actor_id, 20u);
    EXPECT_EQ(move_actor_rows(s, 30, 20), 0);
    EXPECT_EQ(s.identity_generation, generation + 2);
}

// Effect 1 exists on both sides, so the target keeps its 333 and the 111 is dropped. Effect 2
// exists only at the source and moves over. The source entry is removed in either case.
TEST_F(LocalPlayerTest, RenameKeepsTheTargetsOwnEffect) {
    s.effects_by_entity[10][1].skill_code = 111;
    s.effects_by_entity[10][2].skill_code = 222;
    s.effects_by_entity[20][1].skill_code = 333;
    rename_entity_refs(s, 10, 20);
    EXPECT_EQ(s.effects_by_entity.at(20).at(1).skill_code, 333u);
    EXPECT_EQ(s.effects_by_entity.at(20).at(2).skill_code, 222u);
    EXPECT_FALSE(s.effects_by_entity.contains(10));
}

// The window is measured back from the latest hit in the store, not from the clock, which stays at
// kT0 in both cases. Damage received is enough to count as combat.
TEST_F(LocalPlayerTest, RecentCombatWindow) {
    struct Case {
        int64_t age;
        bool recent;
    } cases[] = {{120'000, true}, {120'001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        // The cases share one store, so the fights of the previous one are cleared first.
        s.target_fights.clear();
        s.target_fights[1].last_hit_ms = kT0;
        s.target_fights[1].actors.edit()[10].damage_received = 1;
        // Entity 10 has no row in this fight; it only moves the latest hit forward and so ages the
        // other fight.
        s.target_fights[2].last_hit_ms = kT0 + c.age;
        EXPECT_EQ(has_recent_combat(s, 10), c.recent);
    }
}

// Walks one binding through its states. Nothing bound is not suspect, while a bound id without
// recent combat is. With combat, it becomes suspect only through a contradiction: a name other
// than our own, or a class other than the roster lists for our name.
TEST_F(LocalPlayerTest, BindingSuspectAndStrongestBar) {
    EXPECT_FALSE(local_binding_suspect(store));
    s.local_player_id = 10;
    EXPECT_TRUE(local_binding_suspect(store));  // no recent combat
    s.target_fights[1].last_hit_ms = kT0;
    s.target_fights[1].actors.edit()[10].damage = 5;
    EXPECT_FALSE(local_binding_suspect(store));  // no own name
    s.own_char_name = "Me";
    s.nicknames[10] = "Other";
    EXPECT_TRUE(local_binding_suspect(store));
    s.nicknames[10] = "Me";
    s.class_by_name["Me"] = 0;
    s.class_by_entity[10] = 0;
    EXPECT_FALSE(local_binding_suspect(store));
    s.class_by_entity[10] = 3;
    EXPECT_TRUE(local_binding_suspect(store));

    // Among 6, 8, 9 and 5 auras the answer is the 8: the 9 belongs to a dead entity and the 5 is
    // below the six a full bar needs.
    give_auras(20, 6);
    give_auras(21, 8);
    give_auras(22, 9);
    s.dead.insert(22);
    give_auras(23, 5);
    EXPECT_EQ(strongest_self_bar_entity(store), 21u);
}

// Ownership is followed together with the other links. Summon 71 belongs to 10, which is an alias
// of 50, and summon 72 belongs to the current proxy, so both count as local without being owned by
// 50 directly.
TEST_F(LocalPlayerTest, LocalEntityTestFollowsOwnersAliasesAndProxy) {
    s.local_player_id = 50;
    s.summon_owner[70] = 50;
    s.self_aliases[10] = 50;
    s.summon_owner[71] = 10;
    s.self_proxy_id = 12;
    s.summon_owner[72] = 12;
    for (EntityId local : {50u, 70u, 10u, 71u, 12u, 72u}) EXPECT_TRUE(is_local_player_entity(s, local)) << local;
    EXPECT_FALSE(is_local_player_entity(s, 99));
    s.nicknames[99] = "Mate";
    s.bound_party_names = {"Mate"};
    EXPECT_TRUE(is_local_player_entity(s, 99));  // a party member counts as the local side
}


// The page's local identity commands.

TEST_F(LocalPlayerTest, BindLocalActorIdSetsAndClears) {
    logging::LogCapture capture;
    // Clearing when nothing is bound writes the log line but leaves the generation at 0.
    bind_local_actor_id(store, 0);
    EXPECT_EQ(capture.matching("bind_local_actor_id: cleared").size(), 1u);
    EXPECT_EQ(s.identity_generation, 0u);

    record(hit(10, 900, 40, kT0));  // a proxy to fold in
    bind_local_actor_id(store, 50);
    EXPECT_EQ(s.local_player_id, 50);
    EXPECT_EQ(s.self_aliases.at(10), 50u);
    const uint64_t generation = s.identity_generation;
    bind_local_actor_id(store, 50);  // already bound: nothing
    EXPECT_EQ(s.identity_generation, generation);
    EXPECT_EQ(capture.matching("bind_local_actor_id: 50").size(), 1u);

    // A negative id clears just as 0 does. It also drops the alias made by the earlier binding and
    // raises the generation once.
    bind_local_actor_id(store, -3);
    EXPECT_FALSE(s.local_player_id);
    EXPECT_TRUE(s.self_aliases.empty());
    EXPECT_EQ(s.identity_generation, generation + 1);

    // This is 2 to the power of 32, one more than an unsigned 32-bit number can hold, so the bound
    // id must stay 64 bits wide all the way.
    bind_local_actor_id(store, 4'294'967'296);  // kept as given
    EXPECT_EQ(s.local_player_id, 4'294'967'296);
}

TEST_F(LocalPlayerTest, BindLocalNicknameRules) {
    // The own character's name wins over the page's.
    s.own_char_name = "Me";
    s.own_actor_id = 50;
    logging::LogCapture capture;
    // The id is accepted and bound, but the page's name is not written, because the store already
    // knows our own name for this actor.
    bind_local_nickname(store, 50, "Page");
    EXPECT_EQ(s.local_player_id, 50);
    EXPECT_FALSE(s.nicknames.contains(50));
    EXPECT_EQ(capture.matching("bind_local_nickname: keep own-char name 'Me' over frontend 'Page' for 50").size(), 1u);

    // A live player that is not ours owns the name; a dead one does not.
    s.own_char_name.reset();
    s.players.insert(60);
    s.nicknames[60] = "Taken";
    // Received damage gives entity 60 a part in a fight, so its claim to the name counts until it
    // is listed as dead.
    s.target_fights[900].actors.edit()[60].damage_received = 1;
    bind_local_nickname(store, 50, "Taken");
    EXPECT_FALSE(s.nicknames.contains(50));
    EXPECT_EQ(capture.matching("bind_local_nickname: reject 'Taken' for 50").size(), 1u);
    s.dead.insert(60);
    bind_local_nickname(store, 50, "Taken");
    EXPECT_EQ(s.nicknames.at(50), "Taken");
    EXPECT_EQ(s.page_nicknames.at(50), "Taken");
    EXPECT_EQ(capture.matching("bind_local_nickname: 50 -> 'Taken' (was None)").size(), 1u);

    // The same id and name again: nothing, not even a line.
    bind_local_nickname(store, 50, "Taken");
    // The searched text stops before the name, so a repeated line with any name for 50 would raise
    // the count above 1.
    EXPECT_EQ(capture.matching("bind_local_nickname: 50 -> ").size(), 1u);

    // A self-buff bar elsewhere names another body.
    give_auras(70, 6);
    bind_local_nickname(store, 50, "Else");
    EXPECT_EQ(s.nicknames.at(50), "Taken");
    EXPECT_EQ(capture.matching("bind_local_nickname: ignore 'Else' for 50 — self-buff bar says the local body is 70").size(),
              1u);
    s.self_aliases[70] = 50;  // unless that body is merged into this one
    bind_local_nickname(store, 50, "Else");
    EXPECT_EQ(s.nicknames.at(50), "Else");
}

// Re-anchoring, owner names and the class fix.

class ReanchorTest : public LocalPlayerTest {
protected:
    void fighter(EntityId entity, ClassIndex class_index, int64_t damage = 10) {
        s.players.insert(entity);
        s.class_by_entity[entity] = class_index;
        // Raised by hand because the class map is written directly above. The counter lets a check
        // notice that classes changed since its last look.
        s.class_changes += 1;
        s.target_fights[900].last_hit_ms = kT0;
        s.target_fights[900].actors.edit()[entity].damage = damage;
    }
};

// Our class is 0, taken from the roster entry of our own name. Entity 10 is the only nameless
// fighter of that class, since 11 has class 2. The binding also fills own_actor_id, the nickname
// and the validated set.
TEST_F(ReanchorTest, ColdStartBindsTheUniqueNamelessFighterOfOurClass) {
    s.own_char_name = "Me";
    s.class_by_name["Me"] = 0;
    fighter(10, 0);
    fighter(11, 2);
    logging::LogCapture capture;
    reanchor_own_character(s);
    EXPECT_EQ(s.local_player_id, 10);
    EXPECT_EQ(s.own_actor_id, 10u);
    EXPECT_EQ(s.nicknames.at(10), "Me");
    EXPECT_TRUE(s.validated_players.contains(10));
    EXPECT_EQ(capture.matching("[OWN_CHAR_REANCHOR] cold start, no owner bound → live entity 10 'Me' (unique nameless 검성").size(),
              1u);
}

// The first look finds nobody of class 0. That empty result must not outlive the class change, or
// entity 10 would never be bound.
TEST_F(ReanchorTest, SeesAClassLearnedAfterAnEarlierLook) {
    s.own_char_name = "Me";
    s.class_by_name["Me"] = 0;
    fighter(10, 2);
    reanchor_own_character(s);  // no fighter of our class yet
    EXPECT_FALSE(s.local_player_id);
    set_entity_class(store, 10, 0);  // the same entity, now of our class
    reanchor_own_character(s);
    EXPECT_EQ(s.local_player_id, 10);
}

TEST_F(ReanchorTest, NoMoveOnTiesPromotionOrAHoldingOwner) {
    s.own_char_name = "Me";
    s.class_by_name["Me"] = 0;
    fighter(10, 0);
    fighter(11, 0);
    reanchor_own_character(s);  // two candidates
    EXPECT_FALSE(s.local_player_id);

    // With 11 no longer a player, 10 is the only candidate, so the promoted flag alone holds the
    // move back here.
    s.players.erase(11);
    s.self_promoted = true;
    reanchor_own_character(s);
    EXPECT_FALSE(s.local_player_id);

    s.self_promoted = false;
    fighter(50, kUnknownClass);  // a bound owner with recent combat, no name and no class
    // Removes the entry that fighter() wrote, leaving 50 with recent combat and no class at all.
    // Nothing contradicts this owner, so it stays although 10 would qualify.
    s.class_by_entity.erase(50);
    s.local_player_id = 50;
    reanchor_own_character(s);
    EXPECT_EQ(s.local_player_id, 50);
}

// An owner with the wrong name may be replaced, but while our own name is known for certain the
// successor needs six self-auras. Being the unique nameless fighter of our class is not enough
// until give_auras runs.
TEST_F(ReanchorTest, StaleOwnerMovesOnlyToAFullBarWhileTheOwnNameIsKnown) {
    s.own_char_name = "Me";
    s.class_by_name["Me"] = 0;
    fighter(50, 0);
    s.nicknames[50] = "Other";  // recent combat, but the wrong name
    s.local_player_id = 50;
    fighter(10, 0);
    reanchor_own_character(s);
    EXPECT_EQ(s.local_player_id, 50);
    give_auras(10, 6);
    logging::LogCapture capture;
    reanchor_own_character(s);
    EXPECT_EQ(s.local_player_id, 10);
    EXPECT_EQ(capture.matching("[OWN_CHAR_REANCHOR] stale owner id 50 (no combat in this zone) → live entity 10 'Me'").size(),
              1u);

    // Known only from the cached name: no bar needed, own_actor_id untouched.
    StoreHandle fresh = new_data_storage();
    DataStorage& f = fresh->data;
    f.cached_own_name = "Me";
    f.cached_own_identity = CharIdentity{"Me", 1, 5, 1001};  // job 5: class 0
    f.local_player_id = 50;  // no combat at all
    f.players = {10};
    f.class_by_entity[10] = 0;
    f.target_fights[900].last_hit_ms = kT0;
    f.target_fights[900].actors.edit()[10].damage = 3;
    reanchor_own_character(f);
    EXPECT_EQ(f.local_player_id, 10);
    EXPECT_EQ(f.own_actor_id, 0u);

    // Puts the stale owner back and makes 10 nameless again, so the unusable job is the only
    // difference from the move that just succeeded. Without a class for our name there is no
    // candidate.
    f.local_player_id = 50;
    f.nicknames.erase(10);
    f.cached_own_identity->job_id = 42;  // outside the class table
    reanchor_own_character(f);
    EXPECT_EQ(f.local_player_id, 50);
}

// The owner is named by elimination. A and B are worn by 20 and 21, so C is left, and its class 2
// equals the owner's. A name found this way does not make the entity validated, but it does end
// the promoted state.
TEST_F(ReanchorTest, OwnerNameFromTheLeftoverRosterName) {
    s.class_by_name = {{"A", 0}, {"B", 1}, {"C", 2}};
    fighter(20, 0);
    s.nicknames[20] = "A";
    fighter(21, 1);
    s.nicknames[21] = "B";
    s.local_player_id = 10;
    s.class_by_entity[10] = 2;
    s.self_promoted = true;
    logging::LogCapture capture;
    restore_owner_name(s);
    EXPECT_EQ(s.nicknames.at(10), "C");
    EXPECT_FALSE(s.validated_players.contains(10));
    EXPECT_FALSE(s.self_promoted);
    EXPECT_EQ(capture.matching("[OWNER_NAME] local_player_id=10 named 'C' (unique leftover roster member)").size(), 1u);
}

TEST_F(ReanchorTest, OwnerNameRefusals) {
    struct Case {
        const char* what;
        std::function<void(DataStorage&)> setup;
        std::optional<std::string> name;
    } cases[] = {
        {"leftover held by a live member", [](DataStorage& f) { f.nicknames[30] = "C"; f.live_party.insert(30); }, std::nullopt},
        {"leftover held by a dead one", [](DataStorage& f) { f.nicknames[30] = "C"; f.live_party.insert(30); f.dead.insert(30); }, "C"},
        {"owner of another class", [](DataStorage& f) { f.class_by_entity[10] = 1; }, std::nullopt},
        {"two leftovers: cached name", [](DataStorage& f) { f.class_by_name["D"] = 2; f.cached_own_name = "D"; }, "D"},
        {"two leftovers: cached legion", [](DataStorage& f) { f.class_by_name["D"] = 2; f.cached_own_name = "D"; f.legion_names.insert("D"); }, std::nullopt},
        {"two leftovers: cached name taken", [](DataStorage& f) { f.class_by_name["D"] = 2; f.cached_own_name = "D"; f.nicknames[31] = "D"; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreHandle fresh = new_data_storage();
        DataStorage& f = fresh->data;
        f.class_by_name = {{"A", 0}, {"C", 2}};
        f.players = {20};
        f.nicknames[20] = "A";
        f.target_fights[900].actors.edit()[20].damage = 5;
        f.local_player_id = 10;
        c.setup(f);
        restore_owner_name(f);
        // Uses find because a refusal leaves no entry for 10, and at() would throw on it.
        auto name = f.nicknames.find(10);
        EXPECT_EQ(name == f.nicknames.end() ? std::nullopt : std::optional(name->second), c.name);
    }
}

// A promoted owner of class 2 contradicts our class 0, so the binding moves to the nameless
// fighter of class 0. While 11 has an entry with an empty name it is passed over; it qualifies
// only once the entry is erased.
TEST_F(ReanchorTest, ClassFixRebindsAPromotedEntityOfAnotherClass) {
    s.own_char_name = "Me";
    s.class_by_name["Me"] = 0;
    fighter(10, 2);
    s.local_player_id = 10;
    s.self_promoted = true;
    fighter(11, 0);
    s.nicknames[11] = "";  // an empty name does not qualify here
    fix_self_class(s);
    EXPECT_EQ(s.local_player_id, 10);

    s.nicknames.erase(11);
    logging::LogCapture capture;
    fix_self_class(s);
    EXPECT_EQ(s.local_player_id, 11);
    EXPECT_FALSE(s.self_promoted);
    EXPECT_EQ(s.nicknames.at(11), "Me");
    EXPECT_EQ(capture.matching("[SELF_FIX_CLASS] promoted entity=10 class=Ranger conflicts owner 'Me' class=Gladiator").size(),
              1u);
}

// The candidate search walks either the classed entities or the players,
// whichever is cheaper; entities of our class that are not players (seen
// only by their class) and players of another class never count, neither as
// the candidate nor as a tie.
TEST_F(ReanchorTest, CandidatesAreOnlyPlayersWhateverTheClassedCrowd) {
    // Without a tie there are two players in the first store, against 2, 4 and 42 classed entities
    // for these crowds. The sizes are meant to reach both ways of walking, and the result must be
    // the same.
    for (EntityId crowd : {0u, 2u, 40u}) {
        for (bool tie : {false, true}) {
            SCOPED_TRACE(testing::Message() << "crowd " << crowd << (tie ? ", tie" : ""));
            StoreHandle fresh = new_data_storage();
            DataStorage& f = fresh->data;
            f.own_char_name = "Me";
            f.class_by_name["Me"] = 0;
            // With player set to false the entity gets a class, damage and a recent hit but stays
            // out of the players, which is the one thing that should disqualify it.
            auto fight = [&](EntityId entity, bool player) {
                if (player) f.players.insert(entity);
                f.class_by_entity[entity] = 0;
                f.target_fights[900].last_hit_ms = kT0;
                f.target_fights[900].actors.edit()[entity].damage = 10;
            };
            fight(10, true);
            if (tie) fight(11, true);
            for (EntityId e = 0; e < crowd; ++e) fight(500 + e, false);
            fight(12, true);
            // Fighter 12 was created with class 0 and is changed here to a player of another
            // class, so it must not count as a tie.
            f.class_by_entity[12] = 2;
            reanchor_own_character(f);
            EXPECT_EQ(f.local_player_id, tie ? std::nullopt : std::optional<int64_t>(10));

            // The class fix of a promoted owner of another class picks the same way.
            StoreHandle other = new_data_storage();
            DataStorage& g = other->data;
            g.own_char_name = "Me";
            g.class_by_name["Me"] = 0;
            g.local_player_id = 60;
            g.self_promoted = true;
            g.class_by_entity[60] = 2;
            g.players = {60, 10, 12};
            g.class_by_entity[10] = 0;
            g.class_by_entity[12] = 1;
            g.target_fights[900].actors.edit()[10].damage = 10;
            g.target_fights[900].actors.edit()[12].damage = 10;
            if (tie) {
                g.players.insert(11);
                g.class_by_entity[11] = 0;
                g.target_fights[900].actors.edit()[11].damage = 10;
            }
            for (EntityId e = 0; e < crowd; ++e) {
                g.class_by_entity[500 + e] = 0;
                g.target_fights[900].actors.edit()[500 + e].damage = 10;
            }
            fix_self_class(g);
            // With a tie the promoted owner 60 stays bound even though its class is wrong, because
            // there is no unique successor.
            EXPECT_EQ(g.local_player_id, tie ? 60 : 10);
        }
    }
}

// While every player but the owner has a name the checks skip their walks;
// each change below leaves one nameless player of our class and must be seen
// by the next hit, after a first look that found every other player named.
TEST_F(ReanchorTest, ANamedRosterIsLookedAtAgainAfterEveryChange) {
    const auto fight = [](DataStorage& f, EntityId entity, ClassIndex class_index) {
        f.players.insert(entity);
        f.class_by_entity[entity] = class_index;
        f.class_changes += 1;
        f.target_fights[900].last_hit_ms = kT0;
        f.target_fights[900].actors.edit()[entity].damage = 10;
    };
    struct Case {
        const char* what;
        std::optional<int64_t> owner;
        std::function<void(DataStorage&)> change;
        EntityId anchored;
    } cases[] = {
        {"a new player", std::nullopt, [&](DataStorage& f) { fight(f, 12, 0); }, 12},
        {"a name dropped", std::nullopt, [](DataStorage& f) { f.nicknames.erase(11u); }, 11},
        {"a name emptied", std::nullopt, [](DataStorage& f) { f.nicknames[11] = ""; }, 11},
        {"a name emptied in a walk", std::nullopt,
         [](DataStorage& f) {
             for (auto&& [id, name] : f.nicknames) {
                 if (id == 11) name.clear();
             }
         },
         11},
        {"the facts forgotten and learned again", std::nullopt,
         [&](DataStorage& f) {
             // Drops name, player mark and class together, then teaches only the last two again,
             // so 11 comes back nameless.
             f.forget(11, kHasNickname | kFlagPlayer | kHasClass);
             fight(f, 11, 0);
         },
         11},
        {"an entity becoming a player", std::nullopt, [](DataStorage& f) { f.players.insert(13u); }, 13},
        {"the owner moving off the nameless one", 14, [](DataStorage& f) { f.local_player_id = 60; }, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreHandle fresh = new_data_storage();
        DataStorage& f = fresh->data;
        f.own_char_name = "Me";
        f.class_by_name["Me"] = 0;
        fight(f, 10, 0);
        f.nicknames[10] = "Ten";
        fight(f, 11, 0);
        f.nicknames[11] = "Eleven";
        fight(f, 60, 2);
        f.nicknames[60] = "Sixty";
        f.class_by_entity[13] = 0;  // seen by its class and its hits, not yet as a player
        f.target_fights[900].actors.edit()[13].damage = 4;
        if (c.owner) {
            fight(f, 14, 0);  // the owner, nameless, with the bar a stale owner's successor needs
            for (int i = 0; i < 6; ++i) f.self_auras[14].insert(static_cast<SkillCode>(1000 + i));
        }
        f.local_player_id = c.owner;
        // This first look must change nothing. It lets the checks settle on a fully named roster
        // before the change is applied.
        reanchor_own_character(f);
        EXPECT_EQ(f.local_player_id, c.owner);

        c.change(f);
        reanchor_own_character(f);
        EXPECT_EQ(f.local_player_id, static_cast<int64_t>(c.anchored));
        // get returns a pointer that is null when there is no name, so a failed case prints a
        // readable value instead of throwing.
        const std::string* name = f.nicknames.get(c.anchored);
        EXPECT_EQ(name ? *name : "(none)", "Me");
    }
}

// The owner's name is looked at again when it goes or the owner changes.
TEST_F(ReanchorTest, OwnerNameSeesANewOwnerOrALostName) {
    s.own_char_name = "Me";
    s.cached_own_name = "Cached";
    s.players = {10, 12};
    s.nicknames[10] = "Ten";
    s.local_player_id = 10;
    restore_owner_name(s);
    const DataStorage& read = s;  // reads that change nothing
    EXPECT_EQ(read.nicknames.at(10), "Ten");
    s.local_player_id = 12;
    restore_owner_name(s);
    EXPECT_EQ(read.nicknames.at(12), "Cached");
    // Frees the cached name first. While another entity wears it, the owner is not given it.
    s.nicknames.erase(12u);
    s.local_player_id = 10;
    restore_owner_name(s);
    s.nicknames.erase(10u);
    restore_owner_name(s);
    EXPECT_EQ(read.nicknames.at(10), "Cached");
}

// Like the combat window, this one counts back from the latest hit in the given fights. At a
// distance of 120'000 both fights count, 5 + 7 = 12; one unit more drops the older fight and
// leaves 7.
TEST_F(ReanchorTest, RecentDamageWindow) {
    s.target_fights[1].last_hit_ms = kT0;
    s.target_fights[1].actors.edit()[10].damage = 5;
    s.target_fights[2].last_hit_ms = kT0 + 120'000;
    s.target_fights[2].actors.edit()[10].damage = 7;
    EXPECT_EQ(recent_damage_of(s.target_fights, 10), 12);
    s.target_fights[2].last_hit_ms = kT0 + 120'001;
    EXPECT_EQ(recent_damage_of(s.target_fights, 10), 7);
}

}  // namespace
}  // namespace store
