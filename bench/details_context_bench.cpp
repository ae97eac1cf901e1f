// links: analysis
// The details context runs on the main thread: one build over 200 listed
// targets with 20 actors each (some summons, same-name ids and unnamed
// phantoms among them). Target: under 20 ms per build.
#include <benchmark/benchmark.h>

#include <random>

#include "analysis/details_context.h"
#include "i18n/lookup.h"

namespace {

using store::EntityId;

// Times the details context in two halves over a made-up store: building it from a calculator, and
// serializing one already built. Both cases take their calculator from the same fixture, filled
// before the timed loop with a fixed random seed, so runs measure equal input. The calculator is
// created first and the data is then written through the store handed to it, with boss-target mode
// set by the override.
std::unique_ptr<analysis::DpsCalculator> fight(int targets, int actors) {
    auto store = store::new_data_storage();
    auto calc = analysis::new_dps_calculator(store, std::make_shared<i18n::NameTables>(),
                                             std::make_shared<store::NpcNameTable>(), nullptr);
    calc->override_mode = static_cast<uint8_t>(analysis::TargetMode::BossTargets);
    store::DataStorage& s = store->data;
    std::mt19937 rng(11);
    for (int a = 0; a < actors; ++a) {
        const EntityId id = 1000 + a;
        // With 20 actors, numbers 3, 7, 11, 15 and 19 stay unnamed. Names repeat after 15, so ids
        // 1001 and 1016 are both Player1.
        if (a % 4 != 3) s.nicknames[id] = "Player" + std::to_string(a % 15);
        // Actors 4, 9, 14 and 19 belong to the one just before them, so 1004 has the unnamed 1003
        // as its owner.
        if (a % 5 == 4) s.summon_owner[id] = 1000 + (a - 1);
    }
    s.local_player_id = 1000;
    for (int t = 0; t < targets; ++t) {
        const EntityId target = 50'000 + t;
        store::TargetFight& f = s.target_fights[target];
        f.target_id = target;
        f.first_hit_ms = 1'000 * t;
        f.last_hit_ms = 1'000 * t + 60'000;
        s.mob_codes[target] = 2'100'000 + t;
        for (int a = 0; a < actors; ++a) {
            const EntityId id = 1000 + a;
            store::ActorRow& row = f.actors.edit()[id];
            row.actor_id = id;
            row.damage = 1000 + static_cast<int64_t>(rng() % 100'000);
            row.class_index = static_cast<uint8_t>(a % 9);
            for (int k = 0; k < 6; ++k) {
                const uint32_t code = 11'000'000 + static_cast<uint32_t>(a % 9) * 1'000'000 + k * 10'000;
                // The key pairs the code with a flag, true for the sixth skill alone.
                store::SkillStats& stats = row.skills[{code, k == 5}];
                stats.hits = 10;
                stats.damage = 10'000;
                for (int h = 0; h < 10; ++h) stats.hit_samples.push_back({f.first_hit_ms + h * 500, 0, false});
            }
            f.damage += row.damage;
        }
    }
    return calc;
}

void BM_DetailsContext(benchmark::State& state) {
    auto calc = fight(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto context = analysis::build_details_context(*calc);
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_DetailsContext)->Args({200, 20})->Unit(benchmark::kMillisecond);

void BM_DetailsContextJson(benchmark::State& state) {
    auto calc = fight(200, 20);
    // Built once ahead of the loop, which keeps the build's cost out of the serialization figure.
    const auto context = analysis::build_details_context(*calc);
    for (auto _ : state) benchmark::DoNotOptimize(analysis::serialize_details_context(context));
}
BENCHMARK(BM_DetailsContextJson)->Unit(benchmark::kMillisecond);

}  // namespace
