// links: analysis
// Writing a 24-row meter snapshot as JSON, as the 500 ms tick and
// `get_dps_snapshot` do, into a fresh buffer of 128 bytes each time.

#include <benchmark/benchmark.h>

#include "analysis/snapshot_json.h"

namespace {

// Builds one snapshot with fixed values and serializes it over and over, creating a new string in
// each pass. The snapshot is made before the loop and stays const, so only allocation and writing
// are timed. Row ids run from 10 to 33, so the first row is the local player's. The size of the
// last text is reported as a counter, which shows when a change in output length explains a change
// in time.
analysis::DpsSnapshot snapshot_of_24_rows() {
    analysis::DpsSnapshot s;
    s.target_name = "Training Dummy";
    s.target_id = 900;
    s.battle_time = 183'250;
    s.local_player_id = 10;
    s.all_target_ids = {900, 901, 902};
    s.boss_hp = 1'234'567;
    s.boss_max_hp = 90'000'000;
    for (int i = 0; i < 24; ++i) {
        auto row = analysis::new_dps_row(10 + i, "Player" + std::to_string(i), "정령성");
        row.dps = 12345.678 + i;
        row.rdps = 13001.25 + i * 3.5;
        row.amount = 2262345.0 * (i + 1);
        row.damage_contribution = 100.0 / 24;
        row.healing = 1024.5 * i;
        row.hps = 5.5 * i;
        row.cp = 2'500'000 + i;
        row.gs = 2100 + i;
        row.server_id = 1101;
        s.map.emplace(10 + i, row);
    }
    return s;
}

void BM_SerializeSnapshot24Rows(benchmark::State& state) {
    const auto snapshot = snapshot_of_24_rows();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        text.reserve(128);
        analysis::serialize_dps_snapshot(snapshot, text);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializeSnapshot24Rows);

}  // namespace
