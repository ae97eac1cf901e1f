// links: common
// The strict reader over an object of small objects (the shape of the boss
// skill-name cache), by member count: the time per member stays flat.

#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"

namespace {

std::string object_of_objects(int members) {
    std::string text = "{\"names\":{";
    for (int i = 0; i < members; ++i) {
        if (i) text += ',';
        text += "\"m" + std::to_string(i) + "\":{\"en\":\"Skill " + std::to_string(i) + "\",\"de\":\"Name\"}";
    }
    return text + "}}";
}

void BM_ParseObjectOfObjects(benchmark::State& state) {
    const std::string text = object_of_objects(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto parsed = common::json::parse_strict(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseObjectOfObjects)->Arg(1'000)->Arg(10'000)->Arg(120'000)->Unit(benchmark::kMillisecond);

}  // namespace
