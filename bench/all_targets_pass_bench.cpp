// links: analysis
// One pass of the combat processor in the all-targets mode after one new hit,
// over a grinding session of 1 or 2 hours (300,000 hits an hour: a party of
// six and an effect no packet tied to an owner, on a new mob every 3.6 s):
// the live tick's pass that builds the view, and meterctl's headless pass
// that keeps only the state. The second argument, where 1, makes a quarter
// of the mobs field bosses, whose fights each pass cuts to their engagement.
// The pass with buffs adds two party buffs, so the rDPS credit sweeps every
// hit.

#include <benchmark/benchmark.h>

#include "analysis/dps_calculator.h"
#include "store/buffs.h"
#include "store/identities.h"

namespace {

constexpr int kHitsPerHour = 300'000;
constexpr int kHitsPerFight = 300;

struct Grind {
    std::unique_ptr<analysis::DpsCalculator> calc;
    store::EntityId newest = 0;
    int64_t now = 0;
};

constexpr store::MobCode kFirstMobCode = 2100000;
constexpr int kMobCodes = 40;

Grind grind_calculator(int hours, bool world_bosses, bool buffs = false) {
    auto store = store::new_data_storage();
    {
        auto& s = store->data;
        s.local_player_id = 10;
        for (store::EntityId actor = 10; actor < 16; ++actor) {
            s.nicknames[actor] = "Player" + std::to_string(actor);
            s.players.insert(actor);
            s.class_by_entity[actor] = static_cast<store::ClassIndex>(actor % 8);
        }
    }
    if (buffs) {
        // Two party buffs the whole session long: the rDPS credit then lays
        // out and sweeps every hit on every pass.
        store::apply_effect(*store, 10, 1, 17410050, 11, 0, 1'000'000'000'000);
        store::apply_effect(*store, 11, 2, 12780070, 10, 0, 1'000'000'000'000);
    }
    Grind grind;
    const int hits = hours * kHitsPerHour;
    for (int i = 0; i < hits; ++i) {
        const int fight = i / kHitsPerFight;
        const auto target = static_cast<store::EntityId>(100'000 + fight);
        if (i % kHitsPerFight == 0) store::set_mob_code(*store, target, kFirstMobCode + fight % kMobCodes);
        store::HitPacket p;
        p.at_ms = 1'000'000 + static_cast<int64_t>(fight) * 3'600 + (i % kHitsPerFight) * 10;
        const int slot = i % 7;
        p.actor_id = slot == 6 ? 600 : static_cast<store::EntityId>(10 + slot);
        p.target_id = target;
        p.amount = 100 + i % 50;
        p.skill_code = slot == 6 ? 14171000 : 11010000 + (i % 8) * 10000;
        store::record_hit(*store, std::move(p), false);
        grind.newest = target;
        grind.now = p.at_ms;
    }
    auto npc_names = std::make_shared<store::NpcNameTable>();
    if (world_bosses) {
        for (int code = 3; code < kMobCodes; code += 4) npc_names->field_boss_codes.insert(kFirstMobCode + code);
    }
    grind.calc = analysis::new_dps_calculator(store, nullptr, std::move(npc_names), nullptr);
    grind.calc->override_mode = static_cast<uint8_t>(analysis::TargetMode::AllTargets);
    return grind;
}

void pass_after_one_hit(benchmark::State& state, analysis::PassView view, bool buffs = false) {
    Grind grind = grind_calculator(static_cast<int>(state.range(0)), state.range(1) != 0, buffs);
    analysis::DpsSnapshot snapshot;
    analysis::compute_dps_snapshot(snapshot, *grind.calc, view);
    for (auto _ : state) {
        store::HitPacket p;
        p.at_ms = ++grind.now;
        p.actor_id = 10;
        p.target_id = grind.newest;
        p.amount = 100;
        p.skill_code = 11010000;
        store::record_hit(*grind.calc->store, std::move(p), false);
        benchmark::DoNotOptimize(analysis::compute_dps_snapshot(snapshot, *grind.calc, view));
    }
}

void BM_AllTargetsPass(benchmark::State& state) { pass_after_one_hit(state, analysis::PassView::Build); }
BENCHMARK(BM_AllTargetsPass)->ArgsProduct({{1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_AllTargetsPassWithBuffs(benchmark::State& state) { pass_after_one_hit(state, analysis::PassView::Build, true); }
BENCHMARK(BM_AllTargetsPassWithBuffs)->ArgsProduct({{1, 2}, {0}})->Unit(benchmark::kMillisecond);

void BM_AllTargetsStateOnlyPass(benchmark::State& state) {
    const store::SideHashSeeds side;
    pass_after_one_hit(state, analysis::PassView::StateOnly);
}
BENCHMARK(BM_AllTargetsStateOnlyPass)->ArgsProduct({{1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
