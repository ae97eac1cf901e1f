// links: protocol store
// Live status over whole inflated blocks, as the bundle walk runs it: a
// candidate opcode at every other byte. The time must grow linearly with the
// block, also when the only name sits at the block's end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "protocol/decoders/live_status.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"
#include "store/registry.h"

namespace {

std::vector<uint8_t> status_block(int64_t size, bool name_at_end) {
    std::vector<uint8_t> block(static_cast<size_t>(size));
    for (int64_t i = 0; i < size; i += 2) {
        block[static_cast<size_t>(i)] = 0x97;
        if (i + 1 < size) block[static_cast<size_t>(i + 1)] = 0xE2;
    }
    if (name_at_end) {
        const uint8_t entry[] = {0xE9, 0x03, 5, 'A', 'l', 'p', 'h', 'a', 9, 0, 0, 0, 50, 0, 0, 0,
                                 0xB8, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        std::copy(std::begin(entry), std::end(entry), block.end() - static_cast<int64_t>(std::size(entry)));
    }
    return block;
}

void run(benchmark::State& state, bool name_at_end) {
    auto store = store::new_data_storage();
    auto npcs = std::make_shared<store::NpcNameTable>();
    auto processor = protocol::create_stream_processor(store, nullptr, npcs);
    const auto block = status_block(state.range(0), name_at_end);
    const protocol::ByteView view(block.data(), block.size());
    for (auto _ : state) {
        protocol::LiveStatusScan scan(*processor, view);
        for (int64_t k = 0; k + 1 < static_cast<int64_t>(block.size()); ++k) {
            const uint8_t next = block[static_cast<size_t>(k + 1)];
            if (next == 0xE2 || next == 0x97) scan.decode(k);
        }
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_StatusPairs(benchmark::State& state) { run(state, false); }
void BM_StatusPairsNameAtEnd(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_StatusPairs)->RangeMultiplier(2)->Range(64 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(BM_StatusPairsNameAtEnd)->RangeMultiplier(2)->Range(64 << 10, 1 << 20)->Complexity(benchmark::oN);

}  // namespace
