// links: replay
// The recorder on the per-frame and per-hit paths: a 1 KiB server frame into
// a ring already full by count, and one hit event into a full event ring.

#include <benchmark/benchmark.h>

#include <vector>

#include "replay/replay_recorder.h"

namespace {

void BM_RecordReplayFrameFullRing(benchmark::State& state) {
    replay::ReplayRecorder recorder;
    const std::vector<uint8_t> small(16, 0x11);
    // Full by count; the 1 KiB frames then also evict by bytes once 96 MiB is held.
    for (size_t i = 0; i < replay::kReplayFrameLimit; ++i) {
        replay::record_replay_frame(recorder, small, int64_t(i), replay::kServerFrame);
    }
    std::vector<uint8_t> frame(1024, 0x22);
    frame[0] = 0x88;  // a length varint that makes no gauge frame
    int64_t at = 2'000'000;
    for (auto _ : state) {
        replay::record_replay_frame(recorder, frame, ++at, replay::kServerFrame);
    }
    benchmark::DoNotOptimize(recorder.frame_bytes);
}
BENCHMARK(BM_RecordReplayFrameFullRing);

void BM_PushReplayEventFullRing(benchmark::State& state) {
    replay::ReplayRecorder recorder;
    replay::HitEvent hit{};
    hit.actor = 10;
    hit.target = 20;
    hit.amount = 12345;
    for (size_t i = 0; i < replay::kReplayEventLimit; ++i) {
        hit.at_ms = int64_t(i);
        replay::push_replay_event(recorder, hit);
    }
    int64_t at = 1'000'000;
    for (auto _ : state) {
        hit.at_ms = ++at;
        replay::push_replay_event(recorder, hit);
    }
    benchmark::DoNotOptimize(recorder.available_from_ms);
}
BENCHMARK(BM_PushReplayEventFullRing);

}  // namespace
