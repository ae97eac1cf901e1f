// links: history replay_view
// own program: it reports the process's peak memory.
// The replay page's load of one fight whose replay is at the recorder's caps
// (every event and frame slot full), and the run statistics over 256 saved
// fights whose details are large. Peak memory is the process's high-water
// mark; run one benchmark per process for a figure of its own.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "history/commands.h"
#include "replay/replay_recorder.h"
#include "replay_view/replay_view.h"
#include "store/registry.h"

namespace {

namespace fs = std::filesystem;

// Measures two read paths of the fight history against files it first saves itself: loading a
// replay view, and collecting run statistics over many fights. Each benchmark makes a folder of
// its own, saves its records through the history, times only the reading and conversion to text,
// then reports sizes and memory before deleting the folder. This function reads the process's
// memory high-water mark from the Linux status file and gives 0 where that file or its line is
// missing.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The six skipped characters are the label. stod passes over the blanks and stops at the
        // unit, and dividing the kB figure by 1024 gives MiB.
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

fs::path fresh_folder(const char* name) {
    const fs::path folder = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
    // A process id can come round again, so leftovers of an earlier run under the same name are
    // cleared first.
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

analysis::DetailsActorSummary actor(int32_t id) {
    analysis::DetailsActorSummary a;
    a.actor_id = id;
    a.nickname = "Player" + std::to_string(id);
    a.job = "J";
    a.server_tag = "S1";
    a.deaths = 1;
    return a;
}

// Six players hitting the boss, with position events and gauge frames.
history::FightRecord capped_fight() {
    history::FightRecord record;
    record.id = "capped";
    record.target_id = 900;
    auto data = std::make_shared<replay::ReplayData>();
    data->start_ms = 0;
    data->fight_start_ms = 0;
    data->end_ms = 600'000;
    for (int32_t id = 1; id <= 6; ++id) {
        record.actors.push_back(actor(id));
        data->actors.push_back({id, record.actors.back().nickname, std::nullopt, std::nullopt, id});
        analysis::DetailSkillEntry row;
        row.actor_id = id;
        // One row per actor in id order, so the row of actor id sits at index id - 1; the damage
        // sum below depends on that.
        record.details.skills.push_back(row);
    }
    std::mt19937 rng(5);
    for (size_t i = 0; i < replay::kReplayEventLimit; ++i) {
        // Multiplies before dividing, which spreads the events evenly from 0 to just under 600,000
        // ms.
        const int64_t at = static_cast<int64_t>(i) * 600'000 / static_cast<int64_t>(replay::kReplayEventLimit);
        const int32_t id = 1 + static_cast<int32_t>(i % 6);
        // Every fourth event is a position. These have odd i, so they fall to actors 2, 4 and 6,
        // while all six actors get hits.
        if (i % 4 == 3) {
            data->events.push_back(replay::PositionEvent{at, id, {1.5f, 2.25f, 0.1f}, 0.5f, replay::PositionSource::Move});
            continue;
        }
        replay::HitEvent hit;
        hit.at_ms = at;
        hit.actor = id;
        hit.target = 900;
        hit.skill = 11000000;
        hit.amount = 1000 + static_cast<int64_t>(rng() % 1000);
        // Keeps the row's damage equal to the sum of that actor's hits in the replay.
        record.details.skills[static_cast<size_t>(id - 1)].dmg += static_cast<int32_t>(hit.amount);
        data->events.push_back(hit);
    }
    // Rounded down, so a full set of frames of this size stays within the byte limit as well as
    // the frame limit.
    const uint64_t frame_bytes = replay::kReplayFrameByteLimit / replay::kReplayFrameLimit;
    for (size_t i = 0; i < replay::kReplayFrameLimit; ++i) {
        std::vector<uint8_t> bytes(frame_bytes);
        // Random bytes barely compress, which keeps the saved replay file near its largest.
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        if (i % 64 == 0) {  // a boss gauge frame now and then
            // Replaces the random bytes with a 15-byte frame whose eleventh byte counts 0 to 99
            // and starts over: frame 64 has 1, frame 6,400 has 0 again.
            const std::vector<uint8_t> gauge = {0x12, 0x05, 0xE0, 0x01, 0x03, 0x01, 0x64, 0, 0, 0,
                                                static_cast<uint8_t>(i / 64 % 100), 0, 0, 0, 0x02};
            bytes = gauge;
        }
        replay::RawFrame frame;
        frame.at_ms = static_cast<int64_t>(i) * 600'000 / static_cast<int64_t>(replay::kReplayFrameLimit);
        frame.direction = std::string(replay::kServerFrame);
        frame.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        data->frames.push_back(std::move(frame));
    }
    record.captured_replay = data;
    return record;
}

void BM_LoadReplayViewAtCaps(benchmark::State& state) {
    const fs::path folder = fresh_folder("load_replay_view_bench_");
    auto history = history::open_fight_history(folder);
    {
        // The record lives in this block alone, so its memory is released before the loads begin.
        // The high-water mark still includes what building and saving it took.
        auto record = capped_fight();
        if (!history::save_fight_record(*history, record)) {
            state.SkipWithError("save failed");
            return;
        }
    }
    store::NpcNameTable npc;
    size_t answer = 0;
    for (auto _ : state) {
        // The id must match the one given to the saved record. The name table is left empty.
        auto text = replay_view::load_replay_view(*history, "capped", &npc);
        if (!text) {
            state.SkipWithError(text.error().c_str());
            break;
        }
        answer = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["answer_MiB"] = static_cast<double>(answer) / (1024.0 * 1024.0);
    // Read while the folder still exists; the removal has to stay last.
    state.counters["replay_file_MiB"] =
        static_cast<double>(fs::file_size(folder / "history" / "capped.replay.lz4")) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    fs::remove_all(folder);
}
// A fixed count spares the library trial calls, each of which would build and save the capped
// fight again.
BENCHMARK(BM_LoadReplayViewAtCaps)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RunStatsOf256Fights(benchmark::State& state) {
    const fs::path folder = fresh_folder("run_stats_bench_");
    auto history = history::open_fight_history(folder);
    std::vector<std::string> ids;
    for (int i = 0; i < 256; ++i) {
        history::FightRecord record;
        record.id = "fight_" + std::to_string(i);
        record.start_time_ms = i;
        for (int32_t id = 1; id <= 12; ++id) record.actors.push_back(actor(id));
        // The details the statistics skip: 12 actors with 40 skill rows each.
        for (int32_t id = 1; id <= 12; ++id) {
            for (int32_t s = 0; s < 40; ++s) {
                analysis::DetailSkillEntry row;
                row.actor_id = id;
                row.code = 11000000 + s;
                row.name = "Skill";
                // Fifty times in each of 12 * 40 = 480 rows makes 24,000 numbers per file that the
                // statistics have no use for.
                row.hit_timestamps.assign(50, 123456);
                record.details.skills.push_back(row);
            }
        }
        record.spiritstone_events = std::vector<history::SpiritstoneEvent>{{1, 5, std::nullopt}};
        if (!history::save_fight_record(*history, record)) {
            state.SkipWithError("save failed");
            return;
        }
        // The ids are kept in save order and passed to the collection as its list of fights.
        ids.push_back(record.id);
    }
    size_t entries = 0;
    for (auto _ : state) {
        auto stats = history::collect_fight_run_stats(*history, ids);
        entries = stats.size();
        // Turning the result into text is timed along with collecting it.
        benchmark::DoNotOptimize(history::serialize_fight_run_stats(stats));
    }
    state.counters["entries"] = static_cast<double>(entries);
    // One file stands for all, since the records differ only in id and start time.
    state.counters["record_KiB"] =
        static_cast<double>(fs::file_size(folder / "history" / "fight_0.json")) / 1024.0;
    // Covers the whole process so far, including the setup that saved the 256 records.
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    fs::remove_all(folder);
}
BENCHMARK(BM_RunStatsOf256Fights)->Unit(benchmark::kMillisecond);

}  // namespace
