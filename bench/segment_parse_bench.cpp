// links: capture
// Per-packet cost of turning a captured frame into a segment (every packet
// of every device goes through this).
#include <benchmark/benchmark.h>

#include "../tests/capture/frames.h"
#include "capture/captured_segment.h"

namespace {

using capture::testing::Bytes;

Bytes frame_with_payload(size_t payload) {
    capture::testing::TcpPacket packet;
    packet.payload.assign(payload, 0x5A);
    packet.tcp_header_words = 8;  // timestamps option, as on most links
    return capture::testing::ethernet({}, capture::testing::ipv4_tcp(packet));
}

void parse_frames(benchmark::State& state, const Bytes& frame,
                  capture::PayloadBytes payload = capture::PayloadBytes::Copied) {
    const std::span<const uint8_t> bytes(frame);
    for (auto _ : state) {
        auto segment = capture::parse_captured_segment(capture::kLinkEthernet, bytes, 1'700'000'000'000,
                                                       capture::EmptySegments::DropUnlessSyn, payload);
        benchmark::DoNotOptimize(segment);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

void BM_ParseSegmentSmallPayload(benchmark::State& state) { parse_frames(state, frame_with_payload(100)); }
void BM_ParseSegmentFullPayload(benchmark::State& state) { parse_frames(state, frame_with_payload(1'400)); }
// As a capture file is read: the payload stays in the reader's buffer.
void BM_ParseSegmentFullPayloadLent(benchmark::State& state) {
    parse_frames(state, frame_with_payload(1'400), capture::PayloadBytes::Lent);
}
void BM_ParseBareAckRefused(benchmark::State& state) {
    capture::testing::TcpPacket packet;
    packet.payload.clear();
    packet.flags = capture::kTcpAck;
    parse_frames(state, capture::testing::ethernet({}, capture::testing::ipv4_tcp(packet)));
}

BENCHMARK(BM_ParseSegmentSmallPayload)->Iterations(1'000'000);
BENCHMARK(BM_ParseSegmentFullPayload)->Iterations(1'000'000);
BENCHMARK(BM_ParseSegmentFullPayloadLent)->Iterations(1'000'000);
BENCHMARK(BM_ParseBareAckRefused)->Iterations(1'000'000);

}  // namespace
