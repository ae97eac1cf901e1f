// links: protocol store i18n session_encoder
// own program: it backs the heap with huge pages.
// Frames decoded per second through the whole decoding pipeline (splitter,
// bundles, dispatch, decoders, the real store), on the generated long
// session, plain and bundled, without and with a skill-name table (as the
// program has one: variants are folded per hit), debug logging off. Run it
// pinned to one core (taskset -c N).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/heap_pages.h"
#include "i18n/lookup.h"
#include "protocol/frame_splitter.h"
#include "protocol/stream_processor.h"
#include "session_encoder.h"
#include "store/data_storage.h"
#include "store/registry.h"

namespace {

namespace se = session_encoder;

// As meterctl does before it decodes a capture.
const bool heap_backed = (common::back_heap_with_huge_pages(), true);

struct Sample {
    std::vector<se::TimedFrame> chunks;
    int64_t frames = 0;
};

// One hour of the long session: 24 actors, 300,000 hits.
const Sample& sample(bool bundled) {
    static const auto make = [](bool b) {
        se::LongSessionOptions options;
        options.duration_ms = 3'600'000;
        options.hits = 300'000;
        const se::Session session = se::long_session(options);
        return Sample{se::stream_chunks(session, b), static_cast<int64_t>(session.frames.size())};
    };
    static const Sample plain = make(false);
    static const Sample bundled_sample = make(true);
    return bundled ? bundled_sample : plain;
}

// Names for every 10,000 base from 10,000,000 to 29,990,000, the size of
// the shipped tables.
std::shared_ptr<i18n::SkillNameTable> skill_names() {
    auto table = std::make_shared<i18n::SkillNameTable>();
    for (int32_t base = 10'000'000; base < 30'000'000; base += 10'000) table->names[base] = "Skill";
    return table;
}

void BM_DecodeSession(benchmark::State& state) {
    const Sample& s = sample(state.range(0) != 0);
    auto npcs = std::make_shared<store::NpcNameTable>();
    npcs->npcs[se::kAddCode] = {"Add", false};
    const auto skills = state.range(1) != 0 ? skill_names() : nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        auto processor = protocol::create_stream_processor(store::new_data_storage(), skills, npcs);
        std::vector<uint8_t> pending;
        state.ResumeTiming();
        for (const se::TimedFrame& chunk : s.chunks) {
            processor->replay_now = chunk.at_ms;
            pending.insert(pending.end(), chunk.frame.begin(), chunk.frame.end());
            const uint64_t taken = protocol::split_frames(*processor, protocol::ByteView(pending.data(), pending.size()));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(taken));
        }
        benchmark::DoNotOptimize(processor->useful_frames);
        state.PauseTiming();
        processor.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * s.frames);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * s.frames),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeSession)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"bundled", "named"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
