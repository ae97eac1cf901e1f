// links: history analysis
// A large fight record: 24 actors with 60 skill rows each, every row with a
// long list of hit times. Parsing its pretty text and writing it again.

#include <benchmark/benchmark.h>

#include "history/fight_record.h"
#include "common/json_reader.h"

namespace {

// Measures the conversion of one big fight record between its structure and its pretty JSON text,
// one benchmark for each direction. The record is built in memory with fixed values: 24 * 60 =
// 1,440 rows of 200 hit times, or 288,000 timestamps of 13 digits, which make up much of the text.
// Each benchmark prepares its input before the loop and reports throughput in bytes of that text,
// so the two rates can be compared.
history::FightRecord large_record() {
    history::FightRecord f;
    f.id = "auto_-5_1767616496500";
    f.boss_name = "Boss";
    f.jobs = {"A"};
    for (int32_t a = 0; a < 24; ++a) {
        analysis::DetailsActorSummary actor;
        actor.actor_id = 1000 + a;
        actor.nickname = "Player" + std::to_string(a);
        f.actors.push_back(actor);
        for (int32_t s = 0; s < 60; ++s) {
            analysis::DetailSkillEntry row;
            row.actor_id = actor.actor_id;
            row.code = 11'000'000 + s;
            row.name = "Skill " + std::to_string(s);
            row.dmg = 123456;
            for (int64_t t = 0; t < 200; ++t) row.hit_timestamps.push_back(1'767'616'496'500 + t * 997);
            row.specs = {true, false, true, false, false};
            row.spec_hits = {1, 2, 3, 4, 5};
            row.spec_damage = {10, 20, 30, 40, 50};
            row.spec_min = {1, 1, 1, 1, 1};
            row.spec_max = {9, 9, 9, 9, 9};
            f.details.skills.push_back(std::move(row));
        }
    }
    return f;
}

void BM_ParseLargeRecord(benchmark::State& state) {
    // The text comes from the writer itself, so the parser gets the layout that the other
    // benchmark produces.
    const std::string text = common::json::to_text(large_record(), common::json::kPretty);
    for (auto _ : state) {
        auto r = history::parse_fight_record(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseLargeRecord)->Unit(benchmark::kMillisecond);

void BM_PrettyWriteLargeRecord(benchmark::State& state) {
    const history::FightRecord f = large_record();
    size_t size = 0;
    for (auto _ : state) {
        const std::string text = common::json::to_text(f, common::json::kPretty);
        // The record does not change, so the size from the last iteration holds for them all and
        // can be multiplied by the iteration count.
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_PrettyWriteLargeRecord)->Unit(benchmark::kMillisecond);

}  // namespace
