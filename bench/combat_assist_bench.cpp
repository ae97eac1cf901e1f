// links: assist store gamedata common logging
// own program: it replaces the global operator new.
// The combat assist's per-packet operations and its panel list: a skill use
// of a tracked cooldown, an abnormal already in its seen list (the
// decoder's steady case, which must not allocate), and the merged cooldowns
// of 24 actors. Allocations per operation are counted by replacing the
// global operator new.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "assist/assist_items.h"
#include "assist/combat_assist.h"
#include "store/data_storage.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int64_t kNow = 1'700'000'000'000;
constexpr uint32_t kActors = 24;

void report_allocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs_per_op"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

// Every use repeats the running cooldown (the common case: one packet per
// use while the cooldown runs), for 24 actors and 6 skills each.
void BM_StartSkillCooldown(benchmark::State& state) {
    assist::SharedCombatAssist assist;
    for (uint32_t a = 0; a < kActors; ++a) {
        for (uint32_t s = 0; s < 6; ++s) {
            assist::start_skill_cooldown(assist, 100 + a, 11'010'000 + s * 10'000, 20'000, false, 0, kNow);
        }
    }
    const uint64_t before = g_allocations.load();
    uint32_t i = 0;
    for (auto _ : state) {
        const uint32_t actor = 100 + i % kActors;
        const uint32_t skill = 11'010'000 + (i / kActors) % 6 * 10'000;
        assist::start_skill_cooldown(assist, actor, skill, 20'000, true, 1, kNow + 100);
        ++i;
    }
    report_allocations(state, before);
}
BENCHMARK(BM_StartSkillCooldown);

// A buff on the local player refreshed in its slot, its skill already seen.
void BM_ApplyAbnormalSeen(benchmark::State& state) {
    auto store = store::new_data_storage();
    {
        std::unique_lock lock(store->mutex);
        store->data.local_player_id = 10;
        store->data.current_target_id = 50;
    }
    {
        std::unique_lock lock(assist::combat_assist_state().mutex);
        assist::combat_assist_state().value = {};
    }
    for (uint32_t s = 0; s < 16; ++s) assist::apply_abnormal_to_assist(*store, 10, s + 1, 1000 + s, 77, kNow, 60'000);
    const uint64_t before = g_allocations.load();
    uint32_t i = 0;
    for (auto _ : state) {
        const uint32_t slot = i % 16;
        assist::apply_abnormal_to_assist(*store, 10, slot + 1, 1000 + slot, 77, kNow + i, 60'000);
        ++i;
    }
    report_allocations(state, before);
}
BENCHMARK(BM_ApplyAbnormalSeen);

// The panel's merged list of 24 actors holding 12 cooldowns each.
void BM_CollectCooldowns24Actors(benchmark::State& state) {
    assist::SharedCombatAssist assist;
    std::vector<uint32_t> actors;
    for (uint32_t a = 0; a < kActors; ++a) {
        actors.push_back(100 + a);
        for (uint32_t s = 0; s < 12; ++s) {
            assist::start_skill_cooldown(assist, 100 + a, 11'010'000 + s * 10'000, 5'000 + s * 1'000, false, 0,
                                         kNow - a * 100);
        }
    }
    for (auto _ : state) {
        auto list = assist::collect_cooldowns(assist, actors, kNow);
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_CollectCooldowns24Actors);

}  // namespace
