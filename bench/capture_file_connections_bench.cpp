// links: app
// Capture files with many TCP connections through the capture-file feed (as
// meterctl --pcap runs it): the time per connection must stay the same from
// 100,000 to 1,000,000 connections in one file. Two shapes, one new
// connection per millisecond of capture time: connections reset 60 s after
// their SYN (60,000 open at a time), and connections that only ever send a
// SYN (never closed, so only the idle limit takes them out of the listing).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "../tests/capture/pcap_writer.h"
#include "app/flow_wiring.h"
#include "capture/combat_port_detector.h"
#include "capture/ping_tracker.h"
#include "store/data_storage.h"
#include "stream/capture_file_feed.h"

namespace {

namespace fs = std::filesystem;
using capture::testing::Bytes;

enum Shape : int64_t { kResetAfterAMinute = 0, kSynOnly = 1 };

constexpr int64_t kResetAfterUs = 60'000'000 + 500;

void put_record(Bytes& out, int64_t at_us, const capture::testing::TcpPacket& packet) {
    const Bytes frame = capture::testing::ipv4_tcp(packet);
    capture::testing::put_le32(out, static_cast<uint32_t>(1'700'000'000 + at_us / 1'000'000));
    capture::testing::put_le32(out, static_cast<uint32_t>(at_us % 1'000'000));
    capture::testing::put_le32(out, static_cast<uint32_t>(frame.size()));
    capture::testing::put_le32(out, static_cast<uint32_t>(frame.size()));
    out.insert(out.end(), frame.begin(), frame.end());
}

capture::testing::TcpPacket packet_of(size_t connection, uint8_t flags) {
    capture::testing::TcpPacket packet;
    packet.src[1] = static_cast<uint8_t>(connection >> 16);
    packet.src[2] = static_cast<uint8_t>(connection >> 8);
    packet.src[3] = static_cast<uint8_t>(connection);
    packet.src_port = 40000;
    packet.payload.clear();
    packet.flags = flags;
    return packet;
}

// Connection i: client 10.x.y.z (from i) port 40000 to 1.2.3.4:7777, its SYN
// at i ms, its reset (for that shape) kResetAfterUs later; records in time
// order. Written once per shape and count.
fs::path capture_file(size_t connections, Shape shape) {
    const fs::path path = fs::temp_directory_path() /
                          ("movrix-bench-connections-" + std::to_string(::getuid()) + "-" +
                           std::to_string(connections) + (shape == kSynOnly ? "-syn" : "-rst") + ".pcap");
    if (fs::exists(path)) return path;
    Bytes out = capture::testing::pcap_file_bytes(capture::testing::kPcapLinkRaw, {});
    out.reserve(out.size() + connections * (shape == kSynOnly ? 56 : 112));
    const auto syn_at = [](size_t i) { return static_cast<int64_t>(i) * 1'000; };
    size_t next_reset = 0;
    for (size_t i = 0; i < connections; ++i) {
        if (shape == kResetAfterAMinute) {
            for (; syn_at(next_reset) + kResetAfterUs < syn_at(i); ++next_reset) {
                put_record(out, syn_at(next_reset) + kResetAfterUs, packet_of(next_reset, capture::kTcpRst));
            }
        }
        put_record(out, syn_at(i), packet_of(i, capture::kTcpSyn));
    }
    if (shape == kResetAfterAMinute) {
        for (; next_reset < connections; ++next_reset) {
            put_record(out, syn_at(next_reset) + kResetAfterUs, packet_of(next_reset, capture::kTcpRst));
        }
    }
    const fs::path partial = path.string() + ".partial";
    capture::testing::write_file_bytes(partial, out);
    fs::rename(partial, path);
    return path;
}

void BM_CaptureFileConnections(benchmark::State& state) {
    const auto connections = static_cast<size_t>(state.range(0));
    const auto shape = static_cast<Shape>(state.range(1));
    const fs::path file = capture_file(connections, shape);
    for (auto _ : state) {
        app::DispatcherInputs inputs{store::new_data_storage(), nullptr, nullptr,
                                     std::make_shared<capture::CombatPortDetector>(),
                                     std::make_shared<capture::PingTracker>(), {}};
        auto summary = stream::feed_capture_files(std::vector<fs::path>{file}, app::new_flow_table(inputs));
        if (!summary) {
            state.SkipWithError(summary.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(summary);
    }
    state.SetLabel(shape == kSynOnly ? "SYN only" : "RST after 60 s");
    state.counters["per_connection"] = benchmark::Counter(
        static_cast<double>(connections), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaptureFileConnections)
    ->ArgsProduct({{100'000, 1'000'000}, {kResetAfterAMinute, kSynOnly}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
