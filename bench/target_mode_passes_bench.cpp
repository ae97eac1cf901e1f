// links: protocol store i18n analysis session_encoder
// own program: it backs the heap with huge pages.
// The meter passes of each target mode over a whole session, as meterctl
// runs them: the session decoded frame by frame into the real store, and a
// pass that keeps only the state on every 500 ms of the session's clock
// (side hash seeds keyed by the tick, the pass's due time as now). Timed are
// the passes alone, in the thread's CPU time (a shared machine's wall clock
// counts the other processes); "ms/pass" is their mean. Sessions: ten minutes of the
// long session (24 actors, 300,000 hits on a mob killed every third of a
// second) and an hour of the grind (a party of 24, mobs, a boss every four
// minutes). Every mode should cost about what "lastHitByMe" costs, on both.
// Run it pinned to one core (taskset -c N).
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <vector>

#include "analysis/dps_calculator.h"
#include "common/clock.h"
#include "common/heap_pages.h"
#include "protocol/frame_splitter.h"
#include "protocol/stream_processor.h"
#include "session_encoder.h"
#include "store/data_storage.h"

namespace {

namespace se = session_encoder;

// As meterctl does before it decodes a capture.
const bool heap_backed = (common::back_heap_with_huge_pages(), true);

constexpr int64_t kTickMs = 500;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Sample {
    std::vector<se::TimedFrame> chunks;
};

const Sample& sample(bool grind) {
    static const auto make = [](bool g) {
        if (g) {
            se::GrindSessionOptions options;
            options.duration_ms = 3'600'000;
            return Sample{se::stream_chunks(se::grind_session(options), false)};
        }
        se::LongSessionOptions options;
        options.duration_ms = 600'000;
        options.hits = 300'000;
        return Sample{se::stream_chunks(se::long_session(options), false)};
    };
    static const Sample long_sample = make(false);
    static const Sample grind_sample = make(true);
    return grind ? grind_sample : long_sample;
}

// The mode as `set_target_mode` sets it.
void passes_in_mode(benchmark::State& state, analysis::TargetMode mode) {
    const Sample& s = sample(state.range(0) != 0);
    auto npcs = std::make_shared<store::NpcNameTable>();
    npcs->npcs[se::kAddCode] = {"Add", false};
    int64_t passes = 0;
    double total = 0;
    for (auto _ : state) {
        auto store = store::new_data_storage();
        auto processor = protocol::create_stream_processor(store, nullptr, npcs);
        auto calc = analysis::new_dps_calculator(store, nullptr, npcs, nullptr);
        calc->override_mode = static_cast<uint8_t>(mode);
        std::vector<uint8_t> pending;
        std::optional<int64_t> due;
        uint64_t tick = 0;
        double spent = 0;
        for (const se::TimedFrame& chunk : s.chunks) {
            if (!due) due = chunk.at_ms;
            while (*due <= chunk.at_ms) {
                const common::NowOverride now(*due);
                const store::SideHashSeeds side(++tick);
                analysis::DpsSnapshot snapshot;
                const double started = thread_cpu_seconds();
                benchmark::DoNotOptimize(analysis::compute_dps_snapshot(snapshot, *calc, analysis::PassView::StateOnly));
                spent += thread_cpu_seconds() - started;
                ++passes;
                *due += kTickMs;
            }
            processor->replay_now = chunk.at_ms;
            pending.insert(pending.end(), chunk.frame.begin(), chunk.frame.end());
            const uint64_t taken = protocol::split_frames(*processor, protocol::ByteView(pending.data(), pending.size()));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(taken));
        }
        state.SetIterationTime(spent);
        total += spent;
        calc.reset();
        processor.reset();
    }
    state.counters["passes"] = benchmark::Counter(static_cast<double>(passes), benchmark::Counter::kAvgIterations);
    state.counters["ms/pass"] = passes > 0 ? total * 1000.0 / static_cast<double>(passes) : 0.0;
}

void BM_LastHitByMePasses(benchmark::State& state) { passes_in_mode(state, analysis::TargetMode::LastHitByMe); }
void BM_AutoTargetsPasses(benchmark::State& state) { passes_in_mode(state, analysis::TargetMode::AutoTargets); }
void BM_BossTargetsPasses(benchmark::State& state) { passes_in_mode(state, analysis::TargetMode::BossTargets); }
void BM_AllTargetsPasses(benchmark::State& state) { passes_in_mode(state, analysis::TargetMode::AllTargets); }

#define MODE_BENCHMARK(name) \
    BENCHMARK(name)->Arg(0)->Arg(1)->ArgName("grind")->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond)
MODE_BENCHMARK(BM_LastHitByMePasses);
MODE_BENCHMARK(BM_AutoTargetsPasses);
MODE_BENCHMARK(BM_BossTargetsPasses);
MODE_BENCHMARK(BM_AllTargetsPasses);

}  // namespace
