// links: store
// The attribution repair that identity corrections run, on a store holding
// 200 targets with 24 actors each; reported per call.

#include <benchmark/benchmark.h>

#include "store/identities.h"

namespace {

constexpr store::EntityId kRepairTargets = 200;
constexpr store::EntityId kRepairActors = 24;
constexpr int kHitsPerActor = 20;

store::StoreHandle filled_store() {
    auto handle = store::new_data_storage();
    auto& s = handle->data;
    for (store::EntityId t = 0; t < kRepairTargets; ++t) {
        store::EntityId target = 50'000 + t;
        auto& ledger = s.hit_ledger[target];
        auto& fight = s.target_fights[target];
        fight.target_id = target;
        for (store::EntityId a = 0; a < kRepairActors; ++a) {
            store::EntityId actor = 100 + a;
            auto& row = fight.actors.edit()[actor];
            row.actor_id = actor;
            for (int h = 0; h < kHitsPerActor; ++h) {
                store::LedgerHit hit;
                hit.at_ms = 1'700'000'000'000 + h;
                hit.amount = 1000;
                hit.skill_code = 11'010'000;
                hit.source_actor = actor;
                hit.attributed_actor = actor;
                ledger.hits.push_back(hit);
                row.damage += 1000;
                fight.damage += 1000;
            }
        }
    }
    return handle;
}

// The common case: the actor's hits were never credited to that owner.
void BM_RepairNothingToChange(benchmark::State& state) {
    auto handle = filled_store();
    store::EntityId actor = 100;
    for (auto _ : state) {
        store::repair_identity_attribution(handle->data, actor, 101);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RepairNothingToChange);

}  // namespace
