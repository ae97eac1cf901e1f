// links: replay capture
// The recorder on the per-frame, per-segment and per-hit paths: a 1 KiB
// server frame into a ring already full by count, a segment into one full by
// bytes, and one hit event into a full event ring.

#include <benchmark/benchmark.h>

#include <vector>

#include "capture/captured_segment.h"
#include "replay/replay_recorder.h"

namespace {

void BM_RecordReplayFrameFullRing(benchmark::State& state) {
    replay::ReplayRecorder recorder;
    const std::vector<uint8_t> small(16, 0x11);
    // Full by count; the 1 KiB frames then also evict by bytes once 96 MiB is held.
    for (size_t i = 0; i < replay::kReplayFrameLimit; ++i) {
        replay::record_replay_frame(recorder, small, int64_t(i), replay::FrameDirection::ServerFrame);
    }
    std::vector<uint8_t> frame(1024, 0x22);
    frame[0] = 0x88;  // a length varint that makes no gauge frame
    int64_t at = 2'000'000;
    for (auto _ : state) {
        replay::record_replay_frame(recorder, frame, ++at, replay::FrameDirection::ServerFrame);
    }
    benchmark::DoNotOptimize(recorder.frame_bytes);
}
BENCHMARK(BM_RecordReplayFrameFullRing);

// A 1,460-byte server segment with its addresses into a ring full by bytes.
void BM_RecordReplaySegmentFullRing(benchmark::State& state) {
    replay::ReplayRecorder recorder;
    capture::CapturedSegment segment;
    segment.src_ip = capture::parse_ipv4("10.20.30.40");
    segment.dst_ip = capture::parse_ipv4("192.168.1.10");
    segment.src_port = 7777;
    segment.dst_port = 50000;
    segment.payload.assign(1460, 0x33);
    const uint64_t fill = replay::kReplayFrameByteLimit / segment.payload.size() + 1;
    for (uint64_t i = 0; i < fill; ++i) {
        segment.captured_at_ms = int64_t(i);
        replay::record_replay_segment(recorder, segment, replay::FrameDirection::ServerTcp);
    }
    for (auto _ : state) {
        ++segment.captured_at_ms;
        segment.seq += 1460;
        replay::record_replay_segment(recorder, segment, replay::FrameDirection::ServerTcp);
    }
    benchmark::DoNotOptimize(recorder.frame_bytes);
}
BENCHMARK(BM_RecordReplaySegmentFullRing);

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
