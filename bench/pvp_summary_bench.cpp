// links: analysis store i18n
// The PvP summary over a full window: 60,000 hit records on 40 opponents and
// 4,000 deaths, from the store copy to the JSON text (target under 30 ms).

#include <benchmark/benchmark.h>

#include "analysis/pvp_summary.h"
#include "i18n/lookup.h"
#include "store/pvp.h"

namespace {

// Prepares one store and one skill-name table, then times building the summary and writing it as
// text. Both are set up outside the loop and reused by each pass. Hits and deaths are spread over
// about the same span, ending at 3,000,950 and 3,000,750.
store::StoreHandle full_window() {
    auto store = store::new_data_storage();
    auto& d = store->data;
    d.local_player_id = 1000;
    d.nicknames[1000] = "Me";
    for (uint32_t i = 0; i < 40; ++i) {
        d.nicknames[2000 + i] = "Foe" + std::to_string(i);
        d.gear_score_by_entity[2000 + i] = 3000 + i;
    }
    for (uint32_t i = 0; i < 60'000; ++i) {
        store::PvpEvent e;
        e.ts_ms = 1'000 + int64_t{i} * 50;
        e.other = 2000 + i % 40;
        // Odd i takes the first family and even i the second. For i = 31 this gives 11'000'000 +
        // 10'000 + 1 = 11'010'001, while the name table below holds only the multiple of 10'000.
        e.skill = (i % 2 ? 11'000'000 : 12'000'000) + (i % 30) * 10'000 + i % 3;
        e.amount = 500 + i % 997;
        e.multi_hits = i % 5 == 0 ? 2 : 0;
        e.multi_damage = e.multi_hits ? 100 : 0;
        // Runs through all combinations of the low eleven bits, repeating every 2,048 hits.
        e.flags = static_cast<uint16_t>(i & 0x7FF);
        e.dealt = i % 3 != 0;
        e.dot = i % 7 == 0;
        d.pvp_events.push_back(e);
    }
    for (uint32_t i = 0; i < 4'000; ++i) {
        d.death_log.push_back(store::DeathLogEntry{1'500 + int64_t{i} * 750, 2000 + i % 40, i % 50 == 0});
    }
    return store;
}

void BM_PvpSummaryFullWindow(benchmark::State& state) {
    auto store = full_window();
    i18n::SkillNameTable names;
    for (int32_t k = 0; k < 30; ++k) {
        names.names[11'000'000 + k * 10'000] = "Skill " + std::to_string(k);
        names.names[12'000'000 + k * 10'000] = "Other " + std::to_string(k);
    }
    for (auto _ : state) {
        const analysis::PvpSummary summary = analysis::pvp_snapshot_tick(*store, &names);
        std::string text;
        // Starts small on purpose of the measurement, so growing the buffer is part of the time.
        text.reserve(128);
        analysis::serialize_pvp_summary(summary, text);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_PvpSummaryFullWindow)->Unit(benchmark::kMillisecond);

}  // namespace
