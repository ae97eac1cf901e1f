// links: history
// own program: it reports the process's peak memory.
// A fight's replay file at the recorder's caps (262,144 events, 1,048,576
// frames of 96 bytes = 96 MiB of frame bytes): writing the container
// (compact text, one LZ4 block, atomic replace) and reading it back. The
// counters give the file and text sizes and the process's peak memory.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/json_reader.h"
#include "history/fight_history.h"
#include "replay/replay_recorder.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFrameBytes = 96;
static_assert(replay::kReplayFrameLimit * kFrameBytes <= replay::kReplayFrameByteLimit);

// The process's peak resident set, in MiB.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

replay::ReplayData replay_at_caps() {
    replay::ReplayData data;
    data.start_ms = 1'767'616'496'500;
    data.fight_start_ms = data.start_ms + 1000;
    data.end_ms = data.start_ms + 3'600'000;
    data.complete = true;
    data.events.reserve(replay::kReplayEventLimit);
    for (size_t i = 0; i < replay::kReplayEventLimit; ++i) {
        replay::HitEvent hit;
        hit.at_ms = data.start_ms + static_cast<int64_t>(i) * 13;
        hit.actor = 1000 + static_cast<int32_t>(i % 24);
        hit.target = -5;
        hit.skill = 11'000'000 + static_cast<int32_t>(i % 60);
        hit.amount = 10'000 + static_cast<int64_t>(i % 977) * 31;
        hit.critical = i % 3 == 0;
        data.events.emplace_back(hit);
    }
    // Frame bytes: a repeated header and a varying body, as game frames are.
    std::mt19937 random(7);
    data.frames.reserve(replay::kReplayFrameLimit);
    for (size_t i = 0; i < replay::kReplayFrameLimit; ++i) {
        auto bytes = std::make_shared<std::vector<uint8_t>>(kFrameBytes);
        for (size_t b = 0; b < kFrameBytes; ++b) {
            (*bytes)[b] = b < 8 ? static_cast<uint8_t>(0x40 + b) : static_cast<uint8_t>(random() % 64);
        }
        replay::RawFrame frame;
        frame.at_ms = data.start_ms + static_cast<int64_t>(i) * 3;
        frame.sequence = i;
        frame.direction = std::string(replay::kServerFrame);
        frame.bytes = std::move(bytes);
        data.frames.push_back(std::move(frame));
    }
    return data;
}

struct Store {
    fs::path data_folder;
    std::shared_ptr<history::FightHistory> history;
    Store() {
        std::random_device rd;
        data_folder = fs::temp_directory_path() / ("replay_file_bench_" + std::to_string(rd()));
        fs::create_directories(data_folder);
        history = history::open_fight_history(data_folder);
    }
    ~Store() {
        std::error_code ec;
        fs::remove_all(data_folder, ec);
    }
    double file_mib() const {
        return static_cast<double>(fs::file_size(history->folder() / "caps.replay.lz4")) / (1024.0 * 1024.0);
    }
};

void BM_WriteReplayFileAtCaps(benchmark::State& state) {
    Store store;
    const replay::ReplayData data = replay_at_caps();
    for (auto _ : state) {
        if (auto written = history::write_fight_replay(*store.history, "caps", data); !written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
    }
    state.counters["fileMiB"] = store.file_mib();
    state.counters["textMiB"] = static_cast<double>(common::json::to_text(data).size()) / (1024.0 * 1024.0);
    state.counters["peakRssMiB"] = peak_rss_mib();
}
BENCHMARK(BM_WriteReplayFileAtCaps)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadReplayFileAtCaps(benchmark::State& state) {
    Store store;
    {
        // Saved as a fight, so that its record names the replay file.
        history::FightRecord record;
        record.id = "caps";
        record.captured_replay = std::make_shared<replay::ReplayData>(replay_at_caps());
        if (auto written = history::save_fight_record(*store.history, record); !written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
    }
    size_t frames = 0;
    for (auto _ : state) {
        auto back = history::read_fight_replay(*store.history, "caps");
        if (!back) {
            state.SkipWithError(back.error().c_str());
            return;
        }
        frames = back->frames.size();
    }
    if (frames != replay::kReplayFrameLimit) state.SkipWithError("frames lost");
    state.counters["fileMiB"] = store.file_mib();
    state.counters["peakRssMiB"] = peak_rss_mib();
}
BENCHMARK(BM_ReadReplayFileAtCaps)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
