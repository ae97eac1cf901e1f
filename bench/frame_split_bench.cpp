// links: protocol
// Splits 100 MB of game frames: once as one buffer, and in 64 KiB windows
// the way a capture owner feeds a stream (keep the unconsumed tail, add the
// next bytes, split again).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "protocol/frame_splitter.h"
#include "protocol/stream_processor.h"

namespace {

using protocol::ByteView;

// Measures how fast the splitter walks a long run of length-prefixed frames, given whole or in
// growing windows. The bytes are generated once and shared by the benchmarks, together with the
// number of frames written, which turns the timings into frames per second. The windowed case
// relies on the splitter returning how many bytes it consumed, since that decides where the next
// view starts.
struct Stream {
    std::vector<uint8_t> bytes;
    int64_t frames = 0;
};

// Frames of 8..400 bytes (most game frames are small), with a little padding.
const Stream& sample_stream() {
    // A function-local static: the first call generates the stream and later calls return the same
    // one.
    static const Stream stream = [] {
        Stream s;
        constexpr size_t kTarget = 100u * 1024 * 1024;
        // The loop can overshoot the target by at most one 400-byte frame and a padding byte, so
        // 512 spare bytes avoid a reallocation.
        s.bytes.reserve(kTarget + 512);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> length(8, 400);
        while (s.bytes.size() < kTarget) {
            int total = length(rng);
            int width = total - 1 + 4 < 128 ? 1 : 2;
            // The prefix holds the bytes after itself plus 4. A 100-byte frame has a one-byte
            // prefix of 103; a 400-byte frame has two prefix bytes and the value 402.
            uint32_t value = static_cast<uint32_t>(total - width + 4);
            if (width == 1) {
                s.bytes.push_back(static_cast<uint8_t>(value));
            } else {
                // Low seven bits first, with the top bit set to say another byte follows: 402
                // becomes 0x92 0x03.
                s.bytes.push_back(static_cast<uint8_t>(0x80 | (value & 0x7F)));
                s.bytes.push_back(static_cast<uint8_t>(value >> 7));
            }
            s.bytes.push_back(static_cast<uint8_t>(rng()));
            s.bytes.push_back(0x38);
            // Starts after the prefix and the two bytes above, so the frame ends at exactly total
            // bytes. The filler runs from 1 to 255 and is never zero.
            for (int i = width + 2; i < total; ++i) s.bytes.push_back(static_cast<uint8_t>(1 + rng() % 255));
            ++s.frames;
            if (rng() % 16 == 0) s.bytes.push_back(0x00);
        }
        return s;
    }();
    return stream;
}

void BM_SplitWholeBuffer(benchmark::State& state) {
    const Stream& stream = sample_stream();
    auto processor = protocol::create_stream_processor(nullptr, nullptr, nullptr);
    for (auto _ : state) {
        uint64_t consumed = protocol::split_frames(*processor, stream.bytes);
        benchmark::DoNotOptimize(consumed);
    }
    state.SetItemsProcessed(state.iterations() * stream.frames);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.bytes.size()));
}
BENCHMARK(BM_SplitWholeBuffer)->Unit(benchmark::kMillisecond);

void BM_SplitInWindows(benchmark::State& state) {
    const Stream& stream = sample_stream();
    const auto window = static_cast<size_t>(state.range(0));
    auto processor = protocol::create_stream_processor(nullptr, nullptr, nullptr);
    for (auto _ : state) {
        size_t start = 0;
        size_t end = 0;
        while (end < stream.bytes.size()) {
            end = std::min(end + window, stream.bytes.size());
            ByteView pending(stream.bytes.data() + start, end - start);
            // Advances past whole frames only; the rest is seen again with the next window. If
            // 1,300 of the first 1,460 bytes are consumed, the next view covers 1,300 to 2,920.
            start += protocol::split_frames(*processor, pending);
        }
        benchmark::DoNotOptimize(start);
    }
    state.SetItemsProcessed(state.iterations() * stream.frames);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.bytes.size()));
}
BENCHMARK(BM_SplitInWindows)->Arg(1460)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
