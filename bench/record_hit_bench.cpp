// links: store
// One million hits from 24 actors on 5 targets through record_hit, into a
// fresh store each run; reported per hit.

#include <benchmark/benchmark.h>

#include "store/hits.h"

namespace {

// Drives record_hit in a tight loop with one packet object whose fields are rewritten for each
// hit. Timing is paused while the store is created and destroyed, so only the packet updates and
// the recording count. The special set before the loop stays on every hit.
constexpr int kHits = 1'000'000;
constexpr store::EntityId kActors = 24;
constexpr store::EntityId kTargets = 5;

void BM_RecordHitMillion(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto store = store::new_data_storage();
        store::HitPacket packet;
        packet.specials = {store::HitSpecial::Critical};
        state.ResumeTiming();
        for (int i = 0; i < kHits; ++i) {
            packet.seq = static_cast<uint64_t>(i);
            // Ten hits share each millisecond, so a run spans 100 seconds.
            packet.at_ms = 1'700'000'000'000 + i / 10;
            packet.actor_id = 100 + static_cast<store::EntityId>(i) % kActors;
            // The target changes every seven hits, while the actor changes on each one.
            packet.target_id = 9000 + static_cast<store::EntityId>(i / 7) % kTargets;
            packet.amount = 1000 + i % 5000;
            packet.skill_code = 11'010'000 + static_cast<store::SkillCode>(i % 6) * 10'000;
            packet.dot = i % 9 == 0;
            packet.multi_hits = i % 4 == 0 ? 2 : 0;
            packet.multi_damage = i % 4 == 0 ? 300 : 0;
            store::record_hit(*store, packet, true);
        }
        state.PauseTiming();
        // Read before the reset, which leaves the handle empty.
        benchmark::DoNotOptimize(store->data.damage_generation.load());
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kHits);
    // Inverting the rate gives time per hit: a run of one second yields 1 / 0.001 = 1000 ns.
    state.counters["ns_per_hit"] = benchmark::Counter(
        static_cast<double>(kHits) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordHitMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
