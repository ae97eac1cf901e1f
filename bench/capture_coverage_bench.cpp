// links: history analysis store gamedata replay capture i18n logging common
// The replay export from a full recorder (the event cap, frames at the byte
// cap, all inside the fight's window): the time it holds the store's read
// lock, its whole time, and the size of the replay as JSON and compressed.

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <chrono>

#include "../tests/history/snapshot_fixture.h"
#include "capture/captured_segment.h"
#include "common/json_reader.h"
#include "history/capture_coverage.h"
#include "replay/replay_recorder.h"

namespace {

using history::fixture::SnapshotStore;

constexpr int64_t kStart = 1'700'000'000'000;
constexpr int64_t kSpanMs = 600'000;

std::unique_ptr<SnapshotStore> full_recorder() {
    auto f = std::make_unique<SnapshotStore>();
    for (store::EntityId id = 1; id <= 24; ++id) f->name(id, "Player" + std::to_string(id));
    f->mob(5123, 2300171);
    replay::ReplayRecorder& r = f->s.replay_recorder;
    r.first_frame_ms = kStart - 10'000;
    for (size_t i = 0; i < replay::kReplayEventLimit; ++i) {
        // Multiplied before dividing: i is below the limit, so dividing first would give 0 and put
        // every event at kStart. The last event still falls short of kStart + kSpanMs.
        const int64_t at = kStart + static_cast<int64_t>(i) * kSpanMs / static_cast<int64_t>(replay::kReplayEventLimit);
        const int32_t actor = static_cast<int32_t>(1 + i % 24);
        // 24 is a multiple of 4, so positions come only from actors 1, 5, 9, 13, 17 and 21, and
        // hits involve the other 18. Hits with i divisible by 7 are the mob striking an actor: i =
        // 7 is 5123 on actor 8.
        if (i % 4 == 0) {
            r.event_ring.push_back(replay::PositionEvent{.at_ms = at, .actor = actor, .xyz = {1.5f, 2.5f, 3.5f}});
        } else {
            r.event_ring.push_back(replay::HitEvent{
                .at_ms = at, .actor = i % 7 == 0 ? 5123 : actor, .target = i % 7 == 0 ? actor : 5123,
                .skill = i % 7 == 0 ? 2000000 : 11010000, .amount = 1000 + static_cast<int64_t>(i % 977)});
        }
    }
    // Rounded down, so the payloads together come to at most the byte limit when the frame limit
    // is reached.
    const size_t frame_size = replay::kReplayFrameByteLimit / replay::kReplayFrameLimit;
    std::vector<uint8_t> payload(frame_size);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37);
    capture::CapturedSegment segment;
    segment.src_ip = capture::parse_ipv4("10.20.30.40");
    segment.dst_ip = capture::parse_ipv4("192.168.1.10");
    segment.src_port = 7777;
    segment.dst_port = 50000;
    segment.ack = 1;
    for (size_t i = 0; i < replay::kReplayFrameLimit; ++i) {
        segment.captured_at_ms =
            kStart + static_cast<int64_t>(i) * kSpanMs / static_cast<int64_t>(replay::kReplayFrameLimit);
        segment.seq = static_cast<uint32_t>(i * 96);
        payload[0] = static_cast<uint8_t>(i);
        segment.payload = payload;
        replay::record_replay_segment(r, segment, replay::FrameDirection::ServerTcp);
    }
    return f;
}

history::FightRecord fight_record() {
    history::FightRecord record;
    record.start_time_ms = kStart + 5000;
    // The window spans the times of all the events and frames that full_recorder stores; the fight
    // itself starts 5 s into it.
    record.capture_window = history::CaptureWindow{kStart, kStart + kSpanMs};
    for (int32_t id = 1; id <= 24; ++id) record.actors.push_back({.actor_id = id, .nickname = "Player" + std::to_string(id)});
    return record;
}

void BM_ExportFullRecorder(benchmark::State& state) {
    auto f = full_recorder();
    std::chrono::nanoseconds locked_total{};
    history::FightRecord record;
    for (auto _ : state) {
        // The export puts its replay into the record, so each iteration starts from a fresh one;
        // building that record is part of the measured time.
        record = fight_record();
        std::chrono::nanoseconds locked{};
        history::export_capture_coverage(*f->store, record, locked);
        locked_total += locked;
        benchmark::DoNotOptimize(record.captured_replay);
    }
    state.counters["locked_ms"] =
        std::chrono::duration<double, std::milli>(locked_total).count() / static_cast<double>(state.iterations());
    // Writing the text and compressing it come after the loop, outside the timing, and use the
    // replay of the last iteration.
    const std::string text = common::json::to_text(*record.captured_replay);
    // LZ4_compressBound gives the worst-case size, so the output cannot run out of room; its int
    // argument limits the text to about 2 GB.
    std::string compressed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(text.size()))), '\0');
    const int n = LZ4_compress_default(text.data(), compressed.data(), static_cast<int>(text.size()),
                                       static_cast<int>(compressed.size()));
    state.counters["events"] = static_cast<double>(record.captured_replay->events.size());
    state.counters["frames"] = static_cast<double>(record.captured_replay->frames.size());
    state.counters["json_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    state.counters["lz4_MiB"] = static_cast<double>(n) / (1024.0 * 1024.0);
}
// A fixed count keeps the library from calling the function again with growing counts, where each
// call would fill a recorder anew.
BENCHMARK(BM_ExportFullRecorder)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
