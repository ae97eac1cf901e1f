// links: analysis
// One pass of the combat processor over a store holding 200,000 hits of 24
// actors on 5 targets: the shortcut pass when nothing changed, and the full
// pass (scope-table copy included) after one new hit; and a world-boss
// fight of 150 players (300,000 hits over ten minutes, 5,000 buff records)
// in boss mode, in full and unchanged.

#include <benchmark/benchmark.h>

#include "analysis/dps_calculator.h"

namespace {

// Times passes of the combat processor over two prepared stores, a small mixed fight and a crowded
// boss fight. The fixtures fill a store and hand back a calculator on it; each pass then writes
// into a snapshot that the benchmark keeps between iterations. What separates the cases is what
// happens before a pass: nothing, one new hit, or a reset of the generation the calculator last
// saw. The unchanged cases need one untimed pass first.
std::unique_ptr<analysis::DpsCalculator> loaded_calculator() {
    auto store = store::new_data_storage();
    for (int i = 0; i < 200'000; ++i) {
        store::HitPacket p;
        p.at_ms = 1'000'000 + i;
        p.actor_id = 10 + i % 24;
        // 24 and 5 share no factor, so each actor reaches all five targets.
        p.target_id = 100 + i % 5;
        p.amount = 100 + i % 50;
        // The skill cycle of 8 divides the actor cycle of 24, so an actor keeps one code
        // throughout: actor 11 has i = 1, 25, 49 and so on, and uses 11020000 each time.
        p.skill_code = 11010000 + (i % 8) * 10000;
        store::record_hit(*store, std::move(p), false);
    }
    return analysis::new_dps_calculator(store, nullptr, std::make_shared<store::NpcNameTable>(), nullptr);
}

void BM_ShortcutPass(benchmark::State& state) {
    auto calc = loaded_calculator();
    analysis::DpsSnapshot snapshot;
    // Does the full work before timing starts, so the loop finds nothing new.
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
        // The loaded hits end at 1,199,999 ms, so these come after them in rising order.
        p.at_ms = ++at;
        p.actor_id = 10;
        p.target_id = 100;
        p.amount = 100;
        p.skill_code = 11010000;
        // Recording is part of the timed work, and the store grows by one hit per iteration.
        store::record_hit(*calc->store, std::move(p), false);
        benchmark::DoNotOptimize(analysis::compute_dps_snapshot(snapshot, *calc));
    }
}
BENCHMARK(BM_FullPassAfterOneHit);

void BM_ScopeEntityTable(benchmark::State& state) {
    auto calc = loaded_calculator();
    for (auto _ : state) {
        // Times the table on its own, to show its share of a full pass.
        benchmark::DoNotOptimize(analysis::scope_entity_table(*calc->store, true));
    }
}
BENCHMARK(BM_ScopeEntityTable);

std::unique_ptr<analysis::DpsCalculator> world_boss_calculator() {
    constexpr store::EntityId kBoss = 5000;
    constexpr store::MobCode kBossCode = 2999001;
    auto store = store::new_data_storage();
    auto npc = std::make_shared<store::NpcNameTable>();
    npc->field_boss_codes.insert(kBossCode);
    {
        auto& s = store->data;
        s.local_player_id = 10;
        s.bosses.insert(kBoss);
        s.mob_codes[kBoss] = kBossCode;
        for (store::EntityId actor = 10; actor < 160; ++actor) {
            s.nicknames[actor] = "Player" + std::to_string(actor);
            s.players.insert(actor);
            s.class_by_name["Player" + std::to_string(actor)] = static_cast<store::ClassIndex>(actor % 9);
        }
        for (int i = 0; i < 5000; ++i) {
            store::BuffRecord record;
            record.entity_id = 10 + i % 150;
            // 7 and 150 share no factor, so the casters also run through all 150 players; record 1
            // has entity 11 and caster 17.
            record.caster_id = 10 + (i * 7) % 150;
            record.skill_code = 17070040;
            // An entity's next record starts 150 * 120 = 18,000 ms later, after its 10-second one
            // has ended, while about 83 records overlap across the raid.
            record.start_ms = 1'000'000 + i * 120;
            record.end_ms = record.start_ms + 10'000;
            s.ended_buffs.push_back(record);
        }
    }
    for (int i = 0; i < 300'000; ++i) {
        store::HitPacket p;
        p.at_ms = 1'000'000 + i * 2;  // ten minutes
        p.actor_id = 10 + i % 150;
        p.target_id = kBoss;
        p.amount = 1000 + i % 500;
        // Each player alternates between two codes: actor 10 has i = 0, 150, 300, which gives
        // 11010000, 11070000 and 11010000 again.
        p.skill_code = 11010000 + (i % 12) * 10000;
        store::record_hit(*store, std::move(p), false);
    }
    auto calc = analysis::new_dps_calculator(store, nullptr, npc, nullptr);
    calc->override_mode = static_cast<uint8_t>(analysis::TargetMode::BossTargets);
    return calc;
}

void BM_WorldBossFullPass(benchmark::State& state) {
    auto calc = world_boss_calculator();
    analysis::DpsSnapshot snapshot;
    for (auto _ : state) {
        // Forgets the damage generation already processed. Without this, iterations after the
        // first would measure the unchanged pass.
        calc->seen_damage_gen = -1;
        benchmark::DoNotOptimize(analysis::compute_dps_snapshot(snapshot, *calc));
    }
    state.counters["rows"] = static_cast<double>(snapshot.map.size());
}
BENCHMARK(BM_WorldBossFullPass)->Unit(benchmark::kMillisecond);

void BM_WorldBossUnchanged(benchmark::State& state) {
    auto calc = world_boss_calculator();
    analysis::DpsSnapshot snapshot;
    // Brings the snapshot and the calculator up to date, so the loop times repeats alone.
    analysis::compute_dps_snapshot(snapshot, *calc);
    for (auto _ : state) {
        benchmark::DoNotOptimize(analysis::compute_dps_snapshot(snapshot, *calc));
    }
}
BENCHMARK(BM_WorldBossUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
