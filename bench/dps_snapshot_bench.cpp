// links: analysis
// One pass of the combat processor over a store holding 200,000 hits of 24
// actors on 5 targets: the shortcut pass when nothing changed, and the full
// pass (scope-table copy included) after one new hit.

#include <benchmark/benchmark.h>

#include "analysis/dps_calculator.h"

namespace {

std::unique_ptr<analysis::DpsCalculator> loaded_calculator() {
    auto store = store::new_data_storage();
    for (int i = 0; i < 200'000; ++i) {
        store::HitPacket p;
        p.at_ms = 1'000'000 + i;
        p.actor_id = 10 + i % 24;
        p.target_id = 100 + i % 5;
        p.amount = 100 + i % 50;
        p.skill_code = 11010000 + (i % 8) * 10000;
        store::record_hit(*store, std::move(p), false);
    }
    return analysis::new_dps_calculator(store, nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
}

void BM_ShortcutPass(benchmark::State& state) {
    auto calc = loaded_calculator();
    analysis::DpsSnapshot snapshot;
    analysis::compute_dps_snapshot(snapshot, *calc);
    for (auto _ : state) {
        benchmark::DoNotOptimize(analysis::compute_dps_snapshot(snapshot, *calc));
    }
}
BENCHMARK(BM_ShortcutPass);

void BM_FullPassAfterOneHit(benchmark::State& state) {
    auto calc = loaded_calculator();
    analysis::DpsSnapshot snapshot;
    int64_t at = 2'000'000;
    for (auto _ : state) {
        store::HitPacket p;
        p.at_ms = ++at;
        p.actor_id = 10;
        p.target_id = 100;
        p.amount = 100;
        p.skill_code = 11010000;
        store::record_hit(*calc->store, std::move(p), false);
        benchmark::DoNotOptimize(analysis::compute_dps_snapshot(snapshot, *calc));
    }
}
BENCHMARK(BM_FullPassAfterOneHit);

void BM_ScopeEntityTable(benchmark::State& state) {
    auto calc = loaded_calculator();
    for (auto _ : state) {
        benchmark::DoNotOptimize(analysis::scope_entity_table(*calc->store, true));
    }
}
BENCHMARK(BM_ScopeEntityTable);

}  // namespace
