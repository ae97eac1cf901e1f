// One decoding thread feeding skill uses, server reports, abnormals and boss
// casts (under the store batch the frame splitter holds), four panel
// readers, and character switches that replace the whole assist state: no
// deadlock, and clean under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "assist/abnormal_rows.h"
#include "assist/assist_items.h"
#include "assist/combat_assist.h"
#include "common/writer_preferring_mutex.h"
#include "fixture_support.h"
#include "store/buffs.h"
#include "store/character_switch.h"
#include "store/data_storage.h"
#include "store/identities.h"

namespace assist {
namespace {

constexpr uint32_t kBoss = 90;

// Passed twice to build_target_stats as its stat lookup. Answering nullopt for any id keeps the
// reader on the locking path without needing stat data.
std::optional<int64_t> no_stat(store::StoreLock&, uint32_t) { return std::nullopt; }

TEST(AssistThreads, DecoderReadersAndCharacterSwitch) {
    std::atomic<int> switches{0};
    // The hook assigns to value under the exclusive lock and leaves the SharedCombatAssist object
    // and its mutex in place, so references held by the other threads stay valid across a switch.
    // It captures a local by reference and must be removed before the test returns.
    store::set_assist_reset_hook([&switches] {
        ++switches;
        auto& assist = combat_assist_state();
        std::unique_lock lock(assist.mutex);
        assist.value = CombatAssistState{};
    });
    auto store = store::new_data_storage();
    store::switch_character(*store, kLocal, "Brin", std::nullopt);  // the first name: no switch yet
    SharedCombatAssist& assist = combat_assist_state();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};

    std::thread decoder([&] {
        const std::vector<uint32_t> own{kLocal, 0};
        // At least a few switches fall among the packets, within a bound.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The first 20,000 packets are sent whatever the time. After that the loop goes on only
        // while fewer than four switches have happened and the 20 seconds are not used up.
        for (int i = 0; i < 20'000 || (switches < 4 && std::chrono::steady_clock::now() < give_up); ++i) {
            const int64_t now = kWallNow + i * 10;
            // Scoped to one pass, so the store is released between packets and the readers and the
            // switcher get a turn. The assist lock is taken inside the calls below, which makes
            // the order store first, assist second.
            const common::WriteBatch batch(&store->mutex);
            store->data.local_player_id = kLocal;
            store->data.current_target_id = kTarget;
            // Cycles through eight skills, 11010000 to 11080000, so cooldowns are restarted and
            // corrected as well as created.
            const uint32_t skill = 11'010'000 + static_cast<uint32_t>(i % 8) * 10'000;
            start_skill_cooldown(assist, kLocal + static_cast<uint32_t>(i % 3), skill, 2'000 + i % 5 * 700,
                                 i % 2 == 0, 1, now);
            apply_server_cooldowns(assist, own, skill, static_cast<int64_t>(i % 4) * 500, now);
            apply_charge_update(assist, kLocal, 9007, 2, 3'000, now);
            remember_skill_abnormal(assist, skill, skill * 10 + 1);
            apply_abnormal_to_assist(*store, kLocal, 1 + i % 6, 13 + i % 3, 77, now, 5'000);
            apply_abnormal_to_assist(*store, kTarget, 1 + i % 4, 17 + i % 5, kLocal, now, 5'000);
            record_boss_cast(assist, kBoss, 1'500'000, kLocal, 2'500, now);
            if (i % 7 == 0) finish_boss_cast(assist, kBoss, 1'500'000);
        }
        done = true;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            const uint32_t actors[] = {kLocal, kLocal + 1, kLocal + 2};
            while (!done) {
                // Reader time wraps within 40 seconds of kWallNow while the decoder's runs on to
                // about 200 seconds, so readers also ask about moments before the newest
                // cooldowns.
                const int64_t now = kWallNow + static_cast<int64_t>(reads.load() % 40'000);
                switch (r) {
                    case 0: {
                        // A far-off now makes prunes due again and again.
                        const auto list = collect_cooldowns(assist, actors, reads % 2 ? now : now + 60'000);
                        // Measured from the plain now even when the call was given a time 60,000
                        // ms later, hence the wide bound.
                        for (const auto& cd : list) EXPECT_GE(cd.end_ms() - now, -120'000);
                        break;
                    }
                    case 1: {
                        collect_seen_skills(assist, actors);
                        // Taken only after collect_seen_skills has returned. The calls below
                        // receive the bare value, which carries no mutex, so the caller has to
                        // hold the lock for the whole scan, including the position carried between
                        // calls.
                        std::shared_lock lock(assist.mutex);
                        size_t position = 0;
                        while (first_cooldown_activity(assist.value, actors, position)) {
                        }
                        is_absent_from(assist.value, 1'500'000);
                        break;
                    }
                    case 2: {
                        auto cursor = boss_cooldown_items({kBoss, kLocal}, now, assist);
                        while (next_boss_cooldown_item(cursor)) {
                        }
                        // The map is passed by reference, so the lock must last until it has been
                        // written out.
                        std::shared_lock lock(assist.mutex);
                        std::string out;
                        serialize_abnormal_ids(out, assist.value.skill_abnormals);
                        break;
                    }
                    default: {
                        // Store reads first, each under its own lock; never
                        // with the assist's lock held.
                        const auto effects = store::collect_active_effects(*store, {kLocal, kTarget});
                        collect_target_abnormals(effects, static_cast<int32_t>(kTarget), now, AbnormalKind::Debuff);
                        build_target_stats(*store, static_cast<int32_t>(kTarget), {}, no_stat, no_stat);
                        break;
                    }
                }
                ++reads;
            }
        });
    }

    std::thread switcher([&] {
        for (int i = 0; !done; ++i) {
            // Alternating names make successive calls differ. The first pass repeats the "Brin"
            // set at the start, so "Ayla" on the second is the first change.
            store::switch_character(*store, kLocal, i % 2 ? "Ayla" : "Brin", std::nullopt);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    // The decoder goes first because it alone sets done, which ends the other loops.
    decoder.join();
    for (auto& t : readers) t.join();
    switcher.join();
    // Safe to remove only now that no thread can still call it, and needed before switches goes
    // out of scope.
    store::set_assist_reset_hook(nullptr);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GT(switches.load(), 0);
    // The assist state outlives the test, so it is emptied for whichever test runs next.
    std::unique_lock lock(assist.mutex);
    assist.value = {};
}

}  // namespace
}  // namespace assist
