// links: app
// The boss skill-name cache written as text (the cache file, the
// "boss_names_get" answer and the pages' event), at the sizes the service
// can send: the time must grow with the names, not with their square.
#include <benchmark/benchmark.h>

#include "app/boss_skill_names.h"

namespace {

app::CommunityNames names_of(int64_t count) {
    app::CommunityNames record;
    record.updatedAt = "2026-12-01T00:00:00Z";
    record.fetchedMs = 1'790'000'000'000;
    for (int64_t i = 0; i < count; ++i) {
        auto& languages = record.names["boss_" + std::to_string(i % 977) + "/" + std::to_string(i)];
        languages["en"] = "Skill " + std::to_string(i);
        languages["ko"] = "스킬 " + std::to_string(i);
    }
    return record;
}

void BM_SerializeBossNames(benchmark::State& state) {
    const app::CommunityNames record = names_of(state.range(0));
    for (auto _ : state) {
        std::string text = app::serialize_boss_names_cache(record);
        benchmark::DoNotOptimize(text);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SerializeBossNames)->Arg(15'000)->Arg(30'000)->Arg(120'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
