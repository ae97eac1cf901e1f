// links: history
// Rebuilding a missing index from 10,000 record files of party fights
// (about 17 KiB each): every record read as a summary, newest first. And
// a fight saved again as it goes on, as the fight save task does every 5 s:
// a party fight's record with its replay of 20,000 events, one more second
// of it at each save.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/json_reader.h"
#include "history/fight_history.h"
#include "replay/replay_data.h"

namespace {

namespace fs = std::filesystem;

// Measures the fight history on disk, through index rebuilds over a folder of record files and
// through repeated saves of one growing fight. Both cases take their records from one builder and
// work in a randomly named temporary folder that is deleted at the end. This count sets how many
// files are written and is also what the rebuilt list is checked against.
constexpr int kRecords = 10'000;

history::FightRecord party_record(int n) {
    history::FightRecord f;
    // The number goes into the id in single milliseconds, which is enough to keep ids, and the
    // file names made from them, distinct.
    f.id = "auto_-5_" + std::to_string(1'767'616'496'500 + n);
    f.boss_name = "Boss " + std::to_string(n % 40);
    f.target_id = -5;
    f.start_time_ms = 1'767'616'496'500 + int64_t{n} * 60'000;
    f.duration_ms = 180'000;
    f.total_damage = 50'000'000;
    f.app_version = "1.1.55";
    f.region = "EU";
    for (int32_t a = 0; a < 6; ++a) {
        analysis::DetailsActorSummary actor;
        actor.actor_id = 1000 + a;
        actor.nickname = "Player" + std::to_string(a);
        actor.job = "Job";
        actor.deaths = a == 3 ? 1 : 0;
        // Actors, jobs and job ids are appended together, so the same index means the same player
        // in all three lists.
        f.actors.push_back(actor);
        f.jobs.push_back(actor.job);
        f.job_ids.push_back(11 + a);
        for (int32_t s = 0; s < 8; ++s) {
            analysis::DetailSkillEntry row;
            row.actor_id = actor.actor_id;
            row.code = 11'000'000 + s;
            row.name = "Skill " + std::to_string(s);
            row.time = 30;
            row.dmg = 900'000;
            row.specs = {true, false, true, false, false};
            row.spec_hits = {1, 0, 3, 0, 0};
            row.spec_damage = {10, 0, 30, 0, 0};
            row.spec_min = {1, 0, 1, 0, 0};
            row.spec_max = {9, 0, 9, 0, 0};
            // Twelve offsets from 0 to 10,967 ms. With 6 actors of 8 rows, a record holds 48 such
            // lists.
            for (int64_t t = 0; t < 12; ++t) row.hit_timestamps.push_back(t * 997);
            f.details.skills.push_back(std::move(row));
        }
    }
    return f;
}

// Owns the folder of record files for one benchmark run: the constructor writes them and the
// destructor deletes the whole tree, also when the benchmark leaves early.
struct Folder {
    fs::path data;
    size_t record_bytes = 0;
    Folder() {
        std::random_device rd;
        data = fs::temp_directory_path() / ("fight_history_bench_" + std::to_string(rd()));
        fs::create_directories(data / "history");
        for (int n = 0; n < kRecords; ++n) {
            const auto record = party_record(n);
            const std::string text = common::json::to_text(record, common::json::kPretty);
            record_bytes += text.size();
            // Written straight to disk rather than through the history's own save, so setup leaves
            // records without an index.
            std::ofstream(data / "history" / (record.id + ".json"), std::ios::binary) << text;
        }
    }
    ~Folder() {
        std::error_code ec;
        // The error-code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(data, ec);
    }
};

void BM_RebuildIndexFrom10000Records(benchmark::State& state) {
    Folder folder;
    size_t listed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Drops any index left by the previous iteration, untimed, so each open starts from the
        // records. On the first iteration there is none, and remove just returns false.
        fs::remove(folder.data / "history" / "index.json");
        state.ResumeTiming();
        auto h = history::open_fight_history(folder.data);
        listed = history::list_fights(*h).size();
    }
    // A rebuild that skipped records would look fast, so a short list turns the result into an
    // error.
    if (listed != kRecords) state.SkipWithError("the rebuilt index misses records");
    state.counters["records"] = static_cast<double>(listed);
    state.counters["recordKiB"] = static_cast<double>(folder.record_bytes) / kRecords / 1024.0;
}
// With a fixed count the library need not call the function repeatedly to find one, which would
// write the 10,000 files again each time.
BENCHMARK(BM_RebuildIndexFrom10000Records)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaveFightAsItGoesOn(benchmark::State& state) {
    std::random_device rd;
    const fs::path data = fs::temp_directory_path() / ("fight_history_bench_" + std::to_string(rd()));
    fs::create_directories(data);
    {
        // The handle lives in this inner block, so it is closed before the folder is removed.
        auto h = history::open_fight_history(data);
        history::FightRecord f = party_record(0);
        auto replay = std::make_shared<replay::ReplayData>();
        replay->start_ms = f.start_time_ms;
        replay->end_ms = f.start_time_ms;
        for (int i = 0; i < 20'000; ++i) {
            replay::HitEvent hit;
            // Events 9 ms apart put the last one at 179,991 ms, just inside the record's 180,000
            // ms duration.
            hit.at_ms = f.start_time_ms + i * 9;
            hit.actor = 1000 + i % 6;
            hit.target = 5000;
            hit.skill = 11'000'000 + i % 8;
            hit.amount = 1000 + i % 777;
            replay->events.emplace_back(hit);
            replay->end_ms = hit.at_ms;
        }
        // The record shares this object, so events appended through the local pointer below are
        // part of the next save without assigning it again.
        f.captured_replay = replay;
        for (auto _ : state) {
            // The id stays the same while the replay gains one second and one event per iteration,
            // so later saves carry slightly more than the first; the append is timed too.
            replay->end_ms += 1000;
            replay::HitEvent hit;
            hit.at_ms = replay->end_ms;
            hit.actor = 1000;
            replay->events.emplace_back(hit);
            if (auto saved = history::save_fight_record(*h, f); !saved) {
                state.SkipWithError(saved.error().c_str());
                break;
            }
        }
    }
    std::error_code ec;
    fs::remove_all(data, ec);
}
BENCHMARK(BM_SaveFightAsItGoesOn)->Unit(benchmark::kMillisecond);

}  // namespace
