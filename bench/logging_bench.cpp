// links: logging
// Cost of a log call that the gate filters out, and of a line written to
// the debug file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "logging/logger.h"

namespace {

void install_once() {
    static bool installed = [] {
        logging::init_logging({"1.1.55", 1793358572});
        return true;
    }();
    (void)installed;
}

std::filesystem::path bench_folder() {
    return std::filesystem::temp_directory_path() / ("logging_bench_" + std::to_string(::getpid()));
}

// Debug logging off: the common case in the field.
void BM_FilteredOutDebug(benchmark::State& state) {
    install_once();
    (void)logging::start_debug_log_file(false, bench_folder(), bench_folder());
    int64_t segment = 0;
    for (auto _ : state) {
        LOG_DEBUG("protocol::stream_processor", "segment {} len {}", segment++, 1400);
    }
}
BENCHMARK(BM_FilteredOutDebug);

// Debug logging on, "packets" off: a TRACE call goes through the target rules.
void BM_FilteredOutTraceWhileDebugOn(benchmark::State& state) {
    install_once();
    auto folder = bench_folder();
    (void)logging::start_debug_log_file(true, folder, folder);
    int64_t segment = 0;
    for (auto _ : state) {
        LOG_TRACE("protocol::stream_processor", "segment {} len {}", segment++, 1400);
    }
    (void)logging::start_debug_log_file(false, folder, folder);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FilteredOutTraceWhileDebugOn);

// One INFO line formatted, cut-checked and appended to the file buffer.
void BM_WrittenLine(benchmark::State& state) {
    install_once();
    auto folder = bench_folder();
    (void)logging::start_debug_log_file(true, folder, folder);
    int64_t segment = 0;
    for (auto _ : state) {
        LOG_INFO("protocol::stream_processor", "[FLOW] segment {} len {} from 10.0.0.2:7777", segment++, 1400);
    }
    state.SetItemsProcessed(state.iterations());
    (void)logging::start_debug_log_file(false, folder, folder);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WrittenLine);

}  // namespace
