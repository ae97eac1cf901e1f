// links: app
// The dispatcher's share of each captured segment: one wake-up that routes a
// server segment of the active game socket to its decoder (with a splitter
// that takes every byte, so decoding itself is not measured), and the
// ownership refresh over a full table of 32 flows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "app/flow_wiring.h"
#include "capture/combat_port_detector.h"
#include "capture/ping_tracker.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"

namespace {

using namespace app;
using store::new_data_storage;
using capture::PingTracker;
using capture::CapturedSegment;
using capture::SocketKey;

SocketKey socket_on(uint16_t local_port) { return SocketKey{4242, std::nullopt, 0x0A000005, local_port, 0x01020304, 7777}; }

CapturedSegment from_server(const SocketKey& key, uint32_t seq, size_t length) {
    CapturedSegment s;
    s.device = "eth0";
    s.src_ip = capture::parse_ipv4("1.2.3.4");
    s.dst_ip = capture::parse_ipv4("10.0.0.5");
    s.src_port = key.remote_port;
    s.dst_port = key.local_port;
    s.seq = seq;
    s.flags = capture::kTcpAck | capture::kTcpPsh;
    s.payload.assign(length, 0x42);
    s.captured_at_ms = 1'750'000'000'000;
    return s;
}

struct Bench {
    stream::MonotonicInstant clock = stream::MonotonicInstant(std::chrono::hours(1000));
    std::vector<SocketKey> rows;
    std::unique_ptr<stream::CaptureDispatcher> dispatcher;

    explicit Bench(size_t sockets) {
        for (size_t i = 0; i < sockets; ++i) rows.push_back(socket_on(static_cast<uint16_t>(40000 + i)));
        stream::DispatcherSources sources;
        sources.owned_sockets = [this]() -> Result<std::vector<SocketKey>> { return rows; };
        sources.now = [this] { return clock; };
        sources.wall_clock_ms = [] { return int64_t{1'750'000'000'000}; };
        DispatcherInputs inputs{new_data_storage(), nullptr, nullptr, std::make_shared<capture::CombatPortDetector>(),
                                std::make_shared<PingTracker>(), {}};
        // Takes every byte; the first call counts as a decoded bundle so the
        // socket is confirmed at once.
        stream::FrameSplitter split = [](stream::DecodeState& ctx, common::ByteView bytes) -> uint64_t {
            if (ctx.useful_frames == 0) ctx.useful_frames = 1;
            return bytes.size();
        };
        dispatcher = std::make_unique<stream::CaptureDispatcher>(new_flow_table(inputs, split), std::move(sources));
        dispatcher->wake(std::nullopt);
    }
};

void BM_WakeRoutesAServerSegment(benchmark::State& state) {
    Bench bench(1);
    const size_t length = static_cast<size_t>(state.range(0));
    uint32_t seq = 1000;
    bench.dispatcher->wake(from_server(bench.rows[0], seq, length));
    for (auto _ : state) {
        seq += static_cast<uint32_t>(length);
        bench.dispatcher->wake(from_server(bench.rows[0], seq, length));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_WakeRoutesAServerSegment)->Arg(100)->Arg(1'400);

void BM_OwnershipRefreshOf32Flows(benchmark::State& state) {
    Bench bench(32);
    for (auto _ : state) {
        bench.clock += std::chrono::milliseconds(500);
        bench.dispatcher->wake(std::nullopt);
    }
}
BENCHMARK(BM_OwnershipRefreshOf32Flows);

}  // namespace
