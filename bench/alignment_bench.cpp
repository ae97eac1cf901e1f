// links: stream
// The per-segment path of one direction: ordering by sequence number, in
// order and with neighbouring segments swapped, and the whole server-side
// feed of a decoder into its accumulator (with a splitter that takes every
// byte, so only the capture side is measured).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "protocol/stream_processor.h"
#include "stream/multi_flow.h"
#include "stream/packet_alignmenter.h"

namespace {

using namespace stream;
using capture::CapturedSegment;
using capture::SocketKey;

constexpr size_t kSegmentLength = 1'400;

std::vector<uint8_t> payload() {
    std::vector<uint8_t> out(kSegmentLength);
    std::mt19937 rng(3);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void BM_AlignInOrder(benchmark::State& state) {
    const auto bytes = payload();
    stream::PacketAlignmenter aligner;
    uint32_t seq = 0xFFF0'0000;  // crosses the wrap during the run
    const MonotonicInstant now{};
    for (auto _ : state) {
        auto chunks = stream::align_segments(aligner, seq, bytes, now);
        benchmark::DoNotOptimize(chunks.data());
        seq += kSegmentLength;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegmentLength));
}
BENCHMARK(BM_AlignInOrder);

// Every pair arrives swapped: one segment waits, the next releases both.
void BM_AlignSwappedPairs(benchmark::State& state) {
    const auto bytes = payload();
    stream::PacketAlignmenter aligner;
    stream::align_segments(aligner, 0, bytes, stream::MonotonicInstant{});
    uint32_t base = kSegmentLength;
    bool second = false;
    const MonotonicInstant now{};
    for (auto _ : state) {
        const uint32_t seq = second ? base : base + kSegmentLength;
        auto chunks = align_segments(aligner, seq, bytes, now);
        benchmark::DoNotOptimize(chunks.data());
        if (second) base += 2 * kSegmentLength;
        second = !second;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegmentLength));
}
BENCHMARK(BM_AlignSwappedPairs);

void BM_FeedServerSegment(benchmark::State& state) {
    stream::DecodingHandles handles;
    handles.split = [](DecodeState&, ByteView bytes) -> uint64_t { return bytes.size(); };
    const MonotonicInstant now{};
    stream::FlowDecoder decoder = open_decoder(std::nullopt, FlowRole::World, now, handles);
    const SocketKey key{1, std::nullopt, 0x0A000005, 50000, 0x01020304, 7777};
    CapturedSegment segment;
    segment.src_ip = capture::parse_ipv4("1.2.3.4");
    segment.dst_ip = capture::parse_ipv4("10.0.0.5");
    segment.src_port = 7777;
    segment.dst_port = 50000;
    segment.flags = capture::kTcpAck | capture::kTcpPsh;
    segment.payload = payload();
    const FlowDecoderHooks hooks;  // nothing wired: only the capture side is measured
    uint32_t seq = 1;
    for (auto _ : state) {
        segment.seq = seq;
        stream::feed_flow_direction(decoder, key, segment, now, hooks);
        seq += kSegmentLength;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegmentLength));
}
BENCHMARK(BM_FeedServerSegment);

}  // namespace
