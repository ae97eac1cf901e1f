// One writer records entities while readers query: run under ThreadSanitizer
// this shows that every operation keeps to the store lock.

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/bosses.h"
#include "store/buffs.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/pvp.h"
#include "store/registry.h"
#include "store/target_windows.h"

namespace store {
namespace {

// Puts one store under load from a writer thread and three reader threads, with different work in
// each of the three tests. The threads share the store and an atomic flag: the readers repeat
// their calls until the writer sets the flag after its last write. Some calls lock inside the
// store, while the tests lock its mutex themselves when they touch the data directly. After the
// joins nothing else runs, so the closing checks read the data without a lock. Those checks
// compare totals that do not depend on how the threads interleaved.
TEST(StoreConcurrency, WriterAndReadersShareTheStore) {
    StoreHandle store = new_data_storage();
    std::atomic<bool> done{false};
    constexpr EntityId kEntities = 2000;

    std::thread writer([&] {
        for (EntityId e = 1; e <= kEntities; ++e) {
            // The 2000 entities share 50 codes. The scan refuses a code held by another entity
            // only if that holder has a fight, and no hit is recorded here, so all 2000 entries
            // stay for the size check.
            append_mob(*store, e, 2'000'000 + e % 50, e % 3 == 0);
            set_entity_name(*store, e, "Mob" + std::to_string(e));
            record_max_hp(*store, e, 1000 + e);
            set_battle_state(*store, e, 1, e);
            link_summon_owner(*store, e, e + 1);
            if (e % 10 == 0) record_party_roster(*store, e, {"A" + std::to_string(e), "B" + std::to_string(e)});
            if (e % 25 == 0) set_game_flow(*store, GameFlow{"10.0.0.1", "10.0.0.2", 1, static_cast<uint16_t>(e)});
            if (e % 7 == 0) unlink_summon(*store, e);
        }
        done = true;
    });

    std::vector<std::thread> readers;
    std::atomic<uint64_t> seen{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            EntityId e = 1 + r;
            // How often a reader gets round depends on scheduling, and it may be not at all, so no
            // check rests on the count in seen.
            while (!done) {
                if (mob_code_of(*store, e)) ++seen;
                has_mob_code(*store, e);
                is_summon_entity(*store, e);
                summon_owner_of(*store, e);
                max_hp_of(*store, e);
                is_alive_below_damage_cap(*store, e);
                find_nickname_in_text(*store, "some text");
                is_valid_server_id(*store, 1150);
                // The chain is resolved on a private copy of the owner table, so the writer can
                // relink summons during the walk.
                auto owners = summon_owner_copy(*store);
                resolve_owner_chain(e, owners);
                mob_code_table_copy(*store);
                // Wraps within 1 to 2000: 1999 gives 2000, and 2000 gives 2000 % 2000 + 1 = 1.
                e = e % kEntities + 1;
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();

    EXPECT_EQ(store->data.mob_codes.size(), kEntities);
    EXPECT_EQ(store->data.max_hp.size(), kEntities);
    EXPECT_EQ(store->data.entity_names.size(), kEntities);
}

// Readers keep copies of the per-skill hit lists and read them outside the
// lock while the writer keeps appending: each copy stays as it was taken.
TEST(StoreConcurrency, HeldHitListsStayUnchangedWhileHitsArrive) {
    StoreHandle store = new_data_storage();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        HitPacket p;
        p.actor_id = 1;
        p.skill_code = 11'010'000;
        for (int i = 0; i < 3000; ++i) {
            // Even i hit target 100 and odd i hit 101, so each target ends with 1500 of the 3000
            // hits.
            p.target_id = 100 + i % 2;
            p.amount = i;
            p.at_ms = i;
            record_hit(*store, p, false);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> mismatches{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                HashMap<EntityId, TargetFight> copy;
                {
                    // The shared lock covers only the copying. The checks below run after it is
                    // released, which is the situation under test.
                    std::shared_lock lock(store->mutex);
                    copy = store->data.target_fights;
                }
                for (const auto& [target, fight] : copy) {
                    for (const auto& [actor, row] : fight.actors) {
                        for (const auto& [key, stats] : row.skills) {
                            auto samples = stats.hit_samples.share();
                            size_t before = samples.size();
                            int64_t sum = 0;
                            for (const HitSample& hit : stats.hit_samples.items()) sum += hit.amount;
                            // In one copy the hit counter, the list's length and the samples' sum
                            // must fit together. The length is taken before and after the walk, so
                            // a list that grows while it is held shows as a mismatch.
                            if (stats.hit_samples.size() != stats.hits || before != stats.hits ||
                                samples.size() != before || sum > static_cast<int64_t>(stats.damage)) {
                                ++mismatches;
                            }
                        }
                    }
                }
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Reads with at() so that a missing target or actor throws instead of being created empty.
    EXPECT_EQ(store->data.target_fights.at(100).actors.at(1).skills.begin()->second.hits, 1500u);
}

// A decoder thread records hits and buffs while readers run the windowed
// queries and work on their copies outside the lock.
TEST(StoreConcurrency, WindowedQueriesBesideHitsAndBuffs) {
    StoreHandle store = new_data_storage();
    {
        std::unique_lock lock(store->mutex);
        store->data.local_player_id = 1;
        store->data.players.insert(1);
        store->data.players.insert(2);
        store->data.hostile_targets.insert(2);
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
        HitPacket p;
        p.skill_code = 11'010'000;
        for (int i = 0; i < 3000; ++i) {
            p.actor_id = 1 + i % 2;
            // Every third hit goes to entity 2, which is also one of the two actors; the others go
            // to 100 to 103.
            p.target_id = i % 3 == 0 ? 2 : 100 + i % 4;
            p.amount = i;
            p.at_ms = i;
            record_hit(*store, p, false);
            const EntityId entity = 10 + i % 5;
            apply_effect(*store, entity, 1 + i % 3, 1000 + i % 7, 1, i, 500);
            if (i % 2 == 0) set_effect_stacks(*store, entity, 1 + i % 3, 1000 + i % 7, i);
            if (i % 4 == 0) remove_effects(*store, entity, {1, 2, 3}, i);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int64_t> seen{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            while (!done) {
                // The readers ask for windows from 0, 1000 and 2000, so whole and partial windows
                // are both built while hits arrive.
                auto window = target_damage_since(*store, 1000 * r, false, 0);
                for (const auto& [target, fight] : window) {
                    for (const auto& [actor, row] : fight.actors) {
                        for (const auto& [key, stats] : row.skills) seen += static_cast<int64_t>(stats.hit_samples.size());
                    }
                }
                seen += static_cast<int64_t>(buff_records_for(*store, {10, 11}).size());
                seen += static_cast<int64_t>(all_buff_records(*store).size());
                seen += static_cast<int64_t>(collect_active_effects(*store, {12}).size());
                seen += static_cast<int64_t>(copy_pvp_inputs(*store).pvp_events.size());
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    // Hit times start at 0, so a window from 0 leaves nothing out, and its damage must equal the
    // live total.
    auto whole = target_damage_since(*store, 0, false, 0);
    int64_t sum = 0;
    for (const auto& [target, fight] : whole) sum += fight.damage;
    int64_t live = 0;
    for (const auto& [target, fight] : store->data.target_fights) live += fight.damage;
    EXPECT_EQ(sum, live);
}

}  // namespace
}  // namespace store
