// A decoder thread records hits while passes run under the calculator lock:
// run under ThreadSanitizer this shows the pass keeps to the store lock.

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/dps_calculator.h"

namespace analysis {
namespace {

TEST(DpsCalculatorConcurrency, DecoderAppendsHitsWhilePassesRun) {
    auto store = store::new_data_storage();
    auto calc = new_dps_calculator(store, nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
    std::mutex calculator_lock;
    std::atomic<bool> done{false};

    std::thread decoder([&] {
        for (int i = 0; i < 20'000; ++i) {
            store::HitPacket p;
            p.at_ms = 1000 + i;
            p.actor_id = 10 + i % 6;
            p.target_id = 100 + i % 4;
            p.amount = 50;
            p.skill_code = 11010000 + (i % 3) * 10000;
            store::record_hit(*store, std::move(p), true);
            // Twenty of the 20'000 hits (i = 0, 1000 and so on up to 19000) are followed by an
            // identity change. The field is written here directly, so this thread has to take the
            // store lock itself.
            if (i % 1000 == 0) {
                std::unique_lock lock(store->mutex);
                store->data.identity_generation += 1;
            }
        }
        done = true;
    });

    int full = 0;
    int passes = 0;
    uint8_t modes[] = {4, 7, 0, 1};
    // Passes go on until the decoder has finished, so the two threads overlap, and at least 50 are
    // made even if it finishes early.
    while (!done || passes < 50) {
        std::lock_guard lock(calculator_lock);
        calc->override_mode = modes[passes % 4];
        DpsSnapshot snapshot;
        if (compute_dps_snapshot(snapshot, *calc) == PassKind::Full) ++full;
        auto table = scope_entity_table(*store, true);
        // The walk takes no store lock while the decoder may still append, so a sample list that
        // thread still writes to would show up as a race.
        for (const auto& [target, fight] : table) {
            for (const auto& [actor, row] : fight.actors) {
                for (const auto& [key, stats] : row.skills) (void)stats.hit_samples.items().size();
            }
        }
        ++passes;
    }
    decoder.join();
    EXPECT_GT(full, 0);
}

}  // namespace
}  // namespace analysis
