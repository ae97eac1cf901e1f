// links: capture
// The ping tracker sees every segment of the game connection: inbound
// payloads are scanned for the game's echo and every segment passes the TCP
// round-trip step. Measures a mixed stream of client and server segments.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "capture/captured_segment.h"
#include "capture/ping_tracker.h"

namespace {

// Builds 4,096 pairs of one client and one server segment up front, then feeds them all, in time
// order, to one tracker in each timed pass. The fixed seed makes the random server payloads repeat
// from run to run. Items and bytes are scaled from one pass, with bytes counting payload only.
constexpr int64_t kStart = 1'793'358'572'000;

std::vector<std::pair<capture::CapturedSegment, bool>> sample_segments() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> length(40, 1400);
    std::vector<std::pair<capture::CapturedSegment, bool>> out;
    uint32_t client_seq = 1000;
    for (int i = 0; i < 4096; ++i) {
        int64_t at = kStart + i * 5;
        capture::CapturedSegment up;
        up.src_ip = capture::parse_ipv4("10.0.0.2");
        up.dst_ip = capture::parse_ipv4("1.2.3.4");
        up.seq = client_seq;
        up.captured_at_ms = at;
        up.payload.assign(60, 0x11);
        // Advanced before the server segment is built, so that its ack is the end of the client's
        // bytes. The first pair has seq 1000 and ack 1060, 3 ms apart.
        client_seq += 60;
        out.emplace_back(up, false);

        capture::CapturedSegment down;
        down.src_ip = capture::parse_ipv4("1.2.3.4");
        down.dst_ip = capture::parse_ipv4("10.0.0.2");
        down.ack = client_seq;
        down.captured_at_ms = at + 3;
        std::vector<uint8_t> bytes(static_cast<size_t>(length(rng)));
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        down.payload = std::move(bytes);
        out.emplace_back(down, true);
    }
    return out;
}

void BM_ObservePingPacket(benchmark::State& state) {
    auto segments = sample_segments();
    int64_t bytes = 0;
    for (const auto& [segment, inbound] : segments) bytes += static_cast<int64_t>(segment.payload.size());
    capture::PingTracker tracker;
    for (auto _ : state) {
        for (const auto& [segment, inbound] : segments) capture::observe_ping_packet(tracker, segment, inbound);
        // The next pass starts again at the first timestamp and sequence number, so state from the
        // end of this pass must not carry over.
        capture::reset_ping_tracker(tracker);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(segments.size()));
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ObservePingPacket);

}  // namespace
